/*
 * Turns a filter config into one processor per signal and runs batches through it. Each New tries
 * the forms of the config in a fixed order and fills either the consumers of the condition groups
 * or the skip expressions, never both. For each batch the shared Process template counts the
 * items, lets ProcessConditions or ProcessSkipExpression remove the matching ones in place, and
 * leaves the drop count, the logging and the answer to Finish. An empty Error means success
 * throughout, and the skip-processing sentinel means that nothing is left to pass on. The last two
 * functions build the resource condition for the include and exclude form of metrics.
 */
#include "collection/processor/filterprocessor/filter_processor.h"

#include <string>
#include <utility>

#include "collection/internal/filter/filterktl/bridge.h"
#include "collection/internal/filter/filterktl/filterktl.h"
#include "collection/internal/filter/filterlog/filterlog.h"
#include "collection/internal/filter/filtermatcher/filtermatcher.h"
#include "collection/internal/filter/filtermetric/filtermetric.h"
#include "collection/internal/filter/filterspan/filterspan.h"
#include "core/confmap/log_value.h"
#include "core/consumer/signal.h"
#include "core/processor/processorhelper/processorhelper.h"

namespace kes::filterprocessor {

namespace {

namespace fk = filter::filterktl;
namespace fc = filter::filterconfig;

// One overload per signal lets Finish ask any batch whether it still has resource entries.
int64_t ResourceCount(const ptrace::Traces& d) { return d.ResourceSpans().Len(); }
int64_t ResourceCount(const pmetric::Metrics& d) { return d.ResourceMetrics().Len(); }
int64_t ResourceCount(const plog::Logs& d) { return d.ResourceLogs().Len(); }
int64_t ResourceCount(const pprofile::Profiles& d) { return d.ResourceProfiles().Len(); }

// A consumer's answer as the walk's error: the skip-processing sentinel only says that nothing is
// left, which the caller sees in the batch itself.
Error WalkError(Error err) {
  // With the sentinel turned into success, Process leaves skipped false on this path, and Finish
  // finds the empty batch through ResourceCount.
  if (err == processorhelper::ErrSkipRestOfPipeline()) return Error();
  return err;
}

// The steps after a walk that every signal shares: count, log, and the answer to the processor
// helper. eval_errs are the walk's errors without the skip-processing sentinel; skipped tells
// whether a consumer answered with the sentinel.
template <class Data>
Result<Data> Finish(const RecordBase& record, const Context& ctx, const Data& data, int64_t before,
                    const std::vector<Error>& eval_errs, bool skipped) {
  using Traits = consumer::SignalTraits<Data>;
  // The walk has changed the batch itself, so counting again gives what is left: 10 spans before
  // and 7 now records 3. This comes before the error check, so items dropped ahead of a failure
  // are counted too.
  record.telemetry.Record(ctx, before - Traits::ItemCount(data));
  // Several failures become one Error, their messages separated by "; ".
  Error err = Join(eval_errs, "; ");
  if (err) {
    record.logger.Error("failed processing " + std::string(Traits::kName), log::Err(err));
    // A sentinel from one group outranks the errors of the others. If group 1 fails and group 2
    // empties the batch, the failure is logged and the sentinel is returned, not the failure.
    if (!skipped) return err;
  }
  // Looks at resource entries, not at items: the batch counts as empty only when no resource entry
  // remains.
  if (ResourceCount(data) == 0) return processorhelper::ErrSkipRestOfPipeline();
  return data;
}

// Runs one signal's record on a batch: untouched without filters; the consumers of the groups
// (their errors gathered, the loop never stops early) or the drop walk.
template <class Record, class Data>
Result<Data> Process(const Record& record, const Context& ctx, const Data& data) {
  // Returns before any counting, so an unconfigured processor records no telemetry for the batch.
  if (!record.HasFilters()) return data;
  // Must be taken before the walk, because the walk removes items from this same batch and the old
  // count would be lost.
  const int64_t before = consumer::SignalTraits<Data>::ItemCount(data);
  std::vector<Error> eval_errs;
  bool skipped = false;
  // New fills consumers only from condition groups and then returns, so a record with consumers
  // has no skip expressions to run.
  if (!record.consumers.empty()) {
    for (Error& err : record.ProcessConditions(ctx, data)) {
      // The sentinel is noted apart from the real errors; gathered with them, a fully dropped
      // batch would be logged as a failure.
      if (err == processorhelper::ErrSkipRestOfPipeline()) {
        skipped = true;
      } else {
        // Groups that succeeded add their empty Error here as well. Finish therefore tests the
        // joined Error and not the length of the list.
        eval_errs.push_back(std::move(err));
      }
    }
  } else if (Error err = record.ProcessSkipExpression(ctx, data)) {
    // WalkError has already removed the sentinel, so this is a real failure, and Finish will
    // return it.
    eval_errs.push_back(std::move(err));
  }
  return Finish(record, ctx, data, before, eval_errs, skipped);
}

// The consumers of a signal's groups, parsed in list order; every parse failure joined.
template <class Consumer, class Collection>
Error ParseGroups(const std::vector<condition::ContextConditions>& groups, const Result<Collection>& c,
                  std::vector<Consumer>& out) {
  // The parser collection itself could not be made, so there is nothing to parse the groups with.
  if (!c.ok()) return c.error();
  std::vector<Error> errs;
  for (const auto& g : groups) {
    auto parsed = c->ParseContextConditions(g);
    if (!parsed.ok()) {
      // Goes on after a bad group so that one run reports them all. With groups 1 and 3 of three
      // broken, the result joins two errors and out holds one consumer; the New methods then
      // return the error and drop the record.
      errs.push_back(parsed.error());
      continue;
    }
    out.push_back(std::move(parsed).value());
  }
  return Join(errs, "; ");
}

// A list that is not given and one that is empty count the same, and New moves on to the next form
// of the config.
bool HasGroups(const ContextConditionsList& l) { return l && !l->empty(); }

// One form-2 list: absent when the key is not given, else the builder's expression.
template <class K, class Build>
Error BuildList(const ConditionList& list, const FunctionTable<K>& functions, const Config& cfg,
                const component::TelemetrySettings& settings, Build build, BoolExprPtr<K>& out) {
  // Leaves out null, so the walk gets no condition for that context. A list that is given but
  // empty still goes to the builder.
  if (!list) return Error();
  // The builder is a parameter so that this template serves each context; the config's error mode
  // goes with the conditions, and no extra options are passed.
  auto built = build(*list, functions, cfg.ErrorMode, settings, std::vector<ktl::Option<K>>{});
  if (!built.ok()) return built.error();
  out = std::move(built).value();
  return Error();
}

// Makes the part that all four records share: logger and telemetry. The pointer is to a mutable
// record so that New can fill in its conditions; New then hands it out as a pointer to const.
template <class Record>
Result<std::shared_ptr<Record>> NewRecord(const processor::Settings& settings, pipeline::Signal signal) {
  auto r = std::make_shared<Record>();
  r->logger = settings.Logger;
  auto t = FilterTelemetry::New(settings, signal);
  if (!t.ok()) return Wrap(t.error(), "error creating filter processor telemetry");
  r->telemetry = std::move(t).value();
  return r;
}

// The expression of resExpr: the attributes matcher on the resource's attributes.
class ResExpr final : public filter::expr::BoolExpr<ktlresource::TransformContext> {
 public:
  explicit ResExpr(filter::filtermatcher::AttributesMatcher matcher) : matcher_(std::move(matcher)) {}
  // Needs nothing but the resource's attributes, so the evaluation context is ignored.
  Result<bool> Eval(const Context&, ktlresource::TransformContext& tctx) const override {
    return matcher_.Match(tctx.GetResource().Attributes());
  }

 private:
  filter::filtermatcher::AttributesMatcher matcher_;
};

// Keeps the config's order. An attribute env with the value dev becomes the single list element
// {key: env, value: dev}.
log::Value AttributesValue(const std::vector<fc::Attribute>& attrs) {
  log::Value::List out;
  for (const auto& a : attrs) {
    out.emplace_back(log::Value::Map{{"key", log::Value(a.Key)}, {"value", confmap::ToLogValue(a.Value)}});
  }
  return log::Value(std::move(out));
}

void LogMetricFilter(const log::Logger& logger, const std::optional<fc::MetricMatchProperties>& include,
                     const std::optional<fc::MetricMatchProperties>& exclude) {
  // Stands in for a side that is not configured, so the entry has the same eight fields whichever
  // sides are present.
  static const fc::MetricMatchProperties kNone;
  const auto& in = include ? *include : kNone;
  const auto& ex = exclude ? *exclude : kNone;
  logger.Info("Metric filter configured", log::String("include match_type", in.MatchType),
              log::Strings("include expressions", in.Expressions), log::Strings("include metric names", in.MetricNames),
              log::Any("include metrics with resource attributes", AttributesValue(in.ResourceAttributes)),
              log::String("exclude match_type", ex.MatchType), log::Strings("exclude expressions", ex.Expressions),
              log::Strings("exclude metric names", ex.MetricNames),
              log::Any("exclude metrics with resource attributes", AttributesValue(ex.ResourceAttributes)));
}

// The text "[None]" tells a missing side apart from one whose match type is set.
std::string MatchTypeOrNone(const std::optional<fc::MatchProperties>& side) {
  return side ? side->Config.MatchType : std::string("[None]");
}

}  // namespace

// Three forms of config are tried in order: TraceConditions groups, the lists under Traces, then
// include and exclude under Spans. The first one present wins and the later ones are not read.
Result<std::shared_ptr<const FilterSpanProcessor>> FilterSpanProcessor::New(const Config& cfg,
                                                                            const processor::Settings& settings) {
  auto made = NewRecord<FilterSpanProcessor>(settings, pipeline::SignalTraces);
  if (!made.ok()) return made.error();
  auto& r = **made;
  if (HasGroups(cfg.TraceConditions)) {
    if (Error err = ParseGroups(*cfg.TraceConditions, cfg.NewTraceParserCollection(settings), r.consumers)) return err;
    return std::shared_ptr<const FilterSpanProcessor>(*made);
  }
  const auto& t = cfg.Traces;
  // One given list is enough to choose this form. BuildList leaves the expressions of the other
  // lists null, so only the given contexts are filtered.
  if (t.ResourceConditions || t.SpanConditions || t.SpanEventConditions) {
    if (Error err = BuildList(t.ResourceConditions, cfg.resourceFunctions, cfg, settings,
                              fk::NewBoolExprForResourceWithOptions, r.skipResourceExpr)) {
      return err;
    }
    if (Error err = BuildList(t.SpanConditions, cfg.spanFunctions, cfg, settings, fk::NewBoolExprForSpanWithOptions,
                              r.skipSpanExpr)) {
      return err;
    }
    if (Error err = BuildList(t.SpanEventConditions, cfg.spanEventFunctions, cfg, settings,
                              fk::NewBoolExprForSpanEventWithOptions, r.skipSpanEventExpr)) {
      return err;
    }
    return std::shared_ptr<const FilterSpanProcessor>(*made);
  }
  // Reached when neither of the other forms is in use. Include and exclude become a single skip
  // expression on spans, true for a span to drop.
  auto skip = filter::filterspan::NewSkipExpr(cfg.Spans);
  if (!skip.ok()) return skip.error();
  r.skipSpanExpr = std::move(skip).value();
  // Written only after the expression was built, so a config that fails produces the error and no
  // such entry.
  r.logger.Info("Span filter configured", log::String("[Include] match_type", MatchTypeOrNone(cfg.Spans.Include)),
                log::String("[Exclude] match_type", MatchTypeOrNone(cfg.Spans.Exclude)));
  return std::shared_ptr<const FilterSpanProcessor>(*made);
}

// The batch is taken by const reference, but its contents change: the value returned on success is
// the same batch with the dropped items gone.
Result<ptrace::Traces> FilterSpanProcessor::ProcessTraces(const Context& ctx, const ptrace::Traces& td) const {
  return Process(*this, ctx, td);
}

// The groups run one after another on the same batch, so a later group sees only what the earlier
// ones left. The result has one entry per group, empty for success.
std::vector<Error> FilterSpanProcessor::ProcessConditions(const Context& ctx, const ptrace::Traces& td) const {
  std::vector<Error> errs;
  for (const auto& c : consumers) errs.push_back(c.ConsumeTraces(ctx, td));
  return errs;
}

Error FilterSpanProcessor::ProcessSkipExpression(const Context& ctx, const ptrace::Traces& td) const {
  // Built anew for each batch from the stored expressions, which stay unchanged. The second
  // argument is null because the record keeps no expression for that place.
  const condition::TracesConsumer walk(skipResourceExpr, nullptr, skipSpanExpr, skipSpanEventExpr);
  return WalkError(walk.ConsumeTraces(ctx, td));
}

// Same order of forms as for spans: MetricConditions groups, the lists under Metrics, then include
// and exclude.
Result<std::shared_ptr<const FilterMetricProcessor>> FilterMetricProcessor::New(const Config& cfg,
                                                                                const processor::Settings& settings) {
  auto made = NewRecord<FilterMetricProcessor>(settings, pipeline::SignalMetrics);
  if (!made.ok()) return made.error();
  auto& r = **made;
  if (HasGroups(cfg.MetricConditions)) {
    if (Error err = ParseGroups(*cfg.MetricConditions, cfg.NewMetricParserCollection(settings), r.consumers)) {
      return err;
    }
    return std::shared_ptr<const FilterMetricProcessor>(*made);
  }
  const auto& m = cfg.Metrics;
  if (m.ResourceConditions || m.MetricConditions || m.DataPointConditions) {
    if (Error err = BuildList(m.ResourceConditions, cfg.resourceFunctions, cfg, settings,
                              fk::NewBoolExprForResourceWithOptions, r.skipResourceExpr)) {
      return err;
    }
    if (Error err = BuildList(m.MetricConditions, cfg.metricFunctions, cfg, settings,
                              fk::NewBoolExprForMetricWithOptions, r.skipMetricExpr)) {
      return err;
    }
    if (Error err = BuildList(m.DataPointConditions, cfg.dataPointFunctions, cfg, settings,
                              fk::NewBoolExprForDataPointWithOptions, r.skipDataPointExpr)) {
      return err;
    }
    return std::shared_ptr<const FilterMetricProcessor>(*made);
  }
  // This form yields two expressions: one tests the resource attributes and the other the metric,
  // and the walk applies each at its own level.
  auto res = NewSkipResExpr(m.Include, m.Exclude);
  if (!res.ok()) return res.error();
  r.skipResourceExpr = std::move(res).value();
  auto skip = filter::filtermetric::NewSkipExpr(m.Include, m.Exclude);
  if (!skip.ok()) return skip.error();
  r.skipMetricExpr = std::move(skip).value();
  LogMetricFilter(r.logger, m.Include, m.Exclude);
  return std::shared_ptr<const FilterMetricProcessor>(*made);
}

Result<pmetric::Metrics> FilterMetricProcessor::ProcessMetrics(const Context& ctx, const pmetric::Metrics& md) const {
  return Process(*this, ctx, md);
}

// Works as for traces: in list order, on one shared batch, without stopping at an error.
std::vector<Error> FilterMetricProcessor::ProcessConditions(const Context& ctx, const pmetric::Metrics& md) const {
  std::vector<Error> errs;
  for (const auto& c : consumers) errs.push_back(c.ConsumeMetrics(ctx, md));
  return errs;
}

Error FilterMetricProcessor::ProcessSkipExpression(const Context& ctx, const pmetric::Metrics& md) const {
  // The walk takes its expressions from the outermost context inwards: resource, an unused place,
  // metric, data point.
  const condition::MetricsConsumer walk(skipResourceExpr, nullptr, skipMetricExpr, skipDataPointExpr);
  return WalkError(walk.ConsumeMetrics(ctx, md));
}

// LogConditions groups come first, then the lists under Logs, then include and exclude.
Result<std::shared_ptr<const FilterLogProcessor>> FilterLogProcessor::New(const Config& cfg,
                                                                          const processor::Settings& settings) {
  auto made = NewRecord<FilterLogProcessor>(settings, pipeline::SignalLogs);
  if (!made.ok()) return made.error();
  auto& r = **made;
  if (HasGroups(cfg.LogConditions)) {
    if (Error err = ParseGroups(*cfg.LogConditions, cfg.NewLogParserCollection(settings), r.consumers)) return err;
    return std::shared_ptr<const FilterLogProcessor>(*made);
  }
  const auto& l = cfg.Logs;
  if (l.ResourceConditions || l.LogConditions) {
    if (Error err = BuildList(l.ResourceConditions, cfg.resourceFunctions, cfg, settings,
                              fk::NewBoolExprForResourceWithOptions, r.skipResourceExpr)) {
      return err;
    }
    if (Error err = BuildList(l.LogConditions, cfg.logFunctions, cfg, settings, fk::NewBoolExprForLogWithOptions,
                              r.skipLogRecordExpr)) {
      return err;
    }
    return std::shared_ptr<const FilterLogProcessor>(*made);
  }
  fc::MatchConfig mc;
  // A side that is given but empty is left unset, so it counts as not configured and does not
  // reach the matcher as a side with no criteria. The same holds for exclude below.
  if (l.Include && !l.Include->IsEmpty()) mc.Include = l.Include->MatchProperties();
  if (l.Exclude && !l.Exclude->IsEmpty()) mc.Exclude = l.Exclude->MatchProperties();
  auto skip = filter::filterlog::NewSkipExpr(mc);
  if (!skip.ok()) return Wrap(skip.error(), "failed to build skip matcher");
  r.skipLogRecordExpr = std::move(skip).value();
  return std::shared_ptr<const FilterLogProcessor>(*made);
}

Result<plog::Logs> FilterLogProcessor::ProcessLogs(const Context& ctx, const plog::Logs& ld) const {
  return Process(*this, ctx, ld);
}

std::vector<Error> FilterLogProcessor::ProcessConditions(const Context& ctx, const plog::Logs& ld) const {
  std::vector<Error> errs;
  for (const auto& c : consumers) errs.push_back(c.ConsumeLogs(ctx, ld));
  return errs;
}

Error FilterLogProcessor::ProcessSkipExpression(const Context& ctx, const plog::Logs& ld) const {
  const condition::LogsConsumer walk(skipResourceExpr, nullptr, skipLogRecordExpr);
  return WalkError(walk.ConsumeLogs(ctx, ld));
}

// Profiles have only two forms, groups and lists. With no include and exclude form to fall back
// on, the lists need no presence test: BuildList leaves null for those not given.
Result<std::shared_ptr<const FilterProfileProcessor>> FilterProfileProcessor::New(
    const Config& cfg, const processor::Settings& settings) {
  auto made = NewRecord<FilterProfileProcessor>(settings, pipeline::SignalProfiles);
  if (!made.ok()) return made.error();
  auto& r = **made;
  if (HasGroups(cfg.ProfileConditions)) {
    if (Error err = ParseGroups(*cfg.ProfileConditions, cfg.NewProfileParserCollection(settings), r.consumers)) {
      return err;
    }
    return std::shared_ptr<const FilterProfileProcessor>(*made);
  }
  const auto& p = cfg.Profiles;
  if (Error err = BuildList(p.ResourceConditions, cfg.resourceFunctions, cfg, settings,
                            fk::NewBoolExprForResourceWithOptions, r.skipResourceExpr)) {
    return err;
  }
  if (Error err = BuildList(p.ProfileConditions, cfg.profileFunctions, cfg, settings,
                            fk::NewBoolExprForProfileWithOptions, r.skipProfileExpr)) {
    return err;
  }
  return std::shared_ptr<const FilterProfileProcessor>(*made);
}

Result<pprofile::Profiles> FilterProfileProcessor::ProcessProfiles(const Context& ctx,
                                                                   const pprofile::Profiles& pd) const {
  return Process(*this, ctx, pd);
}

std::vector<Error> FilterProfileProcessor::ProcessConditions(const Context& ctx, const pprofile::Profiles& pd) const {
  std::vector<Error> errs;
  for (const auto& c : consumers) errs.push_back(c.ConsumeProfiles(ctx, pd));
  return errs;
}

// As with the other signals, an emptied batch comes back as success here and is recognised in
// Finish.
Error FilterProfileProcessor::ProcessSkipExpression(const Context& ctx, const pprofile::Profiles& pd) const {
  const condition::ProfilesConsumer walk(skipResourceExpr, nullptr, skipProfileExpr);
  return WalkError(walk.ConsumeProfiles(ctx, pd));
}

// A null pointer in a successful result means that this side sets no resource condition; callers
// must test the pointer as well as ok().
Result<ResourceExprPtr> NewResExpr(const std::optional<fc::MetricMatchProperties>& properties) {
  if (!properties || properties->ResourceAttributes.empty()) return ResourceExprPtr();
  filter::filterset::Config config{.MatchType = properties->MatchType, .RegexpConfig = properties->RegexpConfig};
  auto matcher = filter::filtermatcher::NewAttributesMatcher(config, properties->ResourceAttributes);
  if (!matcher.ok()) return matcher.error();
  return ResourceExprPtr(std::make_shared<const ResExpr>(std::move(matcher).value()));
}

// The result is true for a resource to drop: one the include side does not match, or one the
// exclude side does. With include env=prod and exclude region=eu, a resource with prod and us
// gives not true or false, so it stays; one with dev gives not false, so it is dropped.
Result<ResourceExprPtr> NewSkipResExpr(const std::optional<fc::MetricMatchProperties>& include,
                                       const std::optional<fc::MetricMatchProperties>& exclude) {
  // The gate is read while the processor is built, so a change to it does not affect processors
  // that already exist.
  if (filter::filtermetric::UseKTLBridgeFeatureGate().IsEnabled()) {
    // Only the sides that have resource attributes go to the bridge: a side without them has no
    // resource condition (and may carry a match type, "expr", that the bridge does not know).
    auto side = [](const std::optional<fc::MetricMatchProperties>& p) -> std::optional<fc::MatchProperties> {
      if (!p || p->ResourceAttributes.empty()) return std::nullopt;
      fc::MatchProperties mp;
      mp.Config.MatchType = p->MatchType;
      mp.Config.RegexpConfig = p->RegexpConfig;
      mp.Resources = p->ResourceAttributes;
      return mp;
    };
    fc::MatchConfig mc{.Include = side(include), .Exclude = side(exclude)};
    // With no resource attributes on either side there is no resource condition, and null says so.
    if (!mc.Include && !mc.Exclude) return ResourceExprPtr();
    return fk::NewResourceSkipExprBridge(mc);
  }
  std::vector<ResourceExprPtr> members;
  auto in = NewResExpr(include);
  if (!in.ok()) return in.error();
  // The include matcher is true for resources to keep, so it is negated to fit a skip expression.
  // The exclude matcher below already has the right sense and is added as it is.
  if (*in) members.push_back(filter::expr::Not(std::move(in).value()));
  auto ex = NewResExpr(exclude);
  if (!ex.ok()) return ex.error();
  if (*ex) members.push_back(std::move(ex).value());
  return filter::expr::Or(std::move(members));
}

}  // namespace kes::filterprocessor
