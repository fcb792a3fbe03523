// The per-signal operations the node builds share: one traits type per signal, and the dispatch
// from a runtime signal to its traits.
#pragma once

#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/connector/router.h"
#include "core/internal/fanoutconsumer/fanoutconsumer.h"
#include "core/service/internal/capabilityconsumer/capabilityconsumer.h"
#include "core/service/internal/graph/internal.h"
#include "core/service/internal/obsconsumer/obsconsumer.h"
#include "core/service/internal/refconsumer/refconsumer.h"

namespace kes::service::graph::signals {

// Turns a signal known only at run time into a type, so that a build step can be written once as a
// generic callback and still call typed functions. The four traits structs have no state and offer
// the same static names with the same shapes; each forwards to the functions of its own signal.
// Dispatch compares the signal and passes an empty traits object, whose type the callback reads
// with decltype. Because the callback is compiled against all four structs, an operation used in
// one must be present in each of them, with matching parameters.
struct TracesT {
  using Consumer = consumer::Traces;
  // Gives the run-time value back from the type, for callbacks that hold only T.
  static constexpr pipeline::Signal kSignal = pipeline::SignalTraces;
  // Picks this signal's pointer out of the holder. The result shares ownership with it, so a
  // wrapper built on top keeps the consumer alive by itself.
  static std::shared_ptr<Consumer> From(const AnyConsumer& c) { return c.Traces(); }
  static std::shared_ptr<Consumer> FanOut(std::vector<std::shared_ptr<Consumer>> cs) {
    return fanoutconsumer::NewTraces(std::move(cs));
  }
  // The counters and the logger come in through s. With opts left out, as in the node builds, an
  // empty list is passed.
  static std::shared_ptr<Consumer> Obs(std::shared_ptr<Consumer> c, obsconsumer::Settings s,
                                       const std::vector<obsconsumer::Option>& opts = {}) {
    return obsconsumer::NewTraces(std::move(c), std::move(s), opts);
  }
  static std::shared_ptr<Consumer> Ref(std::shared_ptr<Consumer> c) { return refconsumer::NewTraces(std::move(c)); }
  static std::shared_ptr<Consumer> Cap(std::shared_ptr<Consumer> c, consumer::Capabilities cap) {
    return capabilityconsumer::NewTraces(std::move(c), cap);
  }
  // The map's key tells the router which pipeline each consumer belongs to, unlike FanOut, which
  // gets a plain list without IDs.
  static std::shared_ptr<Consumer> Router(const std::map<pipeline::ID, std::shared_ptr<Consumer>>& m) {
    return connector::NewTracesRouter(m);
  }
  // The return type is deduced from the builder. Callers test ok() on it before taking the value,
  // and next is handed over for good.
  static auto CreateReceiver(const builders::ReceiverBuilder& b, const Context& ctx, const receiver::Settings& s,
                             std::shared_ptr<Consumer> next) {
    return b.CreateTraces(ctx, s, std::move(next));
  }
  static auto CreateProcessor(const builders::ProcessorBuilder& b, const Context& ctx, const processor::Settings& s,
                              std::shared_ptr<Consumer> next) {
    return b.CreateTraces(ctx, s, std::move(next));
  }
  // No next parameter, because an exporter passes nothing on within the graph.
  static auto CreateExporter(const builders::ExporterBuilder& b, const Context& ctx, const exporter::Settings& s) {
    return b.CreateTraces(ctx, s);
  }
};

// Same shape as TracesT, bound to metrics. Keep the signatures in step, since a callback that
// compiles for one struct must compile for this one too.
struct MetricsT {
  using Consumer = consumer::Metrics;
  static constexpr pipeline::Signal kSignal = pipeline::SignalMetrics;
  static std::shared_ptr<Consumer> From(const AnyConsumer& c) { return c.Metrics(); }
  static std::shared_ptr<Consumer> FanOut(std::vector<std::shared_ptr<Consumer>> cs) {
    return fanoutconsumer::NewMetrics(std::move(cs));
  }
  static std::shared_ptr<Consumer> Obs(std::shared_ptr<Consumer> c, obsconsumer::Settings s,
                                       const std::vector<obsconsumer::Option>& opts = {}) {
    return obsconsumer::NewMetrics(std::move(c), std::move(s), opts);
  }
  static std::shared_ptr<Consumer> Ref(std::shared_ptr<Consumer> c) { return refconsumer::NewMetrics(std::move(c)); }
  static std::shared_ptr<Consumer> Cap(std::shared_ptr<Consumer> c, consumer::Capabilities cap) {
    return capabilityconsumer::NewMetrics(std::move(c), cap);
  }
  static std::shared_ptr<Consumer> Router(const std::map<pipeline::ID, std::shared_ptr<Consumer>>& m) {
    return connector::NewMetricsRouter(m);
  }
  // The builder types share the method name CreateMetrics; the type of b decides whether a
  // receiver, processor or exporter is made.
  static auto CreateReceiver(const builders::ReceiverBuilder& b, const Context& ctx, const receiver::Settings& s,
                             std::shared_ptr<Consumer> next) {
    return b.CreateMetrics(ctx, s, std::move(next));
  }
  static auto CreateProcessor(const builders::ProcessorBuilder& b, const Context& ctx, const processor::Settings& s,
                              std::shared_ptr<Consumer> next) {
    return b.CreateMetrics(ctx, s, std::move(next));
  }
  static auto CreateExporter(const builders::ExporterBuilder& b, const Context& ctx, const exporter::Settings& s) {
    return b.CreateMetrics(ctx, s);
  }
};

// Same shape again, bound to logs.
struct LogsT {
  using Consumer = consumer::Logs;
  static constexpr pipeline::Signal kSignal = pipeline::SignalLogs;
  static std::shared_ptr<Consumer> From(const AnyConsumer& c) { return c.Logs(); }
  static std::shared_ptr<Consumer> FanOut(std::vector<std::shared_ptr<Consumer>> cs) {
    return fanoutconsumer::NewLogs(std::move(cs));
  }
  // The wrapper has the same interface as the consumer it takes, which is what lets Obs and Ref be
  // nested, as in Ref(Obs(c)).
  static std::shared_ptr<Consumer> Obs(std::shared_ptr<Consumer> c, obsconsumer::Settings s,
                                       const std::vector<obsconsumer::Option>& opts = {}) {
    return obsconsumer::NewLogs(std::move(c), std::move(s), opts);
  }
  static std::shared_ptr<Consumer> Ref(std::shared_ptr<Consumer> c) { return refconsumer::NewLogs(std::move(c)); }
  static std::shared_ptr<Consumer> Cap(std::shared_ptr<Consumer> c, consumer::Capabilities cap) {
    return capabilityconsumer::NewLogs(std::move(c), cap);
  }
  static std::shared_ptr<Consumer> Router(const std::map<pipeline::ID, std::shared_ptr<Consumer>>& m) {
    return connector::NewLogsRouter(m);
  }
  static auto CreateReceiver(const builders::ReceiverBuilder& b, const Context& ctx, const receiver::Settings& s,
                             std::shared_ptr<Consumer> next) {
    return b.CreateLogs(ctx, s, std::move(next));
  }
  static auto CreateProcessor(const builders::ProcessorBuilder& b, const Context& ctx, const processor::Settings& s,
                              std::shared_ptr<Consumer> next) {
    return b.CreateLogs(ctx, s, std::move(next));
  }
  static auto CreateExporter(const builders::ExporterBuilder& b, const Context& ctx, const exporter::Settings& s) {
    return b.CreateLogs(ctx, s);
  }
};

// The profiles types live in other namespaces: the consumer comes from xconsumer and the router
// from xconnector. The Consumer alias and the common method names hide that from the callbacks.
struct ProfilesT {
  using Consumer = xconsumer::Profiles;
  static constexpr pipeline::Signal kSignal = pipeline::SignalProfiles;
  static std::shared_ptr<Consumer> From(const AnyConsumer& c) { return c.Profiles(); }
  static std::shared_ptr<Consumer> FanOut(std::vector<std::shared_ptr<Consumer>> cs) {
    return fanoutconsumer::NewProfiles(std::move(cs));
  }
  static std::shared_ptr<Consumer> Obs(std::shared_ptr<Consumer> c, obsconsumer::Settings s,
                                       const std::vector<obsconsumer::Option>& opts = {}) {
    return obsconsumer::NewProfiles(std::move(c), std::move(s), opts);
  }
  static std::shared_ptr<Consumer> Ref(std::shared_ptr<Consumer> c) { return refconsumer::NewProfiles(std::move(c)); }
  static std::shared_ptr<Consumer> Cap(std::shared_ptr<Consumer> c, consumer::Capabilities cap) {
    return capabilityconsumer::NewProfiles(std::move(c), cap);
  }
  // The one forwarder here that calls into xconnector; the other three structs use connector.
  static std::shared_ptr<Consumer> Router(const std::map<pipeline::ID, std::shared_ptr<Consumer>>& m) {
    return xconnector::NewProfilesRouter(m);
  }
  static auto CreateReceiver(const builders::ReceiverBuilder& b, const Context& ctx, const receiver::Settings& s,
                             std::shared_ptr<Consumer> next) {
    return b.CreateProfiles(ctx, s, std::move(next));
  }
  static auto CreateProcessor(const builders::ProcessorBuilder& b, const Context& ctx, const processor::Settings& s,
                              std::shared_ptr<Consumer> next) {
    return b.CreateProfiles(ctx, s, std::move(next));
  }
  static auto CreateExporter(const builders::ExporterBuilder& b, const Context& ctx, const exporter::Settings& s) {
    return b.CreateProfiles(ctx, s);
  }
};

// Calls f with the traits of the signal and returns true; false for a signal outside the four.
template <class F>
bool Dispatch(pipeline::Signal s, F&& f) {
  // A chain of comparisons is needed because each branch passes a different type. At most one
  // branch runs, and f has finished when Dispatch returns, so f may capture the caller's locals by
  // reference. Whatever f returns is dropped; results have to go out through its captures.
  if (s == pipeline::SignalTraces) {
    f(TracesT{});
  } else if (s == pipeline::SignalMetrics) {
    f(MetricsT{});
  } else if (s == pipeline::SignalLogs) {
    f(LogsT{});
  } else if (s == pipeline::SignalProfiles) {
    f(ProfilesT{});
  } else {
    // f has not been called here, so anything it was meant to fill is untouched. Callers must test
    // the result before they rely on those values; the node builds turn false into an error that
    // names the signal.
    return false;
  }
  return true;
}

}  // namespace kes::service::graph::signals
