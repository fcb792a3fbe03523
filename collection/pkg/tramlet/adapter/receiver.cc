/*
 * Assembles a log receiver and runs it. The factory's create function calls NewReceiver, which
 * wires input, operators and emitter into a pipeline; batches from the emitter come back through a
 * callback into ConsumeEntries, which converts them, releases the entries and sends the logs on.
 * Start has to obtain the storage client before it starts the pipeline, because the operators
 * receive it there. Shutdown goes the other way round: first the pipeline, then the client.
 */
#include "collection/pkg/tramlet/adapter/receiver.h"

#include "collection/internal/coreinternal/consumerretry/logs.h"
#include "collection/pkg/tramlet/adapter/converter.h"
#include "collection/pkg/tramlet/internal/metadata/feature_gates.h"

namespace kes::tramlet::adapter {

Result<std::shared_ptr<storage::Client>> GetStorageClient(const Context& ctx, const std::shared_ptr<component::Host>& host,
                                                          const std::optional<component::ID>& storage_id,
                                                          const component::ID& component_id) {
  // Decided before the host is looked at, so a receiver without storage also works with a null
  // host.
  if (!storage_id) return storage::NewNopClient();
  // A null host counts as one without extensions and leads to the "not found" error below.
  auto exts = host != nullptr ? host->GetExtensions() : std::map<component::ID, std::shared_ptr<component::Component>>{};
  auto it = exts.find(*storage_id);
  if (it == exts.end()) return Errorf("storage extension '{}' not found", storage_id->String());
  // The cast gives null when the extension exists but is of another kind, which gets its own error
  // text.
  auto ext = std::dynamic_pointer_cast<storage::Extension>(it->second);
  if (ext == nullptr) return Errorf("non-storage extension '{}' found", storage_id->String());
  // The type without "_", so a receiver and its deprecated alias share one client.
  std::string type(component_id.Type().String());
  // For example "file_log" becomes "filelog", so both spellings ask for the same owner. The
  // component's name is kept, so two differently named receivers remain separate owners.
  std::erase(type, '_');
  auto t = component::NewType(type);
  if (!t.ok()) return t.error();
  const component::ID owner = component_id.Name().empty() ? component::NewID(t.value())
                                                          : component::NewIDWithName(t.value(), component_id.Name());
  return ext->GetClient(ctx, component::KindReceiver, owner, "");
}

Result<std::shared_ptr<Receiver>> NewReceiver(const receiver::Settings& set, const BaseConfig& base,
                                              const operators::Config& input, std::shared_ptr<consumer::Logs> next) {
  std::vector<operators::Config> ops;
  ops.reserve(base.Operators.size() + 1);
  ops.push_back(input);
  for (const auto& o : base.Operators) ops.push_back(o);
  receiverhelper::ObsReportParams params;
  params.ID = set.ID;
  params.ReceiverSettings = set;
  auto obs = receiverhelper::NewObsReport(params);
  if (!obs.ok()) return obs.error();
  auto r = std::shared_ptr<Receiver>(new Receiver());
  r->set_ = set;
  r->id_ = set.ID;
  r->consumer_ = consumerretry::NewLogs(base.RetryOnFailure, set.Logger, std::move(next));
  r->obsrecv_ = std::move(obs).value();
  r->storageID_ = base.StorageID;
  // The emitter holds the receiver weakly: the receiver owns the pipeline that owns the emitter.
  std::weak_ptr<Receiver> weak = r;
  // lock() keeps the receiver alive for the whole of ConsumeEntries. If the receiver is already
  // gone, the callback still owns the entries and has to give them back itself.
  helper::ConsumerFunc consume = [weak](const Context& ctx, std::vector<entry::Entry*> entries) {
    if (auto self = weak.lock()) {
      self->ConsumeEntries(ctx, std::move(entries));
    } else {
      for (entry::Entry* e : entries) entry::Put(e);
    }
  };
  if (metadata::TramletSynchronousLogEmitterFeatureGate()->IsEnabled()) {
    r->emitter_ = helper::NewSynchronousLogEmitter(set, std::move(consume));
  } else {
    std::vector<std::shared_ptr<const helper::EmitterOption>> opts;
    // The options are passed only for values above zero; otherwise the emitter is built without
    // them.
    if (base.maxBatchSize > 0) opts.push_back(helper::WithMaxBatchSize(base.maxBatchSize));
    if (base.flushInterval > std::chrono::nanoseconds::zero()) opts.push_back(helper::WithFlushInterval(base.flushInterval));
    r->emitter_ = helper::NewBatchingLogEmitter(set, std::move(consume), opts);
  }
  pipeline::Config pc;
  pc.Operators = std::move(ops);
  // The receiver and the pipeline share this one emitter, which is why it is created before the
  // build.
  pc.DefaultOutput = r->emitter_;
  auto pipe = pc.Build(set);
  // On failure the half-built receiver is dropped with r, and the caller gets only the error.
  if (!pipe.ok()) return pipe.error();
  r->pipe_ = std::move(pipe).value();
  return r;
}

void Receiver::ConsumeEntries(const Context& ctx, std::vector<entry::Entry*> entries) {
  Context obs_ctx = obsrecv_->StartLogsOp(ctx);
  plog::Logs logs = ConvertEntries(entries);
  // Only after the conversion, which reads the entries through pointers, and before the consumer
  // is called, so the entries are not held back while it retries.
  for (entry::Entry* e : entries) entry::Put(e);
  entries.clear();
  // Counted before the hand-over, so the reported number does not depend on what the consumer does
  // with the container.
  const int64_t count = logs.LogRecordCount();
  Error err = consumer_->ConsumeLogs(ctx, logs);
  // There is no return value to the emitter: a final failure is logged and reported through
  // EndLogsOp, and the batch is not handed back.
  if (err) set_.Logger.Error("ConsumeLogs() failed", log::Err(err));
  obsrecv_->EndLogsOp(obs_ctx, "tramlet", count, err);
}

Error Receiver::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  set_.Logger.Info("Starting tramlet receiver");
  auto client = GetStorageClient(ctx, host, storageID_, id_);
  if (!client.ok()) return Wrap(client.error(), "storage client");
  // Stored before the pipeline starts, so that Shutdown can close the client even if that start
  // fails.
  storageClient_ = std::move(client).value();
  if (Error err = pipe_->Start(operators::NewClientPersister(storageClient_))) return Wrap(err, "start tramlet");
  return Error();
}

Error Receiver::Shutdown(const Context& ctx) {
  set_.Logger.Info("Stopping tramlet receiver");
  // The pipeline stops while the client is still open, so operators can use their storage until
  // they have ended.
  Error err = pipe_->Stop();
  // The client is null if Start never got one. Otherwise it is closed even when Stop failed, and
  // both errors are joined.
  if (storageClient_ != nullptr) return Join({err, storageClient_->Close(ctx)}, "; ");
  return err;
}

// Both callbacks hold the type by shared pointer, so it lives as long as the factory does. A new
// receiver type needs only a LogReceiverType that splits its configuration into the base part and
// the input operator.
std::shared_ptr<receiver::Factory> NewFactory(std::shared_ptr<const LogReceiverType> type,
                                              component::StabilityLevel logs_stability,
                                              const std::vector<receiver::FactoryOption>& options) {
  receiver::CreateLogsFunc create = [type](const Context&, const receiver::Settings& set,
                                           const component::ConfigPtr& cfg,
                                           std::shared_ptr<consumer::Logs> next) -> Result<std::shared_ptr<receiver::Logs>> {
    auto r = NewReceiver(set, type->GetBaseConfig(cfg), type->InputConfig(cfg), std::move(next));
    if (!r.ok()) return r.error();
    return std::shared_ptr<receiver::Logs>(std::move(r).value());
  };
  std::vector<receiver::FactoryOption> opts{receiver::WithLogs(std::move(create), logs_stability)};
  // The caller's options come after the logs option built here.
  opts.insert(opts.end(), options.begin(), options.end());
  return receiver::NewFactory(type->Type(), [type] { return type->CreateDefaultConfig(); }, opts);
}

}  // namespace kes::tramlet::adapter
