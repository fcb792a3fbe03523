/*
 * Decides whether a span is skipped, using matchers that are validated and compiled once, at build
 * time. NewSkipExpr either hands the configuration to the bridge or lets NewPropertiesMatcher turn
 * a section into a matcher, which NewSkipExprOf combines into one expression. Evaluation then only
 * reads those matchers: a span must pass each filter that is present and the shared properties as
 * well.
 */
#include "collection/internal/filter/filterspan/filterspan.h"

#include <array>
#include <string_view>

#include "collection/internal/filter/filterktl/bridge.h"
#include "collection/internal/filter/filtermatcher/filtermatcher.h"
#include "collection/internal/filter/filtermatcher/skip_expr.h"
#include "collection/internal/filter/filterset/filterset.h"
#include "core/featuregate/registry.h"

namespace kes::filter::filterspan {

namespace {

using SpanContext = ktlspan::TransformContext;

const featuregate::Gate* RegisterGate() {
  return featuregate::GlobalRegistry().MustRegister(
      "filter.filterspan.useKTLBridge", featuregate::Stage::kAlpha,
      featuregate::WithRegisterDescription(
          "When enabled, filterspan will convert filterspan configuration to KTL and use filterktl evaluation"));
}

// Registers the gate while the program initialises, so --feature-gates can switch it.
[[maybe_unused]] const featuregate::Gate& kRegistered = UseKTLBridgeFeatureGate();

// The name of a span kind as the configuration writes it; "" for a value outside the enumeration.
std::string_view SpanKindName(ptrace::SpanKind kind) {
  // Indexed by the numeric value of the kind, so the order must follow the enumeration: value 2
  // gives SPAN_KIND_SERVER. A value such as 9 fails the bounds test below and never reaches the
  // array.
  static constexpr std::array<std::string_view, 6> kNames = {
      "SPAN_KIND_UNSPECIFIED", "SPAN_KIND_INTERNAL", "SPAN_KIND_SERVER",
      "SPAN_KIND_CLIENT",      "SPAN_KIND_PRODUCER", "SPAN_KIND_CONSUMER",
  };
  auto i = static_cast<int32_t>(kind);
  return i >= 0 && i < static_cast<int32_t>(kNames.size()) ? kNames[static_cast<size_t>(i)] : std::string_view();
}

// One section: service names, span names and span kinds first, then the shared properties.
class PropertiesMatcher final : public expr::BoolExpr<SpanContext> {
 public:
  filtermatcher::PropertiesMatcher properties;
  // A null filter puts no condition on the span; Eval passes over it.
  filterset::FilterSetPtr service_filters;
  filterset::FilterSetPtr name_filters;
  filterset::FilterSetPtr kind_filters;

  Result<bool> Eval(const Context&, SpanContext& tctx) const override {
    ptrace::Span span = tctx.GetSpan();
    pcommon::Resource resource = tctx.GetResource();
    if (service_filters) {
      auto [service, found] = resource.Attributes().Get("service.name");
      // A resource without the attribute is matched under a placeholder text, so a filter can
      // select such spans on purpose. A value that is not a string is compared in its text form:
      // the integer 42 matches the filter "42".
      bool matched = !found                                    ? service_filters->Matches("<nil-service-name>")
                     : service.Type() == pcommon::ValueType::Str ? service_filters->Matches(service.Str())
                                                                 : service_filters->Matches(service.AsString());
      if (!matched) return false;
    }
    if (name_filters && !name_filters->Matches(span.Name())) return false;
    if (kind_filters && !kind_filters->Matches(SpanKindName(span.Kind()))) return false;
    return properties.Match(span.Attributes(), resource, tctx.GetInstrumentationScope());
  }
};

Result<expr::BoolExprPtr<SpanContext>> NewPropertiesMatcher(const filterconfig::MatchProperties& mp) {
  // Validation comes first, so its message wins over any error from compiling the same section.
  if (Error err = mp.ValidateForSpans()) return err;
  Result<filtermatcher::PropertiesMatcher> properties = filtermatcher::NewMatcher(mp);
  if (!properties.ok()) return properties.error();
  auto m = std::make_shared<PropertiesMatcher>();
  m->properties = std::move(*properties);
  // Services, span names and span kinds are all built from the same mp.Config, so one match type
  // and one cache setting govern the three. The last argument is the prefix that tells the reader
  // of an error which list failed.
  Result<filterset::FilterSetPtr> services =
      filtermatcher::NewOptionalFilterSet(mp.Services, mp.Config, "error creating service name filters");
  if (!services.ok()) return services.error();
  m->service_filters = std::move(*services);
  Result<filterset::FilterSetPtr> names = filtermatcher::NewOptionalFilterSet(mp.SpanNames, mp.Config, "error creating span name filters");
  if (!names.ok()) return names.error();
  m->name_filters = std::move(*names);
  Result<filterset::FilterSetPtr> kinds = filtermatcher::NewOptionalFilterSet(mp.SpanKinds, mp.Config, "error creating span kind filters");
  if (!kinds.ok()) return kinds.error();
  m->kind_filters = std::move(*kinds);
  return expr::BoolExprPtr<SpanContext>(std::move(m));
}

}  // namespace

const featuregate::Gate& UseKTLBridgeFeatureGate() {
  // Initialised on the first call, whichever comes first, so the gate is registered once and is
  // ready even for a caller that runs during program start.
  static const featuregate::Gate* gate = RegisterGate();
  return *gate;
}

Result<expr::BoolExprPtr<SpanContext>> NewSkipExpr(const filterconfig::MatchConfig& mc) {
  // With the gate on, NewPropertiesMatcher is not used, so the ValidateForSpans check made there
  // does not apply to the section.
  if (UseKTLBridgeFeatureGate().IsEnabled()) return filterktl::NewSpanSkipExprBridge(mc);
  return filtermatcher::NewSkipExprOf<SpanContext>(mc.Include, mc.Exclude, NewPropertiesMatcher);
}

}  // namespace kes::filter::filterspan
