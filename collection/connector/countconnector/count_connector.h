// The count connector: ends a traces, metrics, logs or profiles pipeline and feeds a metrics
// pipeline with delta sums counting the items of each batch (spans, span events, metrics, data
// points, log records, profiles), optionally only those that satisfy KTL conditions and split by
// attribute values looked up on the item, then its scope, then its resource.
//
// Per input resource that had something counted, the output holds one resource (a copy of the
// input resource's attributes) with one scope named after this package, and per metric one
// monotonic delta sum with a data point per attribute set. The points carry the earliest and
// latest item time seen under the resource (the current time when none was seen, and always for
// metric counts).
//
// Condition evaluation errors, metrics of no kind and profile attributes that do not resolve are
// joined into one permanent error for the whole batch: nothing is sent downstream for it.
// Otherwise the next consumer's answer is returned.
//
// Nothing is kept between calls and nothing is changed in the input: each call builds its own
// counters and output, the parsed definitions are read-only, so calls may run on any threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collection/connector/countconnector/definitions.h"
#include "core/base/clock.h"
#include "core/component/telemetry.h"
#include "core/connector/connector.h"
#include "core/connector/xconnector.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::countconnector {

class CountBase {
 public:
  CountBase(std::shared_ptr<consumer::Metrics> next, Definitions defs, std::shared_ptr<const Clock> clock)
      : next_(std::move(next)), defs_(std::move(defs)), clock_(std::move(clock)) {}

 protected:
  // fn(resource, out, errs) per input resource, in order; then the counts go downstream, or the
  // errors come back as one permanent error.
  template <class Resources, class Fn>
  Error CountResources(const Context& ctx, const Resources& resources, Fn&& fn) const {
    const pmetric::Metrics out = pmetric::NewMetrics();
    out.ResourceMetrics().EnsureCapacity(resources.Len());
    std::vector<Error> errs;
    for (int64_t r = 0; r < resources.Len(); ++r) fn(resources.At(r), out, errs);
    return Finish(ctx, out, errs);
  }
  Error Finish(const Context& ctx, const pmetric::Metrics& out, std::vector<Error>& errs) const;
  uint64_t Now() const;

  const std::shared_ptr<consumer::Metrics> next_;
  const Definitions defs_;
  const std::shared_ptr<const Clock> clock_;
};

template <class Base>
class CountConnector : public Base, protected CountBase {
 public:
  CountConnector(std::shared_ptr<consumer::Metrics> next, Definitions defs, std::shared_ptr<const Clock> clock)
      : CountBase(std::move(next), std::move(defs), std::move(clock)) {}
  consumer::Capabilities Capabilities() const final { return consumer::Capabilities{.MutatesData = false}; }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) final { return Error(); }
  Error Shutdown(const Context&) final { return Error(); }
};

class TracesCount final : public CountConnector<connector::Traces> {
 public:
  using CountConnector::CountConnector;
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override;
};

class MetricsCount final : public CountConnector<connector::Metrics> {
 public:
  using CountConnector::CountConnector;
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override;
};

class LogsCount final : public CountConnector<connector::Logs> {
 public:
  using CountConnector::CountConnector;
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override;
};

class ProfilesCount final : public CountConnector<xconnector::Profiles> {
 public:
  using CountConnector::CountConnector;
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override;
};

}  // namespace kes::countconnector
