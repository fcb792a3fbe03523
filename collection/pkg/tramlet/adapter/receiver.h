// The log receiver built on the log pipeline: one generic factory from which every such receiver
// (file log, journald) is made. The receiver runs its operator pipeline with a log emitter at the
// end, converts what the emitter hands over into log records and passes them on through a retrying
// consumer, and lends a storage client to the operators for their checkpoints.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "collection/internal/coreinternal/consumerretry/config.h"
#include "collection/pkg/tramlet/operator/config.h"
#include "collection/pkg/tramlet/operator/helper/emitter.h"
#include "collection/pkg/tramlet/pipeline/directed_pipeline.h"
#include "core/component/component.h"
#include "core/component/identifiable.h"
#include "core/extension/xextension/storage/storage.h"
#include "core/receiver/receiver.h"
#include "core/receiver/receiverhelper/obsreport.h"

namespace kes::tramlet::adapter {

// The settings every such receiver embeds.
struct BaseConfig {
  std::vector<operators::Config> Operators;
  std::optional<component::ID> StorageID;
  consumerretry::Config RetryOnFailure = consumerretry::NewDefaultConfig();
  // Not configurable: 0 keeps the emitter's defaults.
  uint32_t maxBatchSize = 0;
  std::chrono::nanoseconds flushInterval{0};

  template <class V>
  void Visit(V& v) {
    v("operators", Operators);
    v("storage", StorageID);
    v("retry_on_failure", RetryOnFailure);
  }
};

// What a receiver built on the library supplies.
class LogReceiverType {
 public:
  virtual ~LogReceiverType() = default;
  virtual const BaseConfig& GetBaseConfig(const component::ConfigPtr& cfg) const = 0;
  virtual component::ConfigPtr CreateDefaultConfig() const = 0;
  virtual operators::Config InputConfig(const component::ConfigPtr& cfg) const = 0;
  virtual component::Type Type() const = 0;
};

std::shared_ptr<receiver::Factory> NewFactory(std::shared_ptr<const LogReceiverType> type,
                                              component::StabilityLevel logs_stability,
                                              const std::vector<receiver::FactoryOption>& options = {});

// No storage id: the client that keeps nothing. Otherwise the extension's client for the
// component (kind receiver, its type without "_" and its name): "storage extension '<id>' not
// found", "non-storage extension '<id>' found".
Result<std::shared_ptr<storage::Client>> GetStorageClient(const Context& ctx, const std::shared_ptr<component::Host>& host,
                                                          const std::optional<component::ID>& storage_id,
                                                          const component::ID& component_id);

class Receiver final : public receiver::Logs {
 public:
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;
  // The emitter's consumer function: converts, gives the entries back and consumes.
  void ConsumeEntries(const Context& ctx, std::vector<entry::Entry*> entries);

  const std::shared_ptr<pipeline::DirectedPipeline>& pipe() const { return pipe_; }
  const std::shared_ptr<operators::Operator>& emitter() const { return emitter_; }

 private:
  friend Result<std::shared_ptr<Receiver>> NewReceiver(const receiver::Settings& set, const BaseConfig& base,
                                                      const operators::Config& input,
                                                      std::shared_ptr<consumer::Logs> next);
  component::TelemetrySettings set_;
  component::ID id_;
  std::shared_ptr<pipeline::DirectedPipeline> pipe_;
  std::shared_ptr<operators::Operator> emitter_;
  std::shared_ptr<consumer::Logs> consumer_;
  std::shared_ptr<receiverhelper::ObsReport> obsrecv_;
  std::optional<component::ID> storageID_;
  std::shared_ptr<storage::Client> storageClient_;
};

// The receiver of a configuration: input then the base's operators, the emitter as default output.
Result<std::shared_ptr<Receiver>> NewReceiver(const receiver::Settings& set, const BaseConfig& base,
                                              const operators::Config& input, std::shared_ptr<consumer::Logs> next);

}  // namespace kes::tramlet::adapter
