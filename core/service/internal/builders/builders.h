// Builders stand between the decoded configuration and the factories of one component kind: each
// holds the configuration of every configured component of its kind (by ID) and the factory of
// every known type (by type), and creates one instance per request. Before calling the factory it
// logs, on the settings' logger, a deprecated type alias in use (warn) and the factory's stability
// for the requested signal (info below alpha, debug otherwise). Builders keep nothing of what they
// create and take no locks; their maps are only read, so creations may run from several threads.
#pragma once

#include <map>
#include <memory>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/connector/connector.h"
#include "core/connector/xconnector.h"
#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"
#include "core/exporter/exporter.h"
#include "core/exporter/xexporter.h"
#include "core/extension/extension.h"
#include "core/processor/processor.h"
#include "core/processor/xprocessor.h"
#include "core/receiver/receiver.h"
#include "core/receiver/xreceiver.h"

namespace kes::service::builders {

// "nil next Consumer": the one value returned, unwrapped, when a create call gets no next consumer.
const Error& ErrNilNextConsumer();

using Configs = std::map<component::ID, component::ConfigPtr>;
template <class F>
using Factories = std::map<component::Type, std::shared_ptr<F>>;

class ReceiverBuilder {
 public:
  ReceiverBuilder(Configs cfgs, Factories<receiver::Factory> factories)
      : cfgs_(std::move(cfgs)), factories_(std::move(factories)) {}

  Result<std::shared_ptr<receiver::Traces>> CreateTraces(const Context& ctx, const receiver::Settings& set,
                                                         std::shared_ptr<consumer::Traces> next) const;
  Result<std::shared_ptr<receiver::Metrics>> CreateMetrics(const Context& ctx, const receiver::Settings& set,
                                                           std::shared_ptr<consumer::Metrics> next) const;
  Result<std::shared_ptr<receiver::Logs>> CreateLogs(const Context& ctx, const receiver::Settings& set,
                                                     std::shared_ptr<consumer::Logs> next) const;
  Result<std::shared_ptr<xreceiver::Profiles>> CreateProfiles(const Context& ctx, const receiver::Settings& set,
                                                              std::shared_ptr<xconsumer::Profiles> next) const;
  // The factory of the type, or null.
  std::shared_ptr<component::Factory> Factory(const component::Type& type) const;

 private:
  Configs cfgs_;
  Factories<receiver::Factory> factories_;
};

class ProcessorBuilder {
 public:
  ProcessorBuilder(Configs cfgs, Factories<processor::Factory> factories)
      : cfgs_(std::move(cfgs)), factories_(std::move(factories)) {}

  Result<std::shared_ptr<processor::Traces>> CreateTraces(const Context& ctx, const processor::Settings& set,
                                                          std::shared_ptr<consumer::Traces> next) const;
  Result<std::shared_ptr<processor::Metrics>> CreateMetrics(const Context& ctx, const processor::Settings& set,
                                                            std::shared_ptr<consumer::Metrics> next) const;
  Result<std::shared_ptr<processor::Logs>> CreateLogs(const Context& ctx, const processor::Settings& set,
                                                      std::shared_ptr<consumer::Logs> next) const;
  Result<std::shared_ptr<xprocessor::Profiles>> CreateProfiles(const Context& ctx, const processor::Settings& set,
                                                               std::shared_ptr<xconsumer::Profiles> next) const;
  std::shared_ptr<component::Factory> Factory(const component::Type& type) const;

 private:
  Configs cfgs_;
  Factories<processor::Factory> factories_;
};

class ExporterBuilder {
 public:
  ExporterBuilder(Configs cfgs, Factories<exporter::Factory> factories)
      : cfgs_(std::move(cfgs)), factories_(std::move(factories)) {}

  Result<std::shared_ptr<exporter::Traces>> CreateTraces(const Context& ctx, const exporter::Settings& set) const;
  Result<std::shared_ptr<exporter::Metrics>> CreateMetrics(const Context& ctx, const exporter::Settings& set) const;
  Result<std::shared_ptr<exporter::Logs>> CreateLogs(const Context& ctx, const exporter::Settings& set) const;
  Result<std::shared_ptr<xexporter::Profiles>> CreateProfiles(const Context& ctx, const exporter::Settings& set) const;
  std::shared_ptr<component::Factory> Factory(const component::Type& type) const;

 private:
  Configs cfgs_;
  Factories<exporter::Factory> factories_;
};

// A connector is created for one pair of signals: it consumes the first (the pipeline it exports
// from) and feeds the second (next: the consumer of the pipelines it feeds).
class ConnectorBuilder {
 public:
  ConnectorBuilder(Configs cfgs, Factories<connector::Factory> factories)
      : cfgs_(std::move(cfgs)), factories_(std::move(factories)) {}

  using S = connector::Settings;
  template <class T>
  using R = Result<std::shared_ptr<T>>;
  R<connector::Traces> CreateTracesToTraces(const Context&, const S&, std::shared_ptr<consumer::Traces>) const;
  R<connector::Traces> CreateTracesToMetrics(const Context&, const S&, std::shared_ptr<consumer::Metrics>) const;
  R<connector::Traces> CreateTracesToLogs(const Context&, const S&, std::shared_ptr<consumer::Logs>) const;
  R<connector::Traces> CreateTracesToProfiles(const Context&, const S&, std::shared_ptr<xconsumer::Profiles>) const;
  R<connector::Metrics> CreateMetricsToTraces(const Context&, const S&, std::shared_ptr<consumer::Traces>) const;
  R<connector::Metrics> CreateMetricsToMetrics(const Context&, const S&, std::shared_ptr<consumer::Metrics>) const;
  R<connector::Metrics> CreateMetricsToLogs(const Context&, const S&, std::shared_ptr<consumer::Logs>) const;
  R<connector::Metrics> CreateMetricsToProfiles(const Context&, const S&, std::shared_ptr<xconsumer::Profiles>) const;
  R<connector::Logs> CreateLogsToTraces(const Context&, const S&, std::shared_ptr<consumer::Traces>) const;
  R<connector::Logs> CreateLogsToMetrics(const Context&, const S&, std::shared_ptr<consumer::Metrics>) const;
  R<connector::Logs> CreateLogsToLogs(const Context&, const S&, std::shared_ptr<consumer::Logs>) const;
  R<connector::Logs> CreateLogsToProfiles(const Context&, const S&, std::shared_ptr<xconsumer::Profiles>) const;
  R<xconnector::Profiles> CreateProfilesToTraces(const Context&, const S&, std::shared_ptr<consumer::Traces>) const;
  R<xconnector::Profiles> CreateProfilesToMetrics(const Context&, const S&, std::shared_ptr<consumer::Metrics>) const;
  R<xconnector::Profiles> CreateProfilesToLogs(const Context&, const S&, std::shared_ptr<consumer::Logs>) const;
  R<xconnector::Profiles> CreateProfilesToProfiles(const Context&, const S&,
                                                   std::shared_ptr<xconsumer::Profiles>) const;

  // Whether the ID is a configured connector (how a pipeline's receiver or exporter entry is told
  // to be a connector).
  bool IsConfigured(const component::ID& id) const { return cfgs_.count(id) != 0; }
  std::shared_ptr<component::Factory> Factory(const component::Type& type) const;

 private:
  Configs cfgs_;
  Factories<connector::Factory> factories_;
};

// The extension builder as the extensions manager sees it.
class Extension {
 public:
  virtual ~Extension() = default;
  virtual Result<std::shared_ptr<extension::Extension>> Create(const Context& ctx,
                                                               const extension::Settings& set) const = 0;
  virtual std::shared_ptr<component::Factory> Factory(const component::Type& type) const = 0;
};

class ExtensionBuilder final : public Extension {
 public:
  ExtensionBuilder(Configs cfgs, Factories<extension::Factory> factories)
      : cfgs_(std::move(cfgs)), factories_(std::move(factories)) {}

  Result<std::shared_ptr<extension::Extension>> Create(const Context& ctx,
                                                       const extension::Settings& set) const override;
  std::shared_ptr<component::Factory> Factory(const component::Type& type) const override;

 private:
  Configs cfgs_;
  Factories<extension::Factory> factories_;
};

std::shared_ptr<ReceiverBuilder> NewReceiver(Configs cfgs, Factories<receiver::Factory> factories);
std::shared_ptr<ProcessorBuilder> NewProcessor(Configs cfgs, Factories<processor::Factory> factories);
std::shared_ptr<ExporterBuilder> NewExporter(Configs cfgs, Factories<exporter::Factory> factories);
std::shared_ptr<ConnectorBuilder> NewConnector(Configs cfgs, Factories<connector::Factory> factories);
std::shared_ptr<ExtensionBuilder> NewExtension(Configs cfgs, Factories<extension::Factory> factories);

}  // namespace kes::service::builders
