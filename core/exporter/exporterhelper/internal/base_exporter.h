// The base of every exporter built with the exporter helper: its own start and shutdown, and the
// chain of senders each request passes on its way to the exporter's push function:
//
//   queue-batch sender (queue, consumers, batcher) -> observation -> retry -> timeout -> push
//
// Without a queue, Send enters the observation sender on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/component/component.h"
#include "core/config/configoptional/optional.h"
#include "core/config/configretry/backoff.h"
#include "core/consumer/consumer.h"
#include "core/exporter/exporter.h"
#include "core/exporter/exporterhelper/internal/queuebatch/config.h"
#include "core/exporter/exporterhelper/internal/queuebatch/queue_batch.h"
#include "core/exporter/exporterhelper/internal/sender/sender.h"
#include "core/exporter/exporterhelper/internal/timeout_sender.h"
#include "core/telemetryapi/attribute.h"
#include "core/pipeline/pipeline.h"

namespace kes::exporterhelper::internal {

class BaseExporter {
 public:
  // The exporter's own start and shutdown; unset ones succeed.
  component::StartFunc StartFunc;
  component::ShutdownFunc ShutdownFunc;
  exporter::Settings Set;
  // Hints appended to the failure log messages; each begins with a blank.
  std::string ExportFailureMessage;
  // Absent without a queue / without retry.
  std::shared_ptr<sender::Sender> QueueSender;
  std::shared_ptr<sender::Sender> RetrySender;
  std::vector<consumer::Option> ConsumerOptions;
  // Extra attributes of the observation sender's item counters.
  std::vector<telemetry::attribute::KeyValue> ExtraAttrs;

  // Set by the options.
  TimeoutConfig timeout_cfg = NewDefaultTimeoutConfig();
  configretry::BackOffConfig retry_cfg;
  queuebatch::Settings queue_batch_settings;
  configoptional::Optional<queuebatch::Config> queue_cfg;

  // Reads the item count, sends through the chain and logs a failure ("Rejecting data.").
  Error Send(const Context& ctx, const request::RequestPtr& req);
  // The exporter's own start, then the queue.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  // Retries stop first (requests still leaving the queue get one more attempt), then the queue
  // drains or stops, then the exporter's own shutdown; failures joined with "; ".
  Error Shutdown(const Context& ctx);

 private:
  friend Result<std::shared_ptr<BaseExporter>> NewBaseExporter(const exporter::Settings&, pipeline::Signal,
                                                               sender::SendFunc,
                                                               const std::vector<std::function<Error(BaseExporter&)>>&);
  std::shared_ptr<sender::Sender> first_sender_;
};

// Options apply in order; the first error ends construction.
using Option = std::function<Error(BaseExporter&)>;

Result<std::shared_ptr<BaseExporter>> NewBaseExporter(const exporter::Settings& set, pipeline::Signal signal,
                                                      sender::SendFunc push, const std::vector<Option>& options);

// The exporter's own start and shutdown.
Option WithStart(component::StartFunc fn);
Option WithShutdown(component::ShutdownFunc fn);
Option WithTimeout(TimeoutConfig cfg);
// Sets the retry settings when they are enabled; otherwise adds the hint to enable them.
Option WithRetry(configretry::BackOffConfig cfg);
Option WithCapabilities(consumer::Capabilities cap);
Option WithAttrs(std::vector<telemetry::attribute::KeyValue> attrs);
// The sending queue of the exporter, with what its requests bring to it; a section that is not
// enabled adds the hint to enable it.
Option WithQueueBatch(configoptional::Optional<queuebatch::Config> cfg, queuebatch::Settings set);

// The sending_queue defaults: 1000 requests, 10 consumers, batching prepared but not enabled.
queuebatch::Config NewDefaultQueueConfig();

// The queue-batch sender whose export step logs failures ("Dropping data." and the hint).
Result<std::shared_ptr<sender::Sender>> NewQueueSender(const queuebatch::AllSettings& settings,
                                                       const queuebatch::Config& cfg,
                                                       const std::string& export_failure_message,
                                                       std::shared_ptr<sender::Sender> next);

}  // namespace kes::exporterhelper::internal
