// A consumer of every signal that accepts everything and changes nothing.
#pragma once

#include <memory>

#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"

namespace kes::consumertest {

class Nop final : public consumer::Traces,
                  public consumer::Metrics,
                  public consumer::Logs,
                  public xconsumer::Profiles {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces&) override { return Error(); }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics&) override { return Error(); }
  Error ConsumeLogs(const Context&, const plog::Logs&) override { return Error(); }
  Error ConsumeProfiles(const Context&, const pprofile::Profiles&) override { return Error(); }
};

// The one shared no-op consumer.
std::shared_ptr<Nop> NewNop();

}  // namespace kes::consumertest
