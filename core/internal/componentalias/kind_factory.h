// The factory of the receiver, processor and exporter kinds, and of their extended forms that also
// offer profiles: one template over the kind's settings, its per-signal instance types and what a
// create function gets besides context, settings and configuration. The kinds' headers name it
// (`processor::Factory`, `xprocessor::Factory`, ...) and their option functions.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"
#include "core/internal/componentalias/componentalias.h"
#include "core/internal/componentalias/signal_slot.h"
#include "core/pipeline/pipeline.h"

namespace kes::componentalias {

// An option of what T builds (a factory, or the record a factory is built from); options apply in
// order.
template <class T>
class FactoryOption {
 public:
  explicit FactoryOption(std::function<void(T&)> fn) : fn_(std::move(fn)) {}
  void ApplyOption(T& target) const { fn_(target); }

 private:
  std::function<void(T&)> fn_;
};

// The option that sets one slot's create function and stability level; a later one for the same
// slot wins.
template <class T, class Slot>
FactoryOption<T> SlotOption(Slot T::*slot, typename Slot::Fn create, component::StabilityLevel stability) {
  return FactoryOption<T>([slot, create = std::move(create), stability](T& target) {
    (target.*slot).create = create;
    (target.*slot).level = stability;
  });
}

// An option of a base used as an option of what derives from it.
template <class Derived, class Base>
FactoryOption<Derived> LiftOption(FactoryOption<Base> option) {
  return FactoryOption<Derived>([option = std::move(option)](Derived& target) { option.ApplyOption(target); });
}

// What the create functions of a kind whose instances hand data on (receivers, processors) get
// last: the next consumer of the signal. Exporters' create functions get nothing more.
template <class Consumer>
using NextConsumer = std::shared_ptr<Consumer>;

// One factory per component type of the kind: its default configuration, its deprecated alias and,
// per signal, a create function and a stability level. Next is empty or NextConsumer.
template <class Settings, class TracesT, class MetricsT, class LogsT, template <class> class... Next>
class KindFactory : public FactoryBase {
 public:
  using Option = FactoryOption<KindFactory>;
  using TracesSlot = SignalSlot<TracesT, Settings, Next<consumer::Traces>...>;
  using MetricsSlot = SignalSlot<MetricsT, Settings, Next<consumer::Metrics>...>;
  using LogsSlot = SignalSlot<LogsT, Settings, Next<consumer::Logs>...>;

  using FactoryBase::FactoryBase;

  // Each create: without a create function for the signal pipeline::ErrSignalNotSupported()
  // ("telemetry type is not supported"), then the check that the settings' ID has the factory's
  // type or alias, then the create function's result, unchanged.
  Result<std::shared_ptr<TracesT>> CreateTraces(const Context& ctx, const Settings& set,
                                                const component::ConfigPtr& cfg, Next<consumer::Traces>... next) const {
    return traces_.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next)...);
  }
  Result<std::shared_ptr<MetricsT>> CreateMetrics(const Context& ctx, const Settings& set,
                                                  const component::ConfigPtr& cfg,
                                                  Next<consumer::Metrics>... next) const {
    return metrics_.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next)...);
  }
  Result<std::shared_ptr<LogsT>> CreateLogs(const Context& ctx, const Settings& set, const component::ConfigPtr& cfg,
                                            Next<consumer::Logs>... next) const {
    return logs_.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next)...);
  }
  // Undefined for a signal without a create function.
  component::StabilityLevel TracesStability() const { return traces_.level; }
  component::StabilityLevel MetricsStability() const { return metrics_.level; }
  component::StabilityLevel LogsStability() const { return logs_.level; }

  static Option WithTraces(typename TracesSlot::Fn create, component::StabilityLevel stability) {
    return SlotOption(&KindFactory::traces_, std::move(create), stability);
  }
  static Option WithMetrics(typename MetricsSlot::Fn create, component::StabilityLevel stability) {
    return SlotOption(&KindFactory::metrics_, std::move(create), stability);
  }
  static Option WithLogs(typename LogsSlot::Fn create, component::StabilityLevel stability) {
    return SlotOption(&KindFactory::logs_, std::move(create), stability);
  }

 private:
  TracesSlot traces_;
  MetricsSlot metrics_;
  LogsSlot logs_;
};

// The extended factory of a kind: a factory of the kind (so it registers wherever one is expected)
// that also offers profiles, and whose options can set the deprecated alias. Code that needs
// profiles tests the registered factory for this type.
template <class Base, class ProfilesT>
class XKindFactory;

template <class Settings, class TracesT, class MetricsT, class LogsT, template <class> class... Next, class ProfilesT>
class XKindFactory<KindFactory<Settings, TracesT, MetricsT, LogsT, Next...>, ProfilesT>
    : public KindFactory<Settings, TracesT, MetricsT, LogsT, Next...> {
  using Base = KindFactory<Settings, TracesT, MetricsT, LogsT, Next...>;

 public:
  using Option = FactoryOption<XKindFactory>;
  using ProfilesSlot = SignalSlot<ProfilesT, Settings, Next<xconsumer::Profiles>...>;

  using Base::Base;

  // As the base signals' creates.
  Result<std::shared_ptr<ProfilesT>> CreateProfiles(const Context& ctx, const Settings& set,
                                                    const component::ConfigPtr& cfg,
                                                    Next<xconsumer::Profiles>... next) const {
    return profiles_.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next)...);
  }
  component::StabilityLevel ProfilesStability() const { return profiles_.level; }

  static Option WithTraces(typename Base::TracesSlot::Fn create, component::StabilityLevel stability) {
    return LiftOption<XKindFactory>(Base::WithTraces(std::move(create), stability));
  }
  static Option WithMetrics(typename Base::MetricsSlot::Fn create, component::StabilityLevel stability) {
    return LiftOption<XKindFactory>(Base::WithMetrics(std::move(create), stability));
  }
  static Option WithLogs(typename Base::LogsSlot::Fn create, component::StabilityLevel stability) {
    return LiftOption<XKindFactory>(Base::WithLogs(std::move(create), stability));
  }
  static Option WithProfiles(typename ProfilesSlot::Fn create, component::StabilityLevel stability) {
    return SlotOption(&XKindFactory::profiles_, std::move(create), stability);
  }
  // The alias is accepted by every create, the base signals' included.
  static Option WithDeprecatedTypeAlias(component::Type alias) {
    return Option([alias = std::move(alias)](XKindFactory& f) { f.SetDeprecatedAlias(alias); });
  }

 private:
  ProfilesSlot profiles_;
};

// Builds F from its type and default configuration and applies the options in order. Nothing is
// validated.
template <class F>
std::shared_ptr<F> NewKindFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                  const std::vector<typename F::Option>& options) {
  auto f = std::make_shared<F>(std::move(type), std::move(create_default_config));
  for (const auto& o : options) o.ApplyOption(*f);
  return f;
}

}  // namespace kes::componentalias
