#include "collection/processor/spanprocessor/span_processor.h"

#include <utility>

#include "collection/internal/filter/expr/select.h"
#include "collection/internal/filter/filtermatcher/filtermatcher.h"
#include "collection/internal/filter/filterspan/filterspan.h"

namespace kes::spanprocessor {

namespace {

constexpr std::string_view kPrefix = "error creating \"span\" processor: ";

// The text an attribute value contributes to a name built from attributes: a string as it is,
// an integer in decimal, a double in plain notation ("NaN", "+Inf", "-Inf"), "true" or "false";
// "<unknown-attribute-type>" for any other kind.
std::string NamePart(pcommon::Value v) {
  std::optional<std::string> text = filter::filtermatcher::AttributeText(v);
  return text ? std::move(*text) : std::string("<unknown-attribute-type>");
}

}  // namespace

Result<std::shared_ptr<const SpanProcessor>> SpanProcessor::New(const Config& cfg) {
  const auto& to = cfg.Name.ToAttributes;
  if (cfg.Name.FromAttributes.empty() && (!to || to->Rules.empty()) && !cfg.Status) {
    return NewError(std::string(kPrefix) +
                    "either \"from_attributes\" or \"to_attributes\" must be specified in \"name:\" or \"setStatus\" "
                    "must be specified");
  }
  if (cfg.Status) {
    const std::string& code = cfg.Status->Code;
    if (code != kStatusCodeOk && code != kStatusCodeError && code != kStatusCodeUnset) {
      return NewError(std::string(kPrefix) + "\"status\" must have specified \"code\" as \"Ok\" or \"Error\" or \"Unset\"");
    }
    if (!cfg.Status->Description.empty() && code != kStatusCodeError) {
      return NewError(std::string(kPrefix) + "\"description\" can be specified only for \"code\" \"Error\"");
    }
  }
  auto skip = filter::filterspan::NewSkipExpr(cfg.MatchConfig);
  if (!skip.ok()) return skip.error();
  auto p = std::make_shared<SpanProcessor>();
  p->config_ = cfg;
  p->skip_expr_ = std::move(skip).value();
  if (to) {
    for (const std::string& rule : to->Rules) {
      auto re = regex::Compile(rule);
      if (!re.ok()) return NewError("invalid regexp pattern " + rule);
      ToAttributeRule compiled{.re = std::move(re).value()};
      compiled.attrNames.assign(static_cast<size_t>(compiled.re->NumberOfCapturingGroups()) + 1, std::string());
      for (const auto& [index, name] : compiled.re->CapturingGroupNames()) {
        compiled.attrNames[static_cast<size_t>(index)] = name;
      }
      p->to_attribute_rules_.push_back(std::move(compiled));
    }
  }
  return std::shared_ptr<const SpanProcessor>(std::move(p));
}

Result<ptrace::Traces> SpanProcessor::ProcessTraces(const Context& ctx, const ptrace::Traces& td) const {
  Error err = filter::expr::ForEachSelected(
      ctx, skip_expr_, td.ResourceSpans(), [](const ptrace::ResourceSpans& rs) { return rs.ScopeSpans(); },
      [](const ptrace::ScopeSpans& ss) { return ss.Spans(); },
      [](const ptrace::ResourceSpans& rs, const ptrace::ScopeSpans& ss, const ptrace::Span& span) {
        return ktlspan::NewTransformContextPtr(rs, ss, span);
      },
      [this](const ptrace::Span& span) { ProcessSpan(span); });
  if (err) return err;
  return td;
}

void SpanProcessor::ProcessSpan(ptrace::Span span) const {
  ProcessFromAttributes(span);
  ProcessToAttributes(span);
  ProcessUpdateStatus(span);
}

void SpanProcessor::ProcessFromAttributes(ptrace::Span span) const {
  const std::vector<std::string>& keys = config_.Name.FromAttributes;
  const pcommon::Map attrs = span.Attributes();
  if (keys.empty() || attrs.Len() == 0) return;
  std::string name;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto [v, found] = attrs.Get(keys[i]);
    if (!found) return;
    if (i > 0) name += config_.Name.Separator;
    name += NamePart(v);
  }
  span.SetName(name);
}

// Each rule searches the current name; the first (leftmost) match counts. Every group sets the
// attribute of its name to the text it matched (the empty text for a group that took no part in
// the match), and the new name keeps the text between groups with "{<group>}" in place of each
// group. A group that took no part, or that begins before the previous group ends (one nested in
// it), leaves the name to the groups around it.
void SpanProcessor::ProcessToAttributes(ptrace::Span span) const {
  const auto& to = config_.Name.ToAttributes;
  if (!to || span.Name().empty()) return;
  const pcommon::Map attrs = span.Attributes();
  std::vector<re2::StringPiece> groups;
  for (const ToAttributeRule& rule : to_attribute_rules_) {
    // A copy: setting the name below replaces the text the groups point into.
    const std::string old_name(span.Name());
    const int n = static_cast<int>(rule.attrNames.size());
    groups.assign(rule.attrNames.size(), re2::StringPiece());
    if (!rule.re->Match(old_name, 0, old_name.size(), RE2::UNANCHORED, groups.data(), n)) continue;
    std::string new_name;
    size_t prev_end = 0;
    for (size_t i = 1; i < groups.size(); ++i) {
      const re2::StringPiece& g = groups[i];
      attrs.PutStr(rule.attrNames[i], std::string_view(g.data(), g.size()));
      if (g.data() == nullptr) continue;
      const auto start = static_cast<size_t>(g.data() - old_name.data());
      if (start < prev_end) continue;
      new_name.append(old_name, prev_end, start - prev_end);
      new_name += '{';
      new_name += rule.attrNames[i];
      new_name += '}';
      prev_end = start + g.size();
    }
    new_name.append(old_name, prev_end, std::string::npos);
    if (!to->KeepOriginalName) span.SetName(new_name);
    if (to->BreakAfterMatch) break;
  }
}

void SpanProcessor::ProcessUpdateStatus(ptrace::Span span) const {
  if (!config_.Status) return;
  const std::string& code = config_.Status->Code;
  ptrace::Status status = span.Status();
  if (code == kStatusCodeOk) {
    status.SetCode(ptrace::StatusCodeOk);
    status.SetMessage("");
  } else if (code == kStatusCodeError) {
    status.SetCode(ptrace::StatusCodeError);
    status.SetMessage(config_.Status->Description);
  } else if (code == kStatusCodeUnset) {
    status.SetCode(ptrace::StatusCodeUnset);
    status.SetMessage("");
  }
}

}  // namespace kes::spanprocessor
