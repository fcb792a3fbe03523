/*
 * Creates component instances by pairing the configuration of an ID with the factory of its type.
 * The per-signal methods only pick a factory type, a stability getter and a create function, and
 * pass them to one of three templates: one for components with a next consumer, one for exporters,
 * one for connectors. Extensions have no signal and run the same steps directly. On each path the
 * lookup comes first, then the logging, then the factory call, and a failed check returns its
 * error before anything is logged or created.
 */
#include "core/service/internal/builders/builders.h"

#include <string_view>
#include <utility>

#include "core/base/text.h"
#include "core/log/logger.h"
#include "core/pipeline/pipeline.h"

namespace kes::service::builders {

namespace {

// The result of a successful lookup, carried from Find to the logging and creation steps.
template <class F>
struct Found {
  component::ConfigPtr cfg;
  // Borrowed from the shared pointer in the builder's factory map, so it must not be kept beyond
  // the creation call. Find leaves it non-null in the results it returns.
  const F* factory = nullptr;
};

// Steps 2 and 3 of every creation: the configuration under the full ID, the factory under its type.
template <class F>
Result<Found<F>> Find(std::string_view kind, const Configs& cfgs, const Factories<F>& factories,
                      const component::ID& id) {
  // The two lookups use different keys: otlp and otlp/a each need a configuration of their own,
  // but both use the factory stored under the type otlp.
  auto c = cfgs.find(id);
  // The configuration is checked first, so an ID that lacks both a configuration and a factory is
  // reported as not configured.
  if (c == cfgs.end()) return Errorf("{} {} is not configured", kind, text::Quote(id.String()));
  auto f = factories.find(id.Type());
  // A type stored with a null pointer counts as having no factory. Callers depend on this, since
  // they use the factory pointer without testing it again.
  if (f == factories.end() || !f->second) {
    return Errorf("{} factory not available for: {}", kind, text::Quote(id.String()));
  }
  return Found<F>{c->second, f->second.get()};
}

// Steps 5 and 6: the deprecated alias in use, then the stability of the requested signal.
template <class F>
void LogCreation(const log::Logger& logger, const F& factory, const component::ID& id,
                 component::StabilityLevel level) {
  // The ID's type is the name the configuration used. As Find has already found a factory under
  // that name, the warning can appear only if the factory map also holds the factory under its
  // alias. The test for an empty alias keeps factories without one from warning.
  const component::Type alias = factory.DeprecatedAlias();
  if (!alias.empty() && id.Type().String() == alias.String()) {
    logger.Warn(fmt::format("{} alias is deprecated; use {} instead", text::Quote(alias.String()),
                            text::Quote(factory.Type().String())));
  }
  // Levels are compared by their numbers, so the split relies on less stable levels having smaller
  // ones. Alpha itself is not below alpha and goes to debug.
  if (level.value() < component::StabilityLevelAlpha.value()) {
    logger.Info(level.LogMessage());
  } else {
    logger.Debug(level.LogMessage());
  }
}

// Finds a factory by type alone and returns it as its base class. The result shares ownership, so
// unlike the raw pointer from Find it stays valid after the builder is gone. Null comes back for
// an unknown type and also for a type stored with a null pointer.
template <class F>
std::shared_ptr<component::Factory> FactoryOf(const Factories<F>& factories, const component::Type& type) {
  auto it = factories.find(type);
  if (it == factories.end()) return nullptr;
  return it->second;
}

// One creation of a kind with a next consumer. Stab and create select the signal of the factory
// type X (the base factory, or the profiles-capable one).
template <class X, class Inst, class F, class Settings, class Next, class Stab, class Create>
Result<std::shared_ptr<Inst>> CreateWithNext(std::string_view kind, const Configs& cfgs, const Factories<F>& factories,
                                             const Context& ctx, const Settings& set, std::shared_ptr<Next> next,
                                             Stab stab, Create create) {
  // Tested ahead of the lookups, so a null consumer is reported even when the configuration or the
  // factory is missing as well.
  if (!next) return ErrNilNextConsumer();
  auto found = Find(kind, cfgs, factories, set.ID);
  if (!found.ok()) return found.error();
  const X* f;
  // The branch is chosen at compile time. When X is the map's own factory type, the pointer is
  // used as it is and no cast can fail.
  if constexpr (std::is_same_v<X, F>) {
    f = found->factory;
  } else {
    // The map stores factories by their base type, so support for profiles can only be found out
    // at run time. A factory that does not also implement X gives null here, which is reported as
    // an unsupported signal and not as a missing factory.
    f = dynamic_cast<const X*>(found->factory);
    if (f == nullptr) return pipeline::ErrSignalNotSupported();
  }
  // All checks of the builder have passed by now, so the log lines belong to a creation that is
  // really attempted. They are written before the factory runs and therefore appear even if it
  // returns an error.
  LogCreation(set.Logger, *f, set.ID, (f->*stab)());
  // The factory's result, instance or error, is returned unchanged. The consumer is moved into the
  // call, so next must not be used after this line.
  return (f->*create)(ctx, set, found->cfg, std::move(next));
}

// The counterpart of CreateWithNext for exporters, which pass data to no further consumer. With no
// consumer to test, the first possible failure is a missing configuration; the remaining steps
// keep the same order.
template <class X, class Inst, class F, class Stab, class Create>
Result<std::shared_ptr<Inst>> CreateExporter(const Configs& cfgs, const Factories<F>& factories, const Context& ctx,
                                             const exporter::Settings& set, Stab stab, Create create) {
  auto found = Find("exporter", cfgs, factories, set.ID);
  if (!found.ok()) return found.error();
  const X* f;
  if constexpr (std::is_same_v<X, F>) {
    f = found->factory;
  } else {
    // As with the other kinds, a base factory without profiles support ends here as an unsupported
    // signal, before any logging.
    f = dynamic_cast<const X*>(found->factory);
    if (f == nullptr) return pipeline::ErrSignalNotSupported();
  }
  LogCreation(set.Logger, *f, set.ID, (f->*stab)());
  return (f->*create)(ctx, set, found->cfg);
}

// A connector pair; pairs with profiles on either side need the profiles-capable factory.
template <class X, class Inst, class Next, class Stab, class Create>
Result<std::shared_ptr<Inst>> Connect(const Configs& cfgs, const Factories<connector::Factory>& factories,
                                      const Context& ctx, const connector::Settings& set, std::shared_ptr<Next> next,
                                      pipeline::Signal from, pipeline::Signal to, Stab stab, Create create) {
  // The order of checks matches CreateWithNext: consumer, configuration, factory, then support for
  // the requested pair.
  if (!next) return ErrNilNextConsumer();
  auto found = Find("connector", cfgs, factories, set.ID);
  if (!found.ok()) return found.error();
  const X* f;
  if constexpr (std::is_same_v<X, connector::Factory>) {
    f = found->factory;
  } else {
    // A connector has two signals, so a failed cast is reported with the ID and both of them
    // instead of the general unsupported-signal error. The parameters from and to serve this
    // message alone; which pair is created is decided by stab and create.
    f = dynamic_cast<const X*>(found->factory);
    if (f == nullptr) return connector::ErrDataTypes(set.ID, from, to);
  }
  LogCreation(set.Logger, *f, set.ID, (f->*stab)());
  return (f->*create)(ctx, set, found->cfg, std::move(next));
}

using pipeline::SignalLogs;
using pipeline::SignalMetrics;
using pipeline::SignalProfiles;
using pipeline::SignalTraces;
using CF = connector::Factory;
using XCF = xconnector::Factory;

}  // namespace

// The error is built on the first call and lives until the program ends, so the returned reference
// stays valid. Initialization of a local static is thread-safe, and building it on first use
// avoids depending on the order in which globals of other source files are set up.
const Error& ErrNilNextConsumer() {
  static const Error e = NewError("nil next Consumer");
  return e;
}

// Receivers.

Result<std::shared_ptr<receiver::Traces>> ReceiverBuilder::CreateTraces(const Context& ctx,
                                                                        const receiver::Settings& set,
                                                                        std::shared_ptr<consumer::Traces> next) const {
  // The template arguments name the factory type and the instance type. The two member pointers
  // must belong to the same signal, or the logged stability would describe a different signal from
  // the one created.
  return CreateWithNext<receiver::Factory, receiver::Traces>("receiver", cfgs_, factories_, ctx, set, std::move(next),
                                                             &receiver::Factory::TracesStability,
                                                             &receiver::Factory::CreateTraces);
}
Result<std::shared_ptr<receiver::Metrics>> ReceiverBuilder::CreateMetrics(
    const Context& ctx, const receiver::Settings& set, std::shared_ptr<consumer::Metrics> next) const {
  return CreateWithNext<receiver::Factory, receiver::Metrics>("receiver", cfgs_, factories_, ctx, set, std::move(next),
                                                              &receiver::Factory::MetricsStability,
                                                              &receiver::Factory::CreateMetrics);
}
Result<std::shared_ptr<receiver::Logs>> ReceiverBuilder::CreateLogs(const Context& ctx, const receiver::Settings& set,
                                                                    std::shared_ptr<consumer::Logs> next) const {
  return CreateWithNext<receiver::Factory, receiver::Logs>("receiver", cfgs_, factories_, ctx, set, std::move(next),
                                                           &receiver::Factory::LogsStability,
                                                           &receiver::Factory::CreateLogs);
}
Result<std::shared_ptr<xreceiver::Profiles>> ReceiverBuilder::CreateProfiles(
    const Context& ctx, const receiver::Settings& set, std::shared_ptr<xconsumer::Profiles> next) const {
  // Here X is the profiles-capable factory while factories_ holds receiver::Factory pointers, so
  // this call takes the casting branch and can fail with an unsupported signal even for a
  // configured receiver.
  return CreateWithNext<xreceiver::Factory, xreceiver::Profiles>(
      "receiver", cfgs_, factories_, ctx, set, std::move(next), &xreceiver::Factory::ProfilesStability,
      &xreceiver::Factory::CreateProfiles);
}
std::shared_ptr<component::Factory> ReceiverBuilder::Factory(const component::Type& type) const {
  // The configuration plays no part here: a known type gives its factory even if no receiver of
  // that type is configured.
  return FactoryOf(factories_, type);
}

// Processors.

Result<std::shared_ptr<processor::Traces>> ProcessorBuilder::CreateTraces(
    const Context& ctx, const processor::Settings& set, std::shared_ptr<consumer::Traces> next) const {
  // The kind text only appears in the lookup errors; the types and member pointers decide what is
  // created.
  return CreateWithNext<processor::Factory, processor::Traces>("processor", cfgs_, factories_, ctx, set,
                                                               std::move(next), &processor::Factory::TracesStability,
                                                               &processor::Factory::CreateTraces);
}
Result<std::shared_ptr<processor::Metrics>> ProcessorBuilder::CreateMetrics(
    const Context& ctx, const processor::Settings& set, std::shared_ptr<consumer::Metrics> next) const {
  return CreateWithNext<processor::Factory, processor::Metrics>("processor", cfgs_, factories_, ctx, set,
                                                                std::move(next), &processor::Factory::MetricsStability,
                                                                &processor::Factory::CreateMetrics);
}
Result<std::shared_ptr<processor::Logs>> ProcessorBuilder::CreateLogs(const Context& ctx,
                                                                      const processor::Settings& set,
                                                                      std::shared_ptr<consumer::Logs> next) const {
  return CreateWithNext<processor::Factory, processor::Logs>("processor", cfgs_, factories_, ctx, set, std::move(next),
                                                             &processor::Factory::LogsStability,
                                                             &processor::Factory::CreateLogs);
}
Result<std::shared_ptr<xprocessor::Profiles>> ProcessorBuilder::CreateProfiles(
    const Context& ctx, const processor::Settings& set, std::shared_ptr<xconsumer::Profiles> next) const {
  // A processor factory that handles only traces, metrics and logs fails the cast inside this
  // call, so it is neither logged nor asked to create anything.
  return CreateWithNext<xprocessor::Factory, xprocessor::Profiles>(
      "processor", cfgs_, factories_, ctx, set, std::move(next), &xprocessor::Factory::ProfilesStability,
      &xprocessor::Factory::CreateProfiles);
}
std::shared_ptr<component::Factory> ProcessorBuilder::Factory(const component::Type& type) const {
  return FactoryOf(factories_, type);
}

// Exporters.

Result<std::shared_ptr<exporter::Traces>> ExporterBuilder::CreateTraces(const Context& ctx,
                                                                        const exporter::Settings& set) const {
  // The kind text is fixed inside CreateExporter, so only the types and the two member pointers
  // vary between the exporter methods.
  return CreateExporter<exporter::Factory, exporter::Traces>(
      cfgs_, factories_, ctx, set, &exporter::Factory::TracesStability, &exporter::Factory::CreateTraces);
}
Result<std::shared_ptr<exporter::Metrics>> ExporterBuilder::CreateMetrics(const Context& ctx,
                                                                          const exporter::Settings& set) const {
  return CreateExporter<exporter::Factory, exporter::Metrics>(
      cfgs_, factories_, ctx, set, &exporter::Factory::MetricsStability, &exporter::Factory::CreateMetrics);
}
Result<std::shared_ptr<exporter::Logs>> ExporterBuilder::CreateLogs(const Context& ctx,
                                                                    const exporter::Settings& set) const {
  return CreateExporter<exporter::Factory, exporter::Logs>(
      cfgs_, factories_, ctx, set, &exporter::Factory::LogsStability, &exporter::Factory::CreateLogs);
}
Result<std::shared_ptr<xexporter::Profiles>> ExporterBuilder::CreateProfiles(const Context& ctx,
                                                                             const exporter::Settings& set) const {
  // Naming xexporter::Factory as X, while the map holds exporter::Factory, is what turns on the
  // run-time check for profiles support.
  return CreateExporter<xexporter::Factory, xexporter::Profiles>(
      cfgs_, factories_, ctx, set, &xexporter::Factory::ProfilesStability, &xexporter::Factory::CreateProfiles);
}
std::shared_ptr<component::Factory> ExporterBuilder::Factory(const component::Type& type) const {
  return FactoryOf(factories_, type);
}

// Connectors.

#define KES_CONNECT(Inst, X, From, To, Pair, Next)                                                       \
  ConnectorBuilder::R<Inst> ConnectorBuilder::Create##Pair(const Context& ctx, const S& set,             \
                                                           std::shared_ptr<Next> next) const {           \
    return Connect<X, Inst>(cfgs_, factories_, ctx, set, std::move(next), From, To, &X::Pair##Stability, \
                            &X::Create##Pair);                                                           \
  }

// Each row defines one member function. Pair is pasted into three names: the row TracesToMetrics
// defines CreateTracesToMetrics, which passes on TracesToMetricsStability and
// CreateTracesToMetrics of the factory type X. Inst has to match the From signal and Next the To
// signal. The nine rows without profiles use CF and need no cast; the seven with profiles on
// either side use XCF, so they work only with a factory that implements it.
KES_CONNECT(connector::Traces, CF, SignalTraces, SignalTraces, TracesToTraces, consumer::Traces)
KES_CONNECT(connector::Traces, CF, SignalTraces, SignalMetrics, TracesToMetrics, consumer::Metrics)
KES_CONNECT(connector::Traces, CF, SignalTraces, SignalLogs, TracesToLogs, consumer::Logs)
KES_CONNECT(connector::Traces, XCF, SignalTraces, SignalProfiles, TracesToProfiles, xconsumer::Profiles)
KES_CONNECT(connector::Metrics, CF, SignalMetrics, SignalTraces, MetricsToTraces, consumer::Traces)
KES_CONNECT(connector::Metrics, CF, SignalMetrics, SignalMetrics, MetricsToMetrics, consumer::Metrics)
KES_CONNECT(connector::Metrics, CF, SignalMetrics, SignalLogs, MetricsToLogs, consumer::Logs)
KES_CONNECT(connector::Metrics, XCF, SignalMetrics, SignalProfiles, MetricsToProfiles, xconsumer::Profiles)
KES_CONNECT(connector::Logs, CF, SignalLogs, SignalTraces, LogsToTraces, consumer::Traces)
KES_CONNECT(connector::Logs, CF, SignalLogs, SignalMetrics, LogsToMetrics, consumer::Metrics)
KES_CONNECT(connector::Logs, CF, SignalLogs, SignalLogs, LogsToLogs, consumer::Logs)
KES_CONNECT(connector::Logs, XCF, SignalLogs, SignalProfiles, LogsToProfiles, xconsumer::Profiles)
KES_CONNECT(xconnector::Profiles, XCF, SignalProfiles, SignalTraces, ProfilesToTraces, consumer::Traces)
KES_CONNECT(xconnector::Profiles, XCF, SignalProfiles, SignalMetrics, ProfilesToMetrics, consumer::Metrics)
KES_CONNECT(xconnector::Profiles, XCF, SignalProfiles, SignalLogs, ProfilesToLogs, consumer::Logs)
KES_CONNECT(xconnector::Profiles, XCF, SignalProfiles, SignalProfiles, ProfilesToProfiles, xconsumer::Profiles)

#undef KES_CONNECT

std::shared_ptr<component::Factory> ConnectorBuilder::Factory(const component::Type& type) const {
  // This goes by type, whereas IsConfigured goes by full ID, so a type can have a factory here
  // while no connector of that type is configured.
  return FactoryOf(factories_, type);
}

// Extensions.

Result<std::shared_ptr<extension::Extension>> ExtensionBuilder::Create(const Context& ctx,
                                                                       const extension::Settings& set) const {
  // There is no consumer to test and no cast to a profiles-capable type, so before the factory is
  // called only the two lookups can fail.
  auto found = Find("extension", cfgs_, factories_, set.ID);
  if (!found.ok()) return found.error();
  // Dereferencing is valid because Find has already turned a null factory into an error.
  const extension::Factory& f = *found->factory;
  // An extension factory has one stability level for the whole component, so no member pointer is
  // needed to choose it.
  LogCreation(set.Logger, f, set.ID, f.Stability());
  return f.Create(ctx, set, found->cfg);
}

std::shared_ptr<component::Factory> ExtensionBuilder::Factory(const component::Type& type) const {
  return FactoryOf(factories_, type);
}

// The maps are taken by value and moved on, so the builder owns its own copies and later changes
// to the caller's maps do not reach it. The factories themselves are still shared, through the
// shared pointers in the map. Callers that move their maps in avoid copying them.
std::shared_ptr<ReceiverBuilder> NewReceiver(Configs cfgs, Factories<receiver::Factory> factories) {
  return std::make_shared<ReceiverBuilder>(std::move(cfgs), std::move(factories));
}
std::shared_ptr<ProcessorBuilder> NewProcessor(Configs cfgs, Factories<processor::Factory> factories) {
  return std::make_shared<ProcessorBuilder>(std::move(cfgs), std::move(factories));
}
std::shared_ptr<ExporterBuilder> NewExporter(Configs cfgs, Factories<exporter::Factory> factories) {
  return std::make_shared<ExporterBuilder>(std::move(cfgs), std::move(factories));
}
// The cfgs map given here also answers IsConfigured: an ID in it counts as a connector whether or
// not a factory exists for its type, and a missing factory comes to light only at creation.
std::shared_ptr<ConnectorBuilder> NewConnector(Configs cfgs, Factories<connector::Factory> factories) {
  return std::make_shared<ConnectorBuilder>(std::move(cfgs), std::move(factories));
}
// Returns the concrete builder, which converts to a shared pointer to the Extension interface
// where only that view is needed.
std::shared_ptr<ExtensionBuilder> NewExtension(Configs cfgs, Factories<extension::Factory> factories) {
  return std::make_shared<ExtensionBuilder>(std::move(cfgs), std::move(factories));
}

}  // namespace kes::service::builders
