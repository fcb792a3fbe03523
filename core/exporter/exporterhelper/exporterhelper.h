// The exporter helper: turns one push function per signal into a complete exporter. Each batch
// the pipeline hands over is wrapped into a request and sent through the sender chain
//
//   sending queue (optional, with optional batching) -> observation -> retry -> timeout -> push
//
// so that every exporter gets the same queueing, retries, timeouts and telemetry. The options
// below configure that chain; exporters name everything they need from here and never reach
// into the engine under internal/.
#pragma once

#include <memory>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/config/configoptional/optional.h"
#include "core/consumer/consumer.h"
#include "core/exporter/exporter.h"
#include "core/exporter/exporterhelper/internal/base_exporter.h"
#include "core/exporter/exporterhelper/internal/queuebatch/config.h"
#include "core/exporter/exporterhelper/internal/queuebatch/queue_batch.h"
#include "core/exporter/exporterhelper/internal/request/request.h"
#include "core/exporter/exporterhelper/internal/retry_sender.h"
#include "core/exporter/exporterhelper/internal/timeout_sender.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::exporterhelper {

// An option of the exporter being built; options apply in order and the first error ends
// construction.
using Option = internal::Option;

// The timeout of each export attempt (key `timeout`); 0 leaves the timeout out.
using TimeoutConfig = internal::TimeoutConfig;
// 5s.
using internal::NewDefaultTimeoutConfig;

// The `sending_queue` section and what a request type brings to the queue (reference counter,
// persistent-queue encoding, partitioner, context merge).
using QueueBatchConfig = queuebatch::Config;
using QueueBatchSettings = queuebatch::Settings;
// wait_for_result false, sizer "requests", queue_size 1000, no storage, 10 consumers, batch off.
using internal::NewDefaultQueueConfig;

// The exporter's own start and shutdown; the shutdown function runs after the queue has stopped.
using internal::WithShutdown;
using internal::WithStart;
// The timeout of each attempt.
using internal::WithTimeout;
// Retries failed exports when enabled; otherwise adds a hint to the failure log lines.
using internal::WithRetry;
// What the exporter's consumer reports; batching in the queue always reports MutatesData.
using internal::WithCapabilities;
// Extra attributes of the sent and failed item counters.
using internal::WithAttrs;
// The sending queue with explicit request settings.
using internal::WithQueueBatch;

// Stores the request settings for a later WithQueue; never fails.
Option WithQueueBatchSettings(QueueBatchSettings set);
// The sending queue with the request settings stored before it. Fails with "WithQueue option is not
// available for the new request exporters, use WithQueueBatch instead" when none with an encoding
// were stored; the signal constructors below store them ahead of the caller's options.
Option WithQueue(configoptional::Optional<QueueBatchConfig> cfg);

// "sending queue is full": the queue refused a request.
const Error& ErrQueueIsFull();

// The units of queue and batch sizes.
inline constexpr request::SizerType RequestSizerTypeRequests = request::SizerTypeRequests;
inline constexpr request::SizerType RequestSizerTypeItems = request::SizerTypeItems;
inline constexpr request::SizerType RequestSizerTypeBytes = request::SizerTypeBytes;

// A failure after which the destination asked for a pause: the retry sender waits at least delay.
// Text "Throttle (<delay>), error: <cause>"; it unwraps to the cause.
using internal::NewThrottleRetry;

// The request settings that each signal constructor stores: the signal's reference counter and
// persistent-queue encoding, no partitioner, no context merge.
QueueBatchSettings NewTracesQueueBatchSettings();
QueueBatchSettings NewMetricsQueueBatchSettings();
QueueBatchSettings NewLogsQueueBatchSettings();

// An exporter of one signal over a push function. Fails with "nil config" without a configuration
// (checked first), "nil PushTraces" / "nil PushMetrics" / "nil PushLogs" without a push function,
// "nil logger" when the settings carry no logger, or the first failing option's error. The
// exporter is safe for concurrent consume calls; Start runs the start function, then the queue;
// Shutdown stops retries, then the queue, then runs the shutdown function, and joins the errors.
Result<std::shared_ptr<exporter::Traces>> NewTraces(const Context& ctx, const exporter::Settings& set,
                                                    const component::ConfigPtr& cfg, consumer::ConsumeTracesFunc push,
                                                    const std::vector<Option>& options = {});
Result<std::shared_ptr<exporter::Metrics>> NewMetrics(const Context& ctx, const exporter::Settings& set,
                                                      const component::ConfigPtr& cfg,
                                                      consumer::ConsumeMetricsFunc push,
                                                      const std::vector<Option>& options = {});
Result<std::shared_ptr<exporter::Logs>> NewLogs(const Context& ctx, const exporter::Settings& set,
                                                const component::ConfigPtr& cfg, consumer::ConsumeLogsFunc push,
                                                const std::vector<Option>& options = {});

}  // namespace kes::exporterhelper
