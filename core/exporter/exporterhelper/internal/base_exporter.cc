/*
 * Assembles the chain of senders behind an exporter and runs its life cycle. The options first
 * fill in a BaseExporter, then NewBaseExporter wraps the push function from the inside out, so the
 * sender added last is the first to see a request. Send enters at that outermost sender, while
 * Start and Shutdown act on the queue and retry senders kept beside the chain. Options can also
 * extend ExportFailureMessage, the hint that ends the log line of a failed export.
 */
#include "core/exporter/exporterhelper/internal/base_exporter.h"

#include <utility>

#include "core/exporter/exporterhelper/internal/obs_report_sender.h"
#include "core/exporter/exporterhelper/internal/retry_sender.h"

namespace kes::exporterhelper::internal {

Result<std::shared_ptr<BaseExporter>> NewBaseExporter(const exporter::Settings& set, pipeline::Signal signal,
                                                      sender::SendFunc push, const std::vector<Option>& options) {
  auto be = std::make_shared<BaseExporter>();
  be->Set = set;
  for (const auto& o : options) {
    // A failing option ends construction before any sender has been made.
    if (Error err = o(*be)) return err;
  }

  // head is the chain built so far; each step below makes a sender that calls the old head and
  // then takes its place.
  std::shared_ptr<sender::Sender> head = sender::NewSender(std::move(push));
  // Placed inside the retry sender, so each attempt gets its own deadline.
  if (be->timeout_cfg.Timeout.count() != 0) head = std::make_shared<TimeoutSender>(be->timeout_cfg, head);
  if (be->retry_cfg.Enabled) {
    // Kept in the exporter as well as in the chain, so that Shutdown can reach it.
    be->RetrySender = std::make_shared<internal::RetrySender>(be->retry_cfg, set.Logger, head);
    head = be->RetrySender;
  }
  // Outside the retry sender, an export that succeeds on its third attempt passes through here
  // once.
  auto obs = ObsReportSender::New(set, signal, be->ExtraAttrs, head);
  if (!obs.ok()) return obs.error();
  head = std::move(obs).value();

  if (const queuebatch::Config* qcfg = be->queue_cfg.Get()) {
    // Batching merges and splits the data it is given.
    if (qcfg->Batch.HasValue()) be->ConsumerOptions.push_back(consumer::WithCapabilities({.MutatesData = true}));
    queuebatch::AllSettings all;
    // Assigns only the Settings part; the fields that AllSettings adds follow one by one.
    static_cast<queuebatch::Settings&>(all) = be->queue_batch_settings;
    all.Signal = signal;
    all.ID = set.ID;
    all.Telemetry = set;
    // All options have run by now, so the message holds their hints wherever the queue option
    // stood in the list.
    auto qs = NewQueueSender(all, *qcfg, be->ExportFailureMessage, head);
    if (!qs.ok()) return qs.error();
    be->QueueSender = std::move(qs).value();
    head = be->QueueSender;
  }
  be->first_sender_ = std::move(head);
  return be;
}

Error BaseExporter::Send(const Context& ctx, const request::RequestPtr& req) {
  const int64_t items = req->ItemsCount();
  Error err = first_sender_->Send(ctx, req);
  // Without a queue this is the error of the export; with one it can be the queue's refusal of the
  // request.
  if (err) {
    Set.Logger.Error("Exporting failed. Rejecting data." + ExportFailureMessage, log::Err(err),
                     log::Int64("rejected_items", items));
  }
  return err;
}

Error BaseExporter::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  if (Error err = StartFunc.Start(ctx, host)) return err;
  if (QueueSender) return QueueSender->Start(ctx, host);
  return Error();
}

Error BaseExporter::Shutdown(const Context& ctx) {
  // Each step runs even if an earlier one failed, and the results are joined at the end.
  std::vector<Error> errs;
  if (RetrySender) errs.push_back(RetrySender->Shutdown(ctx));
  if (QueueSender) errs.push_back(QueueSender->Shutdown(ctx));
  // Last, because queued requests can still reach the push function while the queue drains.
  errs.push_back(ShutdownFunc.Shutdown(ctx));
  return Join(errs, "; ");
}

Option WithStart(component::StartFunc fn) {
  return [fn = std::move(fn)](BaseExporter& be) {
    be.StartFunc = fn;
    return Error();
  };
}

Option WithShutdown(component::ShutdownFunc fn) {
  return [fn = std::move(fn)](BaseExporter& be) {
    be.ShutdownFunc = fn;
    return Error();
  };
}

Option WithTimeout(TimeoutConfig cfg) {
  return [cfg](BaseExporter& be) {
    be.timeout_cfg = cfg;
    return Error();
  };
}

Option WithRetry(configretry::BackOffConfig cfg) {
  return [cfg](BaseExporter& be) {
    if (!cfg.Enabled) {
      // Appended, so the hints of a disabled queue and disabled retries add up in option order.
      be.ExportFailureMessage += " Try enabling retry_on_failure config option to retry on retryable errors.";
      return Error();
    }
    be.retry_cfg = cfg;
    return Error();
  };
}

Option WithCapabilities(consumer::Capabilities cap) {
  return [cap](BaseExporter& be) {
    // Added to a list; NewBaseExporter appends the batching capability after these, which is why
    // that one wins.
    be.ConsumerOptions.push_back(consumer::WithCapabilities(cap));
    return Error();
  };
}

Option WithAttrs(std::vector<telemetry::attribute::KeyValue> attrs) {
  return [attrs = std::move(attrs)](BaseExporter& be) {
    be.ExtraAttrs = attrs;
    return Error();
  };
}

Option WithQueueBatch(configoptional::Optional<queuebatch::Config> cfg, queuebatch::Settings set) {
  return [cfg = std::move(cfg), set = std::move(set)](BaseExporter& be) mutable {
    const queuebatch::Config* qc = cfg.Get();
    if (qc == nullptr) {
      be.ExportFailureMessage += " Try enabling sending_queue to survive temporary failures.";
      return Error();
    }
    // A stored queue has to turn requests into bytes and back; a queue in memory passes this check
    // without an encoding.
    if (qc->StorageID && !set.Encoding) {
      return NewError("`Settings.Encoding` must not be nil when persistent queue is enabled");
    }
    if (const queuebatch::BatchConfig* b = qc->Batch.Get(); b != nullptr && !b->Partition.MetadataKeys.empty()) {
      if (set.Partitioner) return NewError("cannot use metadata_keys when a custom partitioner is already configured");
      if (set.MergeCtx) return NewError("cannot use metadata_keys when a custom merge function is already configured");
      // Both hooks come from the same key list, so partitioning and context merging follow the
      // same keys.
      set.Partitioner = queuebatch::NewMetadataKeysPartitioner(b->Partition.MetadataKeys);
      set.MergeCtx = queuebatch::NewMetadataKeysMergeCtx(b->Partition.MetadataKeys);
    }
    be.queue_batch_settings = set;
    be.queue_cfg = cfg;
    return Error();
  };
}

queuebatch::Config NewDefaultQueueConfig() { return queuebatch::NewDefaultConfig(); }

Result<std::shared_ptr<sender::Sender>> NewQueueSender(const queuebatch::AllSettings& settings,
                                                       const queuebatch::Config& cfg,
                                                       const std::string& export_failure_message,
                                                       std::shared_ptr<sender::Sender> next) {
  log::Logger logger = settings.Telemetry.Logger;
  // The queue calls this for what it takes out. A failure is logged as dropped, not rejected as in
  // Send, and is also returned to the queue.
  auto export_func = [next = std::move(next), logger, msg = export_failure_message](const Context& ctx,
                                                                                    const request::RequestPtr& req) {
    const int64_t items = req->ItemsCount();
    Error err = next->Send(ctx, req);
    if (err) logger.Error("Exporting failed. Dropping data." + msg, log::Err(err), log::Int64("dropped_items", items));
    return err;
  };
  auto qb = queuebatch::QueueBatch::New(settings, cfg, std::move(export_func));
  if (!qb.ok()) return qb.error();
  return std::shared_ptr<sender::Sender>(std::move(qb).value());
}

}  // namespace kes::exporterhelper::internal
