// The inspection subcommands: components, featuregate and validate.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <ostream>
#include <sstream>

#include "core/featuregate/registry.h"
#include "core/kescol/collector.h"
#include "core/kescol/command.h"

namespace kes::kescol {

namespace {

// The types under which factories stand by their own type (not by alias), in byte order.
template <class F>
std::vector<std::shared_ptr<F>> SortFactoriesByType(const FactoryMap<F>& factories) {
  std::vector<std::shared_ptr<F>> out;
  for (const auto& [key, f] : factories) {
    // A factory with a deprecated alias stands in the map under two keys. Only the entry whose key
    // is its own type is kept, so a factory "checked" with the alias "checkedold" is listed once,
    // as "checked".
    if (f->Type() == key) out.push_back(f);
  }
  // Sorting here keeps the listing independent of the map's own iteration order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Type() < b->Type(); });
  return out;
}

using Stability = std::vector<std::pair<std::string, component::StabilityLevel>>;

// Writes one section of the component listing: a key and a sequence with name, module and
// stability for each factory. The stability callback supplies the labels, because they differ by
// kind: three signals for receivers, processors and exporters, nine signal pairs for connectors
// and a single entry for extensions.
template <class F>
void EmitComponents(YAML::Emitter& out, std::string_view key, const FactoryMap<F>& factories, const ModuleMap& modules,
                    const std::function<Stability(const F&)>& stability) {
  out << YAML::Key << std::string(key) << YAML::Value;
  auto sorted = SortFactoriesByType(factories);
  // An empty section is written in flow style as [], so the key still has a list as its value.
  if (sorted.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (const auto& f : sorted) {
    // Modules are looked up by the factory's own type; a type without an entry gets an empty
    // module string instead of an error.
    auto m = modules.find(f->Type());
    out << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value << f->Type().String();
    out << YAML::Key << "module" << YAML::Value << (m == modules.end() ? std::string() : m->second);
    out << YAML::Key << "stability" << YAML::Value << YAML::BeginMap;
    Stability st = stability(*f);
    // Orders the labels by name, so the output does not depend on the order in which the callback
    // lists them.
    std::sort(st.begin(), st.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, level] : st) out << YAML::Key << k << YAML::Value << std::string(level.String());
    out << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndSeq;
}

// The counterpart of EmitComponents for providers and converters. The scheme key is left out of an
// entry that has none, which then shows its module alone.
void EmitWithoutStability(YAML::Emitter& out, std::string_view key, const std::vector<ComponentWithoutStability>& list) {
  out << YAML::Key << std::string(key) << YAML::Value;
  if (list.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (const auto& c : list) {
    out << YAML::BeginMap;
    if (!c.Scheme.empty()) out << YAML::Key << "scheme" << YAML::Value << c.Scheme;
    out << YAML::Key << "module" << YAML::Value << c.Module;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
}

template <class F>
Stability SignalStability(const F& f) {
  return {{"logs", f.LogsStability()}, {"metrics", f.MetricsStability()}, {"traces", f.TracesStability()}};
}

// Cells ending in a tab are padded with spaces to the widest cell of their column plus 2; the last
// cell of a line is written as it is.
std::string AlignColumns(const std::vector<std::vector<std::string>>& rows) {
  // The first pass finds each column's widest cell, the second pads. With the rows {"ID",
  // "Enabled"} and {"abcd", "true"} column 0 is 4 wide, so "ID" gets 4 spaces and "abcd" gets 2.
  // Widths count bytes, not displayed characters.
  std::vector<size_t> widths;
  for (const auto& r : rows) {
    // Written as i + 1 < size because size - 1 would wrap around for an empty row. The padding
    // below uses the same condition, so the width it reads exists and is at least the cell's size,
    // and the subtraction cannot go below zero.
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], r[i].size());
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      if (i + 1 < r.size()) out.append(widths[i] + 2 - r[i].size(), ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace

// Prints the build information and the available components as one YAML document. Without a
// Factories function the component sections come out as empty lists. The document is built in the
// emitter first, so a failure on the way leaves out untouched.
Error ComponentsCommand(const CollectorSettings& set, std::ostream& out) {
  auto factories = set.Factories ? set.Factories() : Result<Factories>(Factories{});
  if (!factories.ok()) return Wrap(factories.error(), "failed to initialize factories");
  const Factories& f = *factories;

  YAML::Emitter y;
  y << YAML::BeginMap;
  y << YAML::Key << "buildinfo" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "command" << YAML::Value << set.BuildInfo.Command;
  y << YAML::Key << "description" << YAML::Value << set.BuildInfo.Description;
  y << YAML::Key << "version" << YAML::Value << set.BuildInfo.Version;
  y << YAML::EndMap;
  EmitComponents<receiver::Factory>(y, "receivers", f.Receivers, f.ReceiverModules,
                                    SignalStability<receiver::Factory>);
  EmitComponents<processor::Factory>(y, "processors", f.Processors, f.ProcessorModules,
                                     SignalStability<processor::Factory>);
  EmitComponents<exporter::Factory>(y, "exporters", f.Exporters, f.ExporterModules,
                                    SignalStability<exporter::Factory>);
  EmitComponents<connector::Factory>(y, "connectors", f.Connectors, f.ConnectorModules, [](const connector::Factory& c) {
    return Stability{{"logs-to-logs", c.LogsToLogsStability()},
                     {"logs-to-metrics", c.LogsToMetricsStability()},
                     {"logs-to-traces", c.LogsToTracesStability()},
                     {"metrics-to-logs", c.MetricsToLogsStability()},
                     {"metrics-to-metrics", c.MetricsToMetricsStability()},
                     {"metrics-to-traces", c.MetricsToTracesStability()},
                     {"traces-to-logs", c.TracesToLogsStability()},
                     {"traces-to-metrics", c.TracesToMetricsStability()},
                     {"traces-to-traces", c.TracesToTracesStability()}};
  });
  EmitComponents<extension::Factory>(y, "extensions", f.Extensions, f.ExtensionModules,
                                     [](const extension::Factory& e) { return Stability{{"extension", e.Stability()}}; });
  const auto& rs = set.ConfigProviderSettings.ResolverSettings;
  EmitWithoutStability(y, "providers", SortProvidersByScheme(set.ProviderModules, rs.ProviderFactories,
                                                             rs.ProviderSettings.Logger));
  auto converters = SortConverterModules(set.ConverterModules);
  // Unlike providers, which are written as [] when there are none, the converters key is dropped
  // altogether.
  if (!converters.empty()) EmitWithoutStability(y, "converters", converters);
  y << YAML::EndMap;
  // The emitter keeps its first error, so one check after the last write covers the whole
  // document.
  if (!y.good()) return NewError(y.GetLastError());
  out << y.c_str() << '\n';
  return Error();
}

// Without arguments prints a table of the registered gates, otherwise the details of the gate
// whose ID equals the first argument; further arguments are ignored.
Error FeatureGateCommand(const std::vector<std::string>& args, std::ostream& out) {
  auto& reg = featuregate::GlobalRegistry();
  if (args.empty()) {
    std::vector<std::vector<std::string>> rows = {{"ID", "Enabled", "Stage", "Description"}};
    reg.VisitAll([&](const featuregate::Gate& g) {
      rows.push_back({g.ID(), g.IsEnabled() ? "true" : "false", std::string(featuregate::StageString(g.Stage())),
                      g.Description()});
    });
    out << AlignColumns(rows);
    out.flush();
    // The state is read after the flush, since a buffered stream may notice a failed write only
    // then.
    return out ? Error() : NewError("write error");
  }
  // The gate is searched for by visiting them all, so this flag is what tells an unknown ID, for
  // which nothing has been printed, from a match.
  bool found = false;
  reg.VisitAll([&](const featuregate::Gate& g) {
    if (g.ID() != args[0]) return;
    found = true;
    out << "Feature: " << g.ID() << "\n";
    out << "Enabled: " << (g.IsEnabled() ? "true" : "false") << "\n";
    out << "Stage: " << featuregate::StageString(g.Stage()) << "\n";
    out << "Description: " << g.Description() << "\n";
    out << "From Version: " << g.FromVersion() << "\n";
    if (!g.ToVersion().empty()) out << "To Version: " << g.ToVersion() << "\n";
  });
  if (!found) return Errorf("feature {} not found", text::Quote(args[0]));
  return Error();
}

// The settings are taken by value, so the flags change only this copy. They have to be applied
// before NewCollector, which is given the updated settings; the result is then that of DryRun.
Error ValidateCommand(const Context& ctx, CollectorSettings set, const FlagSet& flags) {
  if (Error err = UpdateSettingsUsingFlags(set, flags)) return err;
  auto col = NewCollector(set);
  if (!col.ok()) return col.error();
  return (*col)->DryRun(ctx);
}

}  // namespace kes::kescol
