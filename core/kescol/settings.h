// The settings a collector and every subcommand are made from, the record of component factories
// the entry point hands over, and the configuration flags (--config, --set, --feature-gates) that
// complete the settings.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/base/text.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/confmap/resolver.h"
#include "core/connector/connector.h"
#include "core/exporter/exporter.h"
#include "core/extension/extension.h"
#include "core/featuregate/registry.h"
#include "core/log/logger.h"
#include "core/internal/telemetrysdk/logcore/logcore.h"
#include "core/processor/processor.h"
#include "core/receiver/receiver.h"
#include "core/service/telemetry/factory.h"

namespace CLI {
class App;
}  // namespace CLI

namespace kes::kescol {

template <class F>
using FactoryMap = std::map<component::Type, std::shared_ptr<F>>;
using ModuleMap = std::map<component::Type, std::string>;

// Every component factory compiled into the collector, by type and by deprecated alias, with the
// telemetry factory and the module text of every type.
struct Factories {
  FactoryMap<receiver::Factory> Receivers;
  FactoryMap<processor::Factory> Processors;
  FactoryMap<exporter::Factory> Exporters;
  FactoryMap<extension::Factory> Extensions;
  FactoryMap<connector::Factory> Connectors;
  std::shared_ptr<const service::servicetelemetry::Factory> Telemetry;
  ModuleMap ReceiverModules;
  ModuleMap ProcessorModules;
  ModuleMap ExporterModules;
  ModuleMap ExtensionModules;
  ModuleMap ConnectorModules;
};

using FactoriesFunc = std::function<Result<Factories>()>;

struct ConfigProviderSettings {
  confmap::ResolverSettings ResolverSettings;
};

struct CollectorSettings {
  // Called anew at every set-up, dry run and partial reload.
  FactoriesFunc Factories;
  component::BuildInfo BuildInfo;
  // When true, SIGINT and SIGTERM are left to the operating system's default action.
  bool DisableGracefulShutdown = false;
  kescol::ConfigProviderSettings ConfigProviderSettings;
  // Provider URI scheme to module text.
  std::map<std::string, std::string> ProviderModules;
  std::vector<std::string> ConverterModules;
  // Added to every logger the collector builds.
  std::vector<logcore::Option> LoggingOptions;
  bool SkipSettingGRPCLogger = false;
};

// Builds a factory map of one kind: every factory under its type and under its non-empty
// deprecated alias. A type or alias already in the map stops the walk with "duplicate component
// factory \"<value>\"" (or "duplicate component factory \"<value>\" (alias of \"<value>\")"); out then holds the factories
// stored before the clash.
template <class F>
Error MakeFactoryMap(const std::vector<std::shared_ptr<F>>& factories, FactoryMap<F>& out) {
  out.clear();
  for (const auto& f : factories) {
    const component::Type type = f->Type();
    if (out.count(type)) return Errorf("duplicate component factory {}", text::Quote(type.String()));
    out.emplace(type, f);
    const component::Type alias = f->DeprecatedAlias();
    if (alias.empty()) continue;
    if (out.count(alias)) {
      return Errorf("duplicate component factory {} (alias of {})", text::Quote(alias.String()),
                    text::Quote(type.String()));
    }
    out.emplace(alias, f);
  }
  return Error();
}

// Adds to modules (one entry per type) an entry for every alias in factories, holding the text
// of its factory's type; returns modules.
template <class F>
ModuleMap& MakeModulesMap(const FactoryMap<F>& factories, ModuleMap& modules) {
  for (const auto& [key, f] : factories) {
    const component::Type alias = f->DeprecatedAlias();
    if (alias.empty()) continue;
    auto it = modules.find(f->Type());
    modules[alias] = it == modules.end() ? std::string() : it->second;
  }
  return modules;
}

// The value behind --config and --set: the --config texts and the URIs made of the --set
// arguments, each in command-line order.
class ConfigFlagValue {
 public:
  Error Set(std::string_view text) {
    values.emplace_back(text);
    return Error();
  }
  // "[" + values joined with ", " + "]".
  std::string String() const;

  std::vector<std::string> values;
  std::vector<std::string> sets;
};

// Turns one --set argument "a.b.c=value" into its configuration source, a "yaml:" URI holding
// one flow mapping. The key path is built structurally from the key's "."-separated segments,
// each written as a quoted key, and only the value is read as YAML, on its own, so no character
// of the key and nothing in the value (" #", ": ", indicators) changes the shape of the document.
// Fails with "missing equal sign" without "=", and with the YAML error of a value that is not
// valid YAML.
Result<std::string> SetFlagSource(std::string_view arg);

// The collector's configuration flags: one set shared by every command that carries them. Each
// command adds the three flags to itself (AddTo); after the command line is parsed, Apply hands
// the collected values to the flag values in command-line order.
class FlagSet {
 public:
  explicit FlagSet(featuregate::Registry* registry);

  // Registers --config, --set and --feature-gates (in that order) on a command of the
  // command-line library; their arguments are collected by Add.
  void AddTo(CLI::App& app);

  // Applies the collected --set and --feature-gates arguments, then forgets them. The first
  // refused argument fails with "invalid argument \"<value>\" for \"<value>\" flag: <value>".
  Error Apply();

  // Adds one argument of a flag by name ("config", "set", "feature-gates"); what AddTo's options
  // do for each occurrence.
  void Add(std::string_view flag, std::string value);

  ConfigFlagValue& Config() { return *config_; }
  const ConfigFlagValue& Config() const { return *config_; }

 private:
  std::shared_ptr<ConfigFlagValue> config_;
  featuregate::FlagValue gates_;
  struct Pending {
    std::string flag;
    std::string value;
  };
  std::vector<Pending> pending_;
};

// The collector's flag set over a feature-gate registry.
std::shared_ptr<FlagSet> flags(featuregate::Registry* registry);

// Completes the settings from the parsed flags: the URIs (--config values, then --set sources)
// replace the settings' URIs when there are any; "at least one config flag must be provided"
// without URIs; the default scheme "env" when none is set; "at least one Provider must be
// supplied" without provider factories.
Error UpdateSettingsUsingFlags(CollectorSettings& set, const FlagSet& flags);

// One provider or converter as the components subcommand lists it.
struct ComponentWithoutStability {
  std::string Scheme;  // left out when empty
  std::string Module;
};

// One entry per provider factory, ordered by the scheme the provider reports.
std::vector<ComponentWithoutStability> SortProvidersByScheme(const std::map<std::string, std::string>& modules,
                                                             const std::vector<confmap::ProviderFactory>& factories,
                                                             const log::Logger& logger);
// One entry per converter module text, ordered by that text.
std::vector<ComponentWithoutStability> SortConverterModules(const std::vector<std::string>& modules);

}  // namespace kes::kescol
