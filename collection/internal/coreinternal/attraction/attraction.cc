/*
 * Turns a list of configured attribute actions into checked, compiled records and then runs them
 * against attribute maps. NewAttrProc lowers and checks each entry, and Compile fills one record
 * from it; the finished vector is shared as const and read by Process, which takes the records in
 * order. Insert, update and upsert go through Resolve, which picks where the new value comes from,
 * and Source, which writes it. Handles into a map can go stale once an entry is appended, so code
 * that reads from the map and then appends copies first. Configuration faults end construction,
 * while Process has no error to return.
 */
#include "collection/internal/coreinternal/attraction/attraction.h"

#include <any>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "collection/internal/common/digest/digest.h"
#include "collection/internal/common/regex/regex.h"
#include "collection/internal/coreinternal/clientutil/clientutil.h"
#include "collection/internal/filter/filtermatcher/filtermatcher.h"
#include "core/base/parse_float.h"
#include "core/base/text.h"
#include "core/client/client.h"

namespace kes::attraction {

namespace {

// The action text resolved once by KindOf, so Process switches on a number instead of comparing
// strings for each map. Being scoped, Kind::kInsert does not clash with the text constant kInsert.
enum class Kind { kInsert, kUpdate, kUpsert, kDelete, kHash, kExtract, kConvert };

// Folds A to Z only, so the result does not depend on the locale and the bytes of non-ASCII text
// pass through unchanged: "UPSERT" becomes "upsert".
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "error with key "<key>" (<i>-th action): error creating AttrProc<tail>".
Error ActionError(const ActionKeyValue& a, size_t i, std::string_view tail) {
  // The index counts from zero, so the second entry reports "1-th action". The tail brings its own
  // separator (". Action ..." or " due to ..."), as nothing is put between it and "AttrProc".
  return NewError(fmt::format("error with key {} ({}-th action): error creating AttrProc{}", text::Quote(a.Key), i, tail));
}

// Shifting gives the same bytes on every host, whatever its own byte order: a uint64_t of 1
// becomes 01 followed by seven zero bytes. The caller provides room for sizeof(T) bytes.
template <class T>
void PutLittleEndian(unsigned char* out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Replaces the value by the lower-case hex SHA-256 of its bytes: a string's bytes, an integer's
// or a double's 8 bytes least significant first, one byte for a boolean. Other kinds have no
// bytes to digest and become the empty string.
void HashValue(pcommon::Value v) {
  // Backs the view in bytes for numbers and booleans, so it has to live until the digest is taken.
  unsigned char word[8];
  std::string_view bytes;
  switch (v.Type()) {
    case pcommon::ValueType::Str:
      bytes = v.Str();
      break;
    case pcommon::ValueType::Int:
      // The cast keeps the two's complement bits, so -1 is digested as eight 0xff bytes.
      PutLittleEndian(word, static_cast<uint64_t>(v.Int()));
      bytes = std::string_view(reinterpret_cast<const char*>(word), 8);
      break;
    case pcommon::ValueType::Double:
      // The bit pattern is digested, not a printed form, so 0.0 and -0.0 give different results.
      PutLittleEndian(word, std::bit_cast<uint64_t>(v.Double()));
      bytes = std::string_view(reinterpret_cast<const char*>(word), 8);
      break;
    case pcommon::ValueType::Bool:
      word[0] = v.Bool() ? 1 : 0;
      bytes = std::string_view(reinterpret_cast<const char*>(word), 1);
      break;
    default:
      v.SetStr("");
      return;
  }
  // Taken before v is written: for a string, bytes points at v's own text.
  Result<std::string> hex = digest::HexDigest(digest::SHA256(), bytes);
  // Never the clear value: a digest that cannot be made leaves nothing.
  v.SetStr(hex.ok() ? *hex : std::string());
}

// Values joined by ";", nothing for none.
std::optional<std::string> JoinValues(const std::vector<std::string>& values) {
  // No values means no text, which lets Resolve go on to the default. A list holding one empty
  // string is different: it yields an empty text, and that counts as found.
  if (values.empty()) return std::nullopt;
  std::string out = values[0];
  for (size_t i = 1; i < values.size(); ++i) {
    out += ';';
    out += values[i];
  }
  return out;
}

// An authentication attribute as text: a string as it is, a list of strings joined; nothing for
// another kind.
std::optional<std::string> AuthText(const std::any& a) {
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so each type
  // can be tried in turn. The match is exact: an any holding a string_view is not taken for a
  // string.
  if (const auto* s = std::any_cast<std::string>(&a)) return *s;
  if (const auto* list = std::any_cast<std::vector<std::string>>(&a)) return JoinValues(*list);
  const auto* v = std::any_cast<pcommon::Value>(&a);
  if (v == nullptr) return std::nullopt;
  if (v->Type() == pcommon::ValueType::Str) return std::string(v->Str());
  if (v->Type() != pcommon::ValueType::Slice) return std::nullopt;
  std::vector<std::string> values;
  const pcommon::Slice slice = v->Slice();
  for (int64_t i = 0; i < slice.Len(); ++i) {
    // One element of another kind rejects the whole list: "dev" followed by 1 yields nothing, not
    // "dev".
    if (slice.At(i).Type() != pcommon::ValueType::Str) return std::nullopt;
    values.emplace_back(slice.At(i).Str());
  }
  return JoinValues(values);
}

// The client-information value named by a from_context entry.
std::optional<std::string> ValueFromContext(const Context& ctx, std::string_view name) {
  const client::Info info = client::FromContext(ctx);
  // Returned as it comes, so an empty address is still a found text and keeps the default from
  // being written.
  if (name == "client.address") return clientutil::Address(info);
  constexpr std::string_view kMetadata = "metadata.";
  constexpr std::string_view kAuth = "auth.";
  // The prefix is cut off before the lookup: "metadata.single" asks for "single".
  if (name.starts_with(kMetadata)) return JoinValues(info.Metadata.Get(name.substr(kMetadata.size())));
  if (name.starts_with(kAuth)) {
    if (info.Auth == nullptr) return std::nullopt;
    std::optional<std::any> a = info.Auth->GetAttribute(name.substr(kAuth.size()));
    if (!a) return std::nullopt;
    return AuthText(*a);
  }
  // A name with neither prefix is looked up whole as a metadata key, so "single" and
  // "metadata.single" reach the same entry.
  return JoinValues(info.Metadata.Get(name));
}

// -9223372036854775808 for NaN, the infinities and values outside the int64 range, else the
// value truncated toward zero.
int64_t TruncateToInt(double f) {
  // The check has to come before the cast, which is undefined for values that do not fit. The
  // bounds differ on purpose: the lower one is itself a valid int64, while the upper one is one
  // more than the largest int64.
  if (std::isnan(f) || f < -9223372036854775808.0 || f >= 9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(f);
}

// Reports a kind that has no conversion to the wanted type. Only the key and the two type names
// are logged, not the value.
void LogUnconvertible(const log::Logger& logger, std::string_view key, pcommon::Value v, std::string to) {
  logger.Debug("Unable to convert type", log::String("key", std::string(key)),
               log::String("from", std::string(pcommon::String(v.Type()))), log::String("to", std::move(to)));
}

// Converts in place through the handle v; when a conversion fails the value keeps its old kind and
// content. CompileConvert admits three target names, so whatever is neither "int" nor "double"
// here is "string".
void ConvertValue(const log::Logger& logger, std::string_view key, std::string_view to, pcommon::Value v) {
  const pcommon::ValueType t = v.Type();
  if (to == "int") {
    switch (t) {
      case pcommon::ValueType::Int:
        return;
      case pcommon::ValueType::Str: {
        // The whole text must be an integer: "+7" becomes 7, while " 12" and "1.5" stay strings
        // and are logged.
        auto n = text::ParseInt<int64_t>(v.Str());
        if (n.ok()) {
          v.SetInt(*n);
        } else {
          logger.Debug("String could not be converted to int", log::String("key", std::string(key)),
                       log::String("value", std::string(v.Str())), log::Err(n.error()));
        }
        return;
      }
      case pcommon::ValueType::Double:
        // Drops the fraction, 2.9 to 2 and -2.9 to -2; NaN and huge values become INT64_MIN rather
        // than staying doubles.
        v.SetInt(TruncateToInt(v.Double()));
        return;
      case pcommon::ValueType::Bool:
        v.SetInt(v.Bool() ? 1 : 0);
        return;
      default:
        LogUnconvertible(logger, key, v, "int");
        return;
    }
  }
  if (to == "double") {
    switch (t) {
      case pcommon::ValueType::Double:
        return;
      case pcommon::ValueType::Str: {
        auto d = text::ParseFloat(v.Str());
        // Out of range counts as a failure, so "1e400" stays a string instead of turning into
        // infinity.
        if (d.ok()) {
          v.SetDouble(*d);
        } else {
          logger.Debug("String could not be converted to double", log::String("key", std::string(key)),
                       log::String("value", std::string(v.Str())), log::Err(d.error()));
        }
        return;
      }
      case pcommon::ValueType::Int:
        // Integers beyond 2^53 in magnitude may be rounded: 9007199254740993 becomes
        // 9007199254740992.
        v.SetDouble(static_cast<double>(v.Int()));
        return;
      case pcommon::ValueType::Bool:
        v.SetDouble(v.Bool() ? 1.0 : 0.0);
        return;
      default:
        LogUnconvertible(logger, key, v, "double");
        return;
    }
  }
  // "string": every kind has a text form.
  if (t != pcommon::ValueType::Str) v.SetStr(v.AsString());
}

}  // namespace

// The compiled form of one configured entry. Compile fills just the fields its kind uses and the
// rest keep their defaults, so an empty string or unset optional reads as "not configured" in
// Process.
struct AttrProc::AttributeAction {
  std::string Key;
  std::string FromAttribute;
  std::string FromContext;
  std::string ConvertedType;
  std::optional<pcommon::OwnedValue> DefaultValue;
  // Unset when no pattern was given; delete and hash test it before matching.
  regex::Regexp Regex;
  // The expression's group names, index 0 standing for the whole match (extract only).
  std::vector<std::string> AttrNames;
  // Qualified because the member carries the same name as its type.
  attraction::Action Action;
  // When set, Resolve takes it without looking at any other source.
  std::optional<pcommon::OwnedValue> AttributeValue;
  Kind kind = Kind::kInsert;
};

namespace {

using AttributeAction = AttrProc::AttributeAction;

// A configuration value converted once; the stored value is only ever read.
Result<pcommon::OwnedValue> ConvertLiteral(const confmap::Value& raw) {
  pcommon::OwnedValue v = pcommon::NewValueEmpty();
  if (Error err = v.view().FromRaw(filter::filtermatcher::ToRawValue(raw))) return err;
  // Comes after FromRaw, which still has to write. From here on, maps on several threads copy from
  // this one value.
  v.view().state()->MarkReadOnly();
  return v;
}

// What an insert, update or upsert writes: a value (a literal, a default, or an attribute of the
// map being edited) or a text from the client information.
struct Source {
  // Borrowed from the action's record or from the map being edited. The default handle has a null
  // orig(), which is how Found recognises a source that yielded nothing.
  pcommon::Value value;
  // Set even when the text is empty, so an empty text is written rather than skipped.
  std::optional<std::string> text;
  // Set by Resolve when value points into the edited map; AppendTo then copies before it appends.
  bool in_map = false;

  bool Found() const { return text.has_value() || value.orig() != nullptr; }
  // Writes the source into dest, which must not be appended to the map the source lives in.
  void WriteTo(pcommon::Value dest) const {
    if (text) {
      dest.SetStr(*text);
    } else if (value.orig() != dest.orig()) {
      // Skipped when source and destination are the same entry, as in an update of "a" from "a".
      value.CopyTo(dest);
    }
  }
  // Appends key to attrs holding the source. A source from the same map is copied first: the
  // append may move the map's entries.
  void AppendTo(pcommon::Map attrs, std::string_view key) const {
    // Literals, defaults and texts live outside attrs, so appending cannot move them and they are
    // written straight into the new entry.
    if (!in_map) {
      if (text) {
        attrs.PutStr(key, *text);
      } else {
        WriteTo(attrs.PutEmpty(key));
      }
      return;
    }
    // The private copy is complete before PutEmpty can move the entries that value points to. It
    // is then moved into place, so nested content is copied just once.
    pcommon::OwnedValue copy = pcommon::NewValueEmpty();
    value.CopyTo(copy.view());
    copy.view().MoveTo(attrs.PutEmpty(key));
  }
};

// Picks the source in a fixed order: literal, client information, attribute, default. CompileWrite
// admits at most one of the first three, so in practice this is one source with the default behind
// it. An empty Source tells Process to leave the map alone.
Source Resolve(const Context& ctx, const AttributeAction& a, pcommon::Map attrs) {
  if (a.AttributeValue) return Source{.value = a.AttributeValue->view()};
  if (!a.FromContext.empty()) {
    // A lookup without a result falls through to the default.
    if (auto t = ValueFromContext(ctx, a.FromContext)) return Source{.text = std::move(t)};
  }
  if (!a.FromAttribute.empty()) {
    auto [v, found] = attrs.Get(a.FromAttribute);
    // Presence decides, not content: an attribute holding an empty value is still copied.
    if (found) return Source{.value = v, .in_map = true};
  }
  if (a.DefaultValue) return Source{.value = a.DefaultValue->view()};
  return Source{};
}

void Extract(const AttributeAction& a, pcommon::Map attrs) {
  auto [v, found] = attrs.Get(a.Key);
  if (!found || v.Type() != pcommon::ValueType::Str) return;
  // A copy: the attributes written below may move the map's entries.
  const std::string text(v.Str());
  const RE2& re = *a.Regex;
  // Slot 0 holds the whole match, the slots after it one group each.
  const int n = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  // Unanchored, so the pattern may match anywhere: '[0-9]+' on "a1b22" finds "1". Without a match
  // nothing is written.
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), n)) return;
  for (size_t i = 1; i < groups.size(); ++i) {
    // An optional group that took no part is an empty piece, so its attribute is set to "" and an
    // earlier value is replaced.
    attrs.PutStr(a.AttrNames[i], std::string_view(groups[i].data(), groups[i].size()));
  }
}

Error ConvertedTypeNotUsed(const ActionKeyValue& cfg, size_t i) {
  return ActionError(
      cfg, i,
      fmt::format(". Action \"{}\" does not use the \"converted_type\" field. This must not be specified", cfg.Action));
}

// Checks an insert, update or upsert and converts its values.
Error CompileWrite(const ActionKeyValue& cfg, size_t i, AttributeAction& out) {
  const bool has_value = !cfg.Value.IsNull();
  if (!has_value && cfg.FromAttribute.empty() && cfg.FromContext.empty() && cfg.DefaultValue.IsNull()) {
    return ActionError(cfg, i,
                       ". Either field \"value\", \"from_attribute\", \"from_context\", or \"default_value\" must be "
                       "specified");
  }
  // The default is not counted, since it may accompany any one source. A value with from_attribute
  // gives 1 + 1 + 0 = 2 and is refused.
  if (int(has_value) + int(!cfg.FromAttribute.empty()) + int(!cfg.FromContext.empty()) > 1) {
    return ActionError(cfg, i, " due to multiple value sources being set");
  }
  if (!cfg.RegexPattern.empty()) {
    return ActionError(cfg, i,
                       fmt::format(". Action \"{}\" does not use the \"pattern\" field. This must not be specified",
                                   cfg.Action));
  }
  if (!cfg.ConvertedType.empty()) return ConvertedTypeNotUsed(cfg, i);
  out.FromAttribute = cfg.FromAttribute;
  out.FromContext = cfg.FromContext;
  if (has_value) {
    auto v = ConvertLiteral(cfg.Value);
    if (!v.ok()) return v.error();
    out.AttributeValue = std::move(v).value();
  }
  if (!cfg.DefaultValue.IsNull()) {
    auto v = ConvertLiteral(cfg.DefaultValue);
    if (!v.ok()) {
      // The message gains the key and position, and the original error stays attached as the
      // cause.
      return WithCause(fmt::format("error with key {} ({}-th action): error creating AttrProc due to invalid default "
                                   "value: {}",
                                   text::Quote(cfg.Key), i, v.error().Message()),
                       v.error());
    }
    out.DefaultValue = std::move(v).value();
  }
  return Error();
}

// Sets out.Regex on success only. The error quotes the pattern without the engine's reason.
Error CompilePattern(const ActionKeyValue& cfg, size_t i, AttributeAction& out) {
  auto re = regex::Compile(cfg.RegexPattern);
  if (!re.ok()) return ActionError(cfg, i, fmt::format(". Field \"pattern\" has invalid pattern: \"{}\"", cfg.RegexPattern));
  out.Regex = std::move(re).value();
  return Error();
}

// Checks a delete or hash and compiles its pattern.
Error CompileDeleteOrHash(const ActionKeyValue& cfg, size_t i, AttributeAction& out) {
  if (!cfg.Value.IsNull() || !cfg.FromAttribute.empty()) {
    return ActionError(cfg, i,
                       fmt::format(". Action \"{}\" does not use \"value\" or \"from_attribute\" field. These must not "
                                   "be specified",
                                   cfg.Action));
  }
  // The pattern is optional here; NewAttrProc has already made sure that a key or a pattern is
  // given.
  if (!cfg.RegexPattern.empty()) {
    if (Error err = CompilePattern(cfg, i, out)) return err;
  }
  if (!cfg.ConvertedType.empty()) return ConvertedTypeNotUsed(cfg, i);
  // Found out at construction, not on each map. Relies on Compile having set out.kind first.
  if (out.kind == Kind::kHash && digest::SHA256() == nullptr) {
    return ActionError(cfg, i, ". The crypto provider offers no SHA-256 digest");
  }
  return Error();
}

Error CompileExtract(const ActionKeyValue& cfg, size_t i, AttributeAction& out) {
  if (!cfg.Value.IsNull() || !cfg.FromAttribute.empty() || !cfg.FromContext.empty()) {
    return ActionError(
        cfg, i,
        fmt::format(". Action \"{}\" does not use a value source field. These must not be specified", cfg.Action));
  }
  // Tested apart from compilation, because an empty pattern would compile.
  if (cfg.RegexPattern.empty()) {
    return ActionError(cfg, i, fmt::format(" due to missing required field \"pattern\" for action \"{}\"", cfg.Action));
  }
  if (!cfg.ConvertedType.empty()) return ConvertedTypeNotUsed(cfg, i);
  if (Error err = CompilePattern(cfg, i, out)) return err;
  const int groups = out.Regex->NumberOfCapturingGroups();
  if (groups == 0) return ActionError(cfg, i, ". Field \"pattern\" contains no named matcher groups");
  // Holds named groups only, while the count covers all capturing groups, so differing sizes
  // reveal an unnamed one: '(?P<a>x)(y)' has 2 groups and 1 name.
  const std::map<int, std::string>& names = out.Regex->CapturingGroupNames();
  if (names.size() != static_cast<size_t>(groups)) {
    return ActionError(cfg, i, ". Field \"pattern\" contains at least one unnamed matcher group");
  }
  // One slot more than there are groups, so that Extract can use a match index directly: groups
  // "first" and "second" give {"", "first", "second"}.
  out.AttrNames.assign(static_cast<size_t>(groups) + 1, std::string());
  for (const auto& [index, name] : names) out.AttrNames[static_cast<size_t>(index)] = name;
  return Error();
}

Error CompileConvert(const ActionKeyValue& cfg, size_t i, AttributeAction& out) {
  if (!cfg.Value.IsNull() || !cfg.FromAttribute.empty() || !cfg.FromContext.empty() || !cfg.RegexPattern.empty()) {
    return ActionError(cfg, i,
                       fmt::format(". Action \"{}\" does not use value sources or \"pattern\" field. These must not be "
                                   "specified",
                                   cfg.Action));
  }
  if (cfg.ConvertedType.empty()) {
    return ActionError(cfg, i,
                       fmt::format(" due to missing required field \"converted_type\" for action \"{}\"", cfg.Action));
  }
  // Compared exactly, unlike the action text: "Int" is refused.
  if (cfg.ConvertedType != "int" && cfg.ConvertedType != "double" && cfg.ConvertedType != "string") {
    return ActionError(cfg, i,
                       fmt::format(" due to invalid value \"{}\" in field \"converted_type\" for action \"{}\"",
                                   cfg.ConvertedType, cfg.Action));
  }
  out.ConvertedType = cfg.ConvertedType;
  return Error();
}

// Expects lower-cased text, which NewAttrProc provides.
std::optional<Kind> KindOf(std::string_view action) {
  if (action == kInsert) return Kind::kInsert;
  if (action == kUpdate) return Kind::kUpdate;
  if (action == kUpsert) return Kind::kUpsert;
  if (action == kDelete) return Kind::kDelete;
  if (action == kHash) return Kind::kHash;
  if (action == kExtract) return Kind::kExtract;
  if (action == kConvert) return Kind::kConvert;
  return std::nullopt;
}

Error Compile(const ActionKeyValue& cfg, size_t i, AttributeAction& out) {
  const std::optional<Kind> kind = KindOf(cfg.Action);
  if (!kind) return ActionError(cfg, i, " due to unsupported action " + text::Quote(cfg.Action));
  // Set before the checks below, since CompileDeleteOrHash reads it.
  out.kind = *kind;
  out.Key = cfg.Key;
  out.Action = cfg.Action;
  switch (*kind) {
    case Kind::kInsert:
    case Kind::kUpdate:
    case Kind::kUpsert:
      return CompileWrite(cfg, i, out);
    case Kind::kDelete:
    case Kind::kHash:
      return CompileDeleteOrHash(cfg, i, out);
    case Kind::kExtract:
      return CompileExtract(cfg, i, out);
    case Kind::kConvert:
      return CompileConvert(cfg, i, out);
  }
  return Error();
}

}  // namespace

Result<AttrProc> NewAttrProc(Settings& settings) {
  auto actions = std::make_shared<std::vector<AttributeAction>>();
  actions->reserve(settings.Actions.size());
  for (size_t i = 0; i < settings.Actions.size(); ++i) {
    ActionKeyValue& cfg = settings.Actions[i];
    // Written back first, so the comparisons and error messages that follow see the lower-cased
    // text. When a later check fails, the entries up to and including that one are already
    // changed.
    cfg.Action = Lower(cfg.Action);
    // The key check comes before the action is recognised, so an unknown action without a key is
    // reported as a missing key.
    if (cfg.Action == kDelete || cfg.Action == kHash) {
      if (cfg.Key.empty() && cfg.RegexPattern.empty()) {
        return Errorf(
            "error creating AttrProc due to missing required field (at least one of \"key\" and \"pattern\" have to "
            "be used) at the {}-th action",
            i);
      }
    } else if (cfg.Key.empty()) {
      return Errorf("error creating AttrProc due to missing required field \"key\" at the {}-th action", i);
    }
    AttributeAction a;
    if (Error err = Compile(cfg, i, a)) return err;
    actions->push_back(std::move(a));
  }
  AttrProc proc;
  // From here the vector is reachable as const only, and copies of the AttrProc share it.
  proc.actions_ = std::move(actions);
  return proc;
}

// A default-constructed AttrProc has no vector and counts as empty.
size_t AttrProc::Len() const { return actions_ == nullptr ? 0 : actions_->size(); }

void AttrProc::Process(const Context& ctx, const log::Logger& logger, pcommon::Map attrs) const {
  if (actions_ == nullptr) return;
  for (const AttributeAction& a : *actions_) {
    switch (a.kind) {
      case Kind::kInsert: {
        // An insert leaves a present key alone, whatever its value.
        if (attrs.Get(a.Key).second) break;
        const Source s = Resolve(ctx, a, attrs);
        if (s.Found()) s.AppendTo(attrs, a.Key);
        break;
      }
      case Kind::kUpdate:
      case Kind::kUpsert: {
        // dest stays usable through Resolve, which only reads the map, and is not used once
        // something has been appended.
        auto [dest, found] = attrs.Get(a.Key);
        if (!found && a.kind == Kind::kUpdate) break;
        const Source s = Resolve(ctx, a, attrs);
        // With no source and no default, an existing value is kept rather than cleared.
        if (!s.Found()) break;
        if (found) {
          s.WriteTo(dest);
        } else {
          s.AppendTo(attrs, a.Key);
        }
        break;
      }
      case Kind::kDelete:
        // Removal puts the last entry in the gap: taking a from a, b, c leaves c, b. An action
        // with just a pattern has an empty Key, and this line then looks up that empty key.
        attrs.Remove(a.Key);
        // PartialMatch searches within the key; a pattern has to bring its own '^' or '$' to be
        // anchored.
        if (a.Regex) attrs.RemoveIf([&](std::string_view k, pcommon::Value) { return RE2::PartialMatch(k, *a.Regex); });
        break;
      case Kind::kHash: {
        auto [v, found] = attrs.Get(a.Key);
        if (found) HashValue(v);
        // Runs after the key's own hash, so a key that also matches the pattern is digested twice,
        // the second time over the hex text of the first.
        if (a.Regex) {
          attrs.Range([&](std::string_view k, pcommon::Value value) {
            if (RE2::PartialMatch(k, *a.Regex)) HashValue(value);
            // Keeps the walk going. Values change during it, but no entry is added or removed.
            return true;
          });
        }
        break;
      }
      case Kind::kExtract:
        Extract(a, attrs);
        break;
      case Kind::kConvert: {
        auto [v, found] = attrs.Get(a.Key);
        // An absent key is passed over without a log entry.
        if (found) ConvertValue(logger, a.Key, a.ConvertedType, v);
        break;
      }
    }
  }
}

}  // namespace kes::attraction
