// Capability consumers: make the head of a pipeline report capabilities other than those of the
// consumer it wraps (the pipeline mutates data when its fan-out or any of its processors does).
// Every batch is forwarded unchanged. Stateless; safe for concurrent calls.
#pragma once

#include <memory>

#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"

namespace kes::service::capabilityconsumer {

// next itself when it already reports cap; otherwise a wrapper that reports cap.
std::shared_ptr<consumer::Traces> NewTraces(std::shared_ptr<consumer::Traces> next, consumer::Capabilities cap);
std::shared_ptr<consumer::Metrics> NewMetrics(std::shared_ptr<consumer::Metrics> next, consumer::Capabilities cap);
std::shared_ptr<consumer::Logs> NewLogs(std::shared_ptr<consumer::Logs> next, consumer::Capabilities cap);
std::shared_ptr<xconsumer::Profiles> NewProfiles(std::shared_ptr<xconsumer::Profiles> next, consumer::Capabilities cap);

}  // namespace kes::service::capabilityconsumer
