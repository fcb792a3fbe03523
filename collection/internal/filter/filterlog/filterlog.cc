/*
 * Builds the expression that decides whether a log record is skipped, from the include and exclude
 * sections of a match configuration. The gate selects the path: the KTL bridge takes the whole
 * configuration, or the shared skip helper receives both sections and NewPropertiesMatcher as the
 * way to turn a section into a matcher. Such a matcher only answers whether a record fits its
 * section; combining the answers into a skip decision is left to the helper.
 */
#include "collection/internal/filter/filterlog/filterlog.h"

#include <optional>

#include "collection/internal/filter/filterktl/bridge.h"
#include "collection/internal/filter/filtermatcher/filtermatcher.h"
#include "collection/internal/filter/filtermatcher/skip_expr.h"
#include "collection/internal/filter/filterset/filterset.h"
#include "core/featuregate/registry.h"

namespace kes::filter::filterlog {

namespace {

using LogContext = ktllog::TransformContext;

const featuregate::Gate* RegisterGate() {
  return featuregate::GlobalRegistry().MustRegister(
      "filter.filterlog.useKTLBridge", featuregate::Stage::kAlpha,
      featuregate::WithRegisterDescription(
          "When enabled, filterlog will convert filterlog configuration to KTL and use filterktl evaluation"));
}

// Registers the gate while the program initialises, so --feature-gates can switch it.
[[maybe_unused]] const featuregate::Gate& kRegistered = UseKTLBridgeFeatureGate();

// The undefined case is settled before the minimum is looked at. With min 9, number 9 passes and 8
// does not; with min 24 and match_undefined set, an unspecified number still passes.
struct SeverityNumberMatcher {
  bool match_undefined = false;
  plog::SeverityNumber min_severity_number = plog::SeverityNumberUnspecified;

  // An unspecified number passes only when undefined ones match; any other must reach the minimum.
  bool Match(plog::SeverityNumber number) const {
    if (number == plog::SeverityNumberUnspecified) return match_undefined;
    return number >= min_severity_number;
  }
};

// One section: bodies, severity texts and numbers first, then the shared properties.
class PropertiesMatcher final : public expr::BoolExpr<LogContext> {
 public:
  filtermatcher::PropertiesMatcher properties;
  // A null filter set or an empty optional means the section has no such test, and Eval then
  // passes over it.
  filterset::FilterSetPtr body_filters;
  filterset::FilterSetPtr severity_text_filters;
  std::optional<SeverityNumberMatcher> severity_number_matcher;

  // All configured tests must pass, and the first that does not ends the evaluation with false. No
  // branch returns an error.
  Result<bool> Eval(const Context&, LogContext& tctx) const override {
    plog::LogRecord lr = tctx.GetLogRecord();
    if (body_filters) {
      pcommon::Value body = lr.Body();
      // A string body is matched as stored. Any other type is matched through its text form, so
      // the integer 7 can match the filter "7".
      bool matched = body.Type() == pcommon::ValueType::Str ? body_filters->Matches(body.Str())
                                                            : body_filters->Matches(body.AsString());
      if (!matched) return false;
    }
    if (severity_text_filters && !severity_text_filters->Matches(lr.SeverityText())) return false;
    if (severity_number_matcher && !severity_number_matcher->Match(lr.SeverityNumber())) return false;
    return properties.Match(lr.Attributes(), tctx.GetResource(), tctx.GetInstrumentationScope());
  }
};

Result<expr::BoolExprPtr<LogContext>> NewPropertiesMatcher(const filterconfig::MatchProperties& mp) {
  // Validation comes before any matcher is built, so a section with fields unsuited to logs fails
  // with that message and not with a filter error.
  if (Error err = mp.ValidateForLogs()) return err;
  Result<filtermatcher::PropertiesMatcher> properties = filtermatcher::NewMatcher(mp);
  if (!properties.ok()) return properties.error();
  auto m = std::make_shared<PropertiesMatcher>();
  m->properties = std::move(*properties);
  Result<filterset::FilterSetPtr> bodies =
      filtermatcher::NewOptionalFilterSet(mp.LogBodies, mp.Config, "error creating log record body filters");
  if (!bodies.ok()) return bodies.error();
  m->body_filters = std::move(*bodies);
  Result<filterset::FilterSetPtr> texts = filtermatcher::NewOptionalFilterSet(
      mp.LogSeverityTexts, mp.Config, "error creating log record severity text filters");
  if (!texts.ok()) return texts.error();
  m->severity_text_filters = std::move(*texts);
  // Left empty when the section sets no severity number. A default matcher would instead reject
  // records with an unspecified severity, because match_undefined starts as false.
  if (mp.LogSeverityNumber) {
    m->severity_number_matcher = SeverityNumberMatcher{
        .match_undefined = mp.LogSeverityNumber->MatchUndefined,
        .min_severity_number = static_cast<plog::SeverityNumber>(mp.LogSeverityNumber->Min),
    };
  }
  return expr::BoolExprPtr<LogContext>(std::move(m));
}

}  // namespace

// The function-local static registers the gate on the first call and only once. Initialisers
// elsewhere can therefore call this before kRegistered is set up and still get a registered gate.
const featuregate::Gate& UseKTLBridgeFeatureGate() {
  static const featuregate::Gate* gate = RegisterGate();
  return *gate;
}

Result<expr::BoolExprPtr<LogContext>> NewSkipExpr(const filterconfig::MatchConfig& mc) {
  // The gate is read at each build, so switching it later does not change expressions that already
  // exist.
  if (UseKTLBridgeFeatureGate().IsEnabled()) return filterktl::NewLogSkipExprBridge(mc);
  return filtermatcher::NewSkipExprOf<LogContext>(mc.Include, mc.Exclude, NewPropertiesMatcher);
}

}  // namespace kes::filter::filterlog
