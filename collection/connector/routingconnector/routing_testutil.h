// Test-only helpers of the routing connector's tests: configurations from YAML, a recording sink
// per signal and an observed logger.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/connector/routingconnector/config.h"
#include "collection/connector/routingconnector/factory.h"
#include "collection/connector/routingconnector/internal/movers/movers_testutil.h"
#include "core/base/fatal.h"
#include "core/confmap/confmap.h"
#include "core/connector/connector.h"
#include "core/consumer/signal.h"
#include "core/log/observer.h"

namespace kes::routingconnector::testutil {

// "logs/a" as a pipeline ID.
inline pipeline::ID PipelineID(std::string_view text) {
  pipeline::ID id;
  // A malformed ID is a mistake in the test itself, so it ends the run and is not returned to the
  // caller.
  if (Error err = id.UnmarshalText(text)) Fatal(err.Message());
  return id;
}

// Parses and unmarshals but does not validate; a caller that wants the configuration checked calls
// Validate on the result.
inline Result<Config> Decode(std::string_view yaml) {
  // Unmarshalling over the factory's defaults lets keys missing from the YAML keep their default
  // values.
  Config cfg = confmap::ConfigAs<Config>(*NewFactory()->CreateDefaultConfig());
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  if (Error err = confmap::Conf::NewFromStringMap(*v).Unmarshal(cfg)) return err;
  return cfg;
}

// Records every batch it is given in the movers' text form, and the contexts; answers with err.
template <class Data>
class Sink final : public consumer::Traces, public consumer::Metrics, public consumer::Logs {
 public:
  explicit Sink(bool mutates = false) : mutates_(mutates) {}
  consumer::Capabilities Capabilities() const override { return {.MutatesData = mutates_}; }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return Keep(ctx, td); }
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override { return Keep(ctx, md); }
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override { return Keep(ctx, ld); }

  // Returns a copy taken under the lock, so a caller can go through it while other threads are
  // still delivering.
  std::vector<std::string> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::vector<Data> Batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  // The answer to every Consume call; a default Error means success. It is read outside the lock,
  // so set it before concurrent deliveries start.
  Error err;

 private:
  template <class D>
  Error Keep(const Context&, const D& d) {
    // The sink accepts all three signals but records only batches of type Data; others are dropped
    // and still answered with err.
    if constexpr (std::is_same_v<D, Data>) {
      std::lock_guard lk(mu_);
      got_.push_back(movers::testutil::Show(d));
      batches_.push_back(d);
    }
    return err;
  }
  const bool mutates_;
  // Guards got_ and batches_, which grow together, so equal indexes refer to the same batch.
  std::mutex mu_;
  std::vector<std::string> got_;
  std::vector<Data> batches_;
};

// Connector settings whose logger writes into an in-memory observer, captured from debug level up.
struct Observed {
  Observed() {
    auto [core, logs] = log::NewObserver(log::Level::kDebug);
    observed = logs;
    settings.Logger = log::Logger(core);
    settings.ID = component::MustNewID("routing");
  }
  // Picks entries of exactly the given level, not of that level and above, in the order the
  // observer holds them.
  std::vector<std::string> Messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : observed->All()) {
      if (e.entry.level == level) out.push_back(e.entry.message);
    }
    return out;
  }
  connector::Settings settings;
  std::shared_ptr<log::ObservedLogs> observed;
};

}  // namespace kes::routingconnector::testutil
