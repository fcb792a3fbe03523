// The factory of the OTLP receiver, component type "otlp": traces, metrics and logs (stable) and
// profiles (alpha), all served by one instance per configured receiver.
#pragma once

#include <memory>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/receiver/xreceiver.h"

namespace kes::otlpreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();

// gRPC on "localhost:4317" (read buffer 512 KiB) and HTTP on "localhost:4318" (no header, write or
// idle timeouts), both prepared but switched on only when written in the configuration, and the
// default paths "/v1/traces", "/v1/metrics" and "/v1/logs".
component::ConfigPtr CreateDefaultConfig();

// Each returns the shared component of the configuration's instance (built by the first call for
// that configuration object) after attaching next as the consumer of its signal.
Result<std::shared_ptr<receiver::Traces>> CreateTraces(const Context& ctx, const receiver::Settings& set,
                                                       const component::ConfigPtr& cfg,
                                                       std::shared_ptr<consumer::Traces> next);
Result<std::shared_ptr<receiver::Metrics>> CreateMetrics(const Context& ctx, const receiver::Settings& set,
                                                         const component::ConfigPtr& cfg,
                                                         std::shared_ptr<consumer::Metrics> next);
Result<std::shared_ptr<receiver::Logs>> CreateLogs(const Context& ctx, const receiver::Settings& set,
                                                  const component::ConfigPtr& cfg, std::shared_ptr<consumer::Logs> next);
Result<std::shared_ptr<xreceiver::Profiles>> CreateProfiles(const Context& ctx, const receiver::Settings& set,
                                                            const component::ConfigPtr& cfg,
                                                            std::shared_ptr<xconsumer::Profiles> next);

}  // namespace kes::otlpreceiver
