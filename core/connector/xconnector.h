// The extended connector factory: a connector factory that also offers the seven pairs involving
// profiles and a deprecated alias type. It is a connector::Factory too.
#pragma once

#include <memory>
#include <vector>

#include "core/connector/connector.h"
#include "core/consumer/xconsumer.h"

namespace kes::xconnector {

class Profiles : public component::Component, public xconsumer::Profiles {};

using CreateTracesToProfilesFunc =
    componentalias::SignalSlot<connector::Traces, connector::Settings, std::shared_ptr<xconsumer::Profiles>>::Fn;
using CreateMetricsToProfilesFunc =
    componentalias::SignalSlot<connector::Metrics, connector::Settings, std::shared_ptr<xconsumer::Profiles>>::Fn;
using CreateLogsToProfilesFunc =
    componentalias::SignalSlot<connector::Logs, connector::Settings, std::shared_ptr<xconsumer::Profiles>>::Fn;
using CreateProfilesToProfilesFunc =
    componentalias::SignalSlot<Profiles, connector::Settings, std::shared_ptr<xconsumer::Profiles>>::Fn;
using CreateProfilesToTracesFunc =
    componentalias::SignalSlot<Profiles, connector::Settings, std::shared_ptr<consumer::Traces>>::Fn;
using CreateProfilesToMetricsFunc =
    componentalias::SignalSlot<Profiles, connector::Settings, std::shared_ptr<consumer::Metrics>>::Fn;
using CreateProfilesToLogsFunc =
    componentalias::SignalSlot<Profiles, connector::Settings, std::shared_ptr<consumer::Logs>>::Fn;

namespace internal {
struct Record;
class FactoryImpl;
}  // namespace internal

class Factory : public connector::Factory {
 public:
  virtual Result<std::shared_ptr<connector::Logs>> CreateLogsToProfiles(
      const Context& ctx, const connector::Settings& set, const component::ConfigPtr& cfg,
      std::shared_ptr<xconsumer::Profiles> next) const = 0;
  virtual Result<std::shared_ptr<connector::Metrics>> CreateMetricsToProfiles(
      const Context& ctx, const connector::Settings& set, const component::ConfigPtr& cfg,
      std::shared_ptr<xconsumer::Profiles> next) const = 0;
  virtual Result<std::shared_ptr<Profiles>> CreateProfilesToLogs(const Context& ctx, const connector::Settings& set,
                                                                 const component::ConfigPtr& cfg,
                                                                 std::shared_ptr<consumer::Logs> next) const = 0;
  virtual Result<std::shared_ptr<Profiles>> CreateProfilesToMetrics(const Context& ctx, const connector::Settings& set,
                                                                    const component::ConfigPtr& cfg,
                                                                    std::shared_ptr<consumer::Metrics> next) const = 0;
  virtual Result<std::shared_ptr<Profiles>> CreateProfilesToProfiles(
      const Context& ctx, const connector::Settings& set, const component::ConfigPtr& cfg,
      std::shared_ptr<xconsumer::Profiles> next) const = 0;
  virtual Result<std::shared_ptr<Profiles>> CreateProfilesToTraces(const Context& ctx, const connector::Settings& set,
                                                                   const component::ConfigPtr& cfg,
                                                                   std::shared_ptr<consumer::Traces> next) const = 0;
  virtual Result<std::shared_ptr<connector::Traces>> CreateTracesToProfiles(
      const Context& ctx, const connector::Settings& set, const component::ConfigPtr& cfg,
      std::shared_ptr<xconsumer::Profiles> next) const = 0;
  virtual component::StabilityLevel LogsToProfilesStability() const = 0;
  virtual component::StabilityLevel MetricsToProfilesStability() const = 0;
  virtual component::StabilityLevel ProfilesToLogsStability() const = 0;
  virtual component::StabilityLevel ProfilesToMetricsStability() const = 0;
  virtual component::StabilityLevel ProfilesToProfilesStability() const = 0;
  virtual component::StabilityLevel ProfilesToTracesStability() const = 0;
  virtual component::StabilityLevel TracesToProfilesStability() const = 0;

 private:
  Factory() = default;
  friend class internal::FactoryImpl;
};

class FactoryOption {
 public:
  explicit FactoryOption(std::function<void(internal::Record&)> fn) : fn_(std::move(fn)) {}
  void applyOption(internal::Record& r) const { fn_(r); }

 private:
  std::function<void(internal::Record&)> fn_;
};

FactoryOption WithTracesToTraces(connector::CreateTracesToTracesFunc create, component::StabilityLevel stability);
FactoryOption WithTracesToMetrics(connector::CreateTracesToMetricsFunc create, component::StabilityLevel stability);
FactoryOption WithTracesToLogs(connector::CreateTracesToLogsFunc create, component::StabilityLevel stability);
FactoryOption WithMetricsToTraces(connector::CreateMetricsToTracesFunc create, component::StabilityLevel stability);
FactoryOption WithMetricsToMetrics(connector::CreateMetricsToMetricsFunc create, component::StabilityLevel stability);
FactoryOption WithMetricsToLogs(connector::CreateMetricsToLogsFunc create, component::StabilityLevel stability);
FactoryOption WithLogsToTraces(connector::CreateLogsToTracesFunc create, component::StabilityLevel stability);
FactoryOption WithLogsToMetrics(connector::CreateLogsToMetricsFunc create, component::StabilityLevel stability);
FactoryOption WithLogsToLogs(connector::CreateLogsToLogsFunc create, component::StabilityLevel stability);
FactoryOption WithTracesToProfiles(CreateTracesToProfilesFunc create, component::StabilityLevel stability);
FactoryOption WithMetricsToProfiles(CreateMetricsToProfilesFunc create, component::StabilityLevel stability);
FactoryOption WithLogsToProfiles(CreateLogsToProfilesFunc create, component::StabilityLevel stability);
FactoryOption WithProfilesToProfiles(CreateProfilesToProfilesFunc create, component::StabilityLevel stability);
FactoryOption WithProfilesToTraces(CreateProfilesToTracesFunc create, component::StabilityLevel stability);
FactoryOption WithProfilesToMetrics(CreateProfilesToMetricsFunc create, component::StabilityLevel stability);
FactoryOption WithProfilesToLogs(CreateProfilesToLogsFunc create, component::StabilityLevel stability);
FactoryOption WithDeprecatedTypeAlias(component::Type alias);

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options = {});

}  // namespace kes::xconnector
