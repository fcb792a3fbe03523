/*
 * Turns command-line configuration arguments into the URIs and defaults a collector's settings
 * need, and builds sorted listings of providers and converters. Arguments are queued by Add and
 * routed by Apply to the config texts, to SetFlagSource or to the feature gates, so a queued value
 * does not show in Config before Apply has run. SetFlagSource rewrites a key=value argument as
 * nested YAML, with AppendQuoted for the keys and AppendFlow for the value.
 * UpdateSettingsUsingFlags reads what Apply left in the ConfigFlagValue and therefore has to come
 * after it.
 */
#include "core/kescol/settings.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/confmap/yaml.h"

namespace kes::kescol {

namespace {

// Narrows the view without copying, so the result points into the caller's text and lives no
// longer than it. Text made of spaces alone comes back empty.
std::string_view TrimSpace(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A double-quoted YAML scalar: every byte outside printable ASCII and the two special characters
// are escaped, so the text reads back unchanged.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // The bytes are read as unsigned because a plain char may be signed: 0xc3 would then be
  // negative, pass the control-character test below and index kHex out of range.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // A control byte becomes two hex digits, high half first: 0x1b gives \x1b. Bytes from 0x80
        // up are copied as they are, which keeps UTF-8 sequences whole.
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Writes a parsed value back as flow YAML that parses to the same value.
void AppendFlow(std::string& out, const confmap::Value& v) {
  using K = confmap::Value::Kind;
  switch (v.kind()) {
    case K::kNull: out += "null"; return;
    case K::kBool: out += v.AsBool() ? "true" : "false"; return;
    case K::kInt: out += std::to_string(v.AsInt()); return;
    case K::kFloat: {
      const double d = v.AsFloat();
      // NaN and the infinities have spellings of their own in YAML, so they are handled before the
      // number formatter sees them.
      if (std::isnan(d)) {
        out += ".nan";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-.inf" : ".inf";
      } else {
        std::string t = text::FormatFloatG(d);
        // Without a point or exponent the text would read back as an integer: "1" becomes "1.0",
        // while "1.5" and "1e+21" stay as they are.
        if (t.find_first_of(".eE") == std::string::npos) t += ".0";
        out += t;
      }
      return;
    }
    // Quotes keep the kind: the string "12" or "true" would otherwise read back as a number or a
    // boolean.
    case K::kString: AppendQuoted(out, v.AsString()); return;
    case K::kDuration: AppendQuoted(out, text::FormatDuration(v.AsDuration())); return;
    case K::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ", ";
        first = false;
        AppendFlow(out, e);
      }
      out += ']';
      return;
    }
    case K::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ", ";
        first = false;
        AppendQuoted(out, k);
        out += ": ";
        AppendFlow(out, e);
      }
      out += '}';
      return;
    }
    case K::kExpanded: AppendFlow(out, v.AsExpanded().value); return;
  }
}

}  // namespace

std::string ConfigFlagValue::String() const {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += values[i];
  }
  out += "]";
  return out;
}

Result<std::string> SetFlagSource(std::string_view arg) {
  // The split is at the first "=", so "a=b=c" sets key "a" to the text "b=c".
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return NewError("missing equal sign");
  const std::string_view key = TrimSpace(arg.substr(0, eq));
  const std::string_view value = TrimSpace(arg.substr(eq + 1));
  auto parsed = confmap::ParseYAML(value);
  if (!parsed.ok()) return parsed.error();

  std::vector<std::string_view> segments;
  size_t start = 0;
  // The last segment is pushed before the loop ends, so there is at least one, even for an empty
  // key. Two dots in a row give an empty segment: "a..b" yields "a", "" and "b".
  for (;;) {
    const size_t dot = key.find('.', start);
    segments.push_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string out = "yaml:";
  for (const auto seg : segments) {
    out += '{';
    AppendQuoted(out, seg);
    out += ": ";
  }
  AppendFlow(out, *parsed);
  // One brace was opened per segment, so the same number closes them: "a.b=1" ends as yaml:{"a":
  // {"b": 1}}.
  out.append(segments.size(), '}');
  return out;
}

FlagSet::FlagSet(featuregate::Registry* registry)
    : config_(std::make_shared<ConfigFlagValue>()), gates_(registry) {}

void FlagSet::Add(std::string_view flag, std::string value) { pending_.push_back({std::string(flag), std::move(value)}); }

Error FlagSet::Apply() {
  // The queue is emptied before any argument is handled. After a failure the arguments behind the
  // refused one are dropped, those before it stay applied, and a second Apply repeats nothing.
  std::vector<Pending> pending = std::exchange(pending_, {});
  for (const auto& p : pending) {
    Error err;
    if (p.flag == "config") {
      err = config_->Set(p.value);
    } else if (p.flag == "set") {
      auto src = SetFlagSource(p.value);
      if (src.ok()) {
        config_->sets.push_back(std::move(*src));
      } else {
        err = src.error();
      }
    } else if (p.flag == "feature-gates") {
      err = gates_.Set(p.value);
    } else {
      err = Errorf("unknown flag: --{}", p.flag);
      return err;
    }
    if (err) {
      return WithCause(fmt::format("invalid argument {} for {} flag: {}", text::Quote(p.value),
                                   text::Quote("--" + p.flag), err.Message()),
                       err);
    }
  }
  return Error();
}

std::shared_ptr<FlagSet> flags(featuregate::Registry* registry) { return std::make_shared<FlagSet>(registry); }

Error UpdateSettingsUsingFlags(CollectorSettings& set, const FlagSet& flags) {
  const ConfigFlagValue& cfg = flags.Config();
  std::vector<std::string> uris = cfg.values;
  uris.insert(uris.end(), cfg.sets.begin(), cfg.sets.end());
  auto& rs = set.ConfigProviderSettings.ResolverSettings;
  if (!uris.empty()) rs.URIs = std::move(uris);
  if (rs.URIs.empty()) return NewError("at least one config flag must be provided");
  // This is set before the provider check, so the settings keep the new scheme and URIs even when
  // that check fails.
  if (rs.DefaultScheme.empty()) rs.DefaultScheme = "env";
  if (rs.ProviderFactories.empty()) return NewError("at least one Provider must be supplied");
  return Error();
}

std::vector<ComponentWithoutStability> SortProvidersByScheme(const std::map<std::string, std::string>& modules,
                                                             const std::vector<confmap::ProviderFactory>& factories,
                                                             const log::Logger& logger) {
  std::vector<std::string> schemes;
  schemes.reserve(factories.size());
  for (const auto& f : factories) {
    // The factory is not asked for its scheme directly: a provider is created just to report it. A
    // null provider counts as an empty scheme, which sorts first.
    auto p = f.Create(confmap::ProviderSettings{.Logger = logger});
    schemes.push_back(p ? p->Scheme() : std::string());
  }
  std::sort(schemes.begin(), schemes.end());
  std::vector<ComponentWithoutStability> out;
  out.reserve(schemes.size());
  for (auto& s : schemes) {
    auto it = modules.find(s);
    out.push_back({s, it == modules.end() ? std::string() : it->second});
  }
  return out;
}

std::vector<ComponentWithoutStability> SortConverterModules(const std::vector<std::string>& modules) {
  std::vector<std::string> sorted = modules;
  std::sort(sorted.begin(), sorted.end());
  std::vector<ComponentWithoutStability> out;
  out.reserve(sorted.size());
  for (auto& m : sorted) out.push_back({"", m});
  return out;
}

}  // namespace kes::kescol
