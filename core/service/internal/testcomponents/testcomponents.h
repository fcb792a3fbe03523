// Example components for tests of the pipeline graph, the service and the command: a receiver, a
// processor, an exporter and a connector of every signal (and every connector pair). Test code
// only; nothing registers them in the collector.
//
// - "examplereceiver": keeps its next consumer; tests push data through NextConsumer().
// - "exampleprocessor": forwards every batch; reports MutatesData as its key `mutates_data` says.
// - "exampleexporter": keeps a copy of every batch it is given.
// - "exampleconnector": same signal on both sides: forwards every batch; across signals: emits
//   one new empty batch of the output signal per batch. With its key `routes` (pipeline IDs) it
//   sends only to those pipelines, through the router's Consumer(routes).
// Every instance records whether it was started and shut down.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/component/component.h"
#include "core/connector/connector.h"
#include "core/connector/xconnector.h"
#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"
#include "core/exporter/exporter.h"
#include "core/exporter/xexporter.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "core/pipeline/pipeline.h"
#include "core/processor/processor.h"
#include "core/processor/xprocessor.h"
#include "core/receiver/receiver.h"
#include "core/receiver/xreceiver.h"

namespace kes::service::testcomponents {

struct ExampleReceiverConfig {
  template <class V>
  void Visit(V&) {}
};

struct ExampleProcessorConfig {
  bool MutatesData = false;
  template <class V>
  void Visit(V& v) {
    v("mutates_data", MutatesData);
  }
};

struct ExampleExporterConfig {
  template <class V>
  void Visit(V&) {}
};

struct ExampleConnectorConfig {
  std::vector<pipeline::ID> Routes;
  template <class V>
  void Visit(V& v) {
    v("routes", Routes);
  }
};

// Whether an instance was started and shut down.
class Lifecycle {
 public:
  bool Started() const { return started_.load(); }
  bool Stopped() const { return stopped_.load(); }

 protected:
  void MarkStarted() { started_.store(true); }
  void MarkStopped() { stopped_.store(true); }

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
};

// The next consumer of an instance: the one of its signal is set.
struct Next {
  std::shared_ptr<consumer::Traces> traces;
  std::shared_ptr<consumer::Metrics> metrics;
  std::shared_ptr<consumer::Logs> logs;
  std::shared_ptr<xconsumer::Profiles> profiles;
};

template <class Base, class C>
class ExampleReceiver final : public Base, public Lifecycle {
 public:
  explicit ExampleReceiver(std::shared_ptr<C> next) : next_(std::move(next)) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override {
    MarkStarted();
    return Error();
  }
  Error Shutdown(const Context&) override {
    MarkStopped();
    return Error();
  }
  // What the receiver hands its data to.
  const std::shared_ptr<C>& NextConsumer() const { return next_; }

 private:
  std::shared_ptr<C> next_;
};

using ExampleTracesReceiver = ExampleReceiver<receiver::Traces, consumer::Traces>;
using ExampleMetricsReceiver = ExampleReceiver<receiver::Metrics, consumer::Metrics>;
using ExampleLogsReceiver = ExampleReceiver<receiver::Logs, consumer::Logs>;
using ExampleProfilesReceiver = ExampleReceiver<xreceiver::Profiles, xconsumer::Profiles>;

// A pass-through processor; one instance per signal is created, holding the next consumer of
// that signal.
class ExampleProcessor final : public processor::Traces,
                               public processor::Metrics,
                               public processor::Logs,
                               public xprocessor::Profiles,
                               public Lifecycle {
 public:
  ExampleProcessor(Next next, bool mutates) : next_(std::move(next)), mutates_(mutates) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override;
  Error Shutdown(const Context&) override;
  consumer::Capabilities Capabilities() const override { return {mutates_}; }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override;
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override;
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override;
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override;

 private:
  Next next_;
  bool mutates_;
};

// An exporter of every signal; one instance per signal is created.
class ExampleExporter final : public exporter::Traces,
                              public exporter::Metrics,
                              public exporter::Logs,
                              public xexporter::Profiles,
                              public Lifecycle {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override;
  Error Shutdown(const Context&) override;
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override;
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override;
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override;
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override;

  // Copies of what was consumed, in order.
  std::vector<ptrace::Traces> Traces() const;
  std::vector<pmetric::Metrics> Metrics() const;
  std::vector<plog::Logs> Logs() const;
  std::vector<pprofile::Profiles> Profiles() const;

 private:
  mutable std::mutex mu_;
  std::vector<ptrace::Traces> traces_;
  std::vector<pmetric::Metrics> metrics_;
  std::vector<plog::Logs> logs_;
  std::vector<pprofile::Profiles> profiles_;
};

// A connector of one signal pair; one instance per pair is created, holding the next consumer of
// its output signal (the router, or the router's consumer of the configured routes).
class ExampleConnector final : public connector::Traces,
                               public connector::Metrics,
                               public connector::Logs,
                               public xconnector::Profiles,
                               public Lifecycle {
 public:
  explicit ExampleConnector(Next next) : next_(std::move(next)) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override;
  Error Shutdown(const Context&) override;
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return Emit(ctx, td); }
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override { return Emit(ctx, md); }
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override { return Emit(ctx, ld); }
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override { return Emit(ctx, pd); }

 private:
  // The data itself into the same signal, a new empty batch into another.
  template <class Data>
  Error Emit(const Context& ctx, const Data& d) {
    if (next_.traces) {
      if constexpr (std::is_same_v<Data, ptrace::Traces>) return next_.traces->ConsumeTraces(ctx, d);
      else return next_.traces->ConsumeTraces(ctx, ptrace::NewTraces());
    }
    if (next_.metrics) {
      if constexpr (std::is_same_v<Data, pmetric::Metrics>) return next_.metrics->ConsumeMetrics(ctx, d);
      else return next_.metrics->ConsumeMetrics(ctx, pmetric::NewMetrics());
    }
    if (next_.logs) {
      if constexpr (std::is_same_v<Data, plog::Logs>) return next_.logs->ConsumeLogs(ctx, d);
      else return next_.logs->ConsumeLogs(ctx, plog::NewLogs());
    }
    if constexpr (std::is_same_v<Data, pprofile::Profiles>) return next_.profiles->ConsumeProfiles(ctx, d);
    else return next_.profiles->ConsumeProfiles(ctx, pprofile::NewProfiles());
  }

  Next next_;
};

std::shared_ptr<xreceiver::Factory> NewExampleReceiverFactory();
std::shared_ptr<xprocessor::Factory> NewExampleProcessorFactory();
std::shared_ptr<xexporter::Factory> NewExampleExporterFactory();
std::shared_ptr<xconnector::Factory> NewExampleConnectorFactory();

}  // namespace kes::service::testcomponents
