/*
 * Puts together the settings the collector command starts from: which component factories it has,
 * which configuration providers it can read from, and the module string recorded for each. The
 * components function goes through the kinds one after another, and Fill turns each list of
 * factory and module pairs into a factory map and a module map. BuildCollectorSettings ties it
 * together: it stores components as a function to be called later, but runs ProviderFactories and
 * ProviderModules at once. The two provider functions depend on each other through the order of
 * their lists. No state is kept between calls.
 */
#include "cmd/kescol/components.h"

#include "collection/connector/countconnector/factory.h"
#include "collection/connector/routingconnector/factory.h"
#include "collection/connector/spanmetricsconnector/factory.h"
#include "collection/extension/bearertokenauthextension/factory.h"
#include "collection/extension/headerssetterextension/factory.h"
#include "collection/extension/oauth2clientauthextension/factory.h"
#include "collection/extension/oidcauthextension/factory.h"
#include "collection/extension/healthcheckextension/factory.h"
#include "collection/extension/jaegerremotesampling/factory.h"
#include "collection/extension/pprofextension/factory.h"
#include "collection/extension/k8sleaderelector/factory.h"
#include "collection/extension/storage/filestorage/factory.h"
#include "collection/processor/attributesprocessor/factory.h"
#include "collection/processor/cumulativetodeltaprocessor/factory.h"
#include "collection/processor/filterprocessor/factory.h"
#include "collection/processor/groupbyattrsprocessor/factory.h"
#include "collection/processor/metricstarttimeprocessor/factory.h"
#include "collection/processor/redactionprocessor/factory.h"
#include "collection/processor/resourcedetectionprocessor/factory.h"
#include "collection/processor/resourceprocessor/factory.h"
#include "collection/processor/spanprocessor/factory.h"
#include "collection/processor/probabilisticsamplerprocessor/factory.h"
#include "collection/processor/tailsamplingprocessor/factory.h"
#include "collection/processor/transformprocessor/factory.h"
#include "core/confmap/provider/envprovider/provider.h"
#include "core/confmap/provider/fileprovider/provider.h"
#include "core/confmap/provider/httpprovider/provider.h"
#include "core/confmap/provider/httpsprovider/provider.h"
#include "core/confmap/provider/yamlprovider/provider.h"
#include "core/connector/forwardconnector/factory.h"
#include "core/exporter/debugexporter/factory.h"
#include "core/exporter/otlpexporter/factory.h"
#include "core/exporter/otlphttpexporter/factory.h"
#include "core/extension/memorylimiterextension/factory.h"
#include "core/extension/zpagesextension/factory.h"
#include "core/processor/batchprocessor/factory.h"
#include "core/processor/memorylimiterprocessor/factory.h"
#include "core/receiver/otlpreceiver/factory.h"
#include "core/service/telemetry/kesconftelemetry/factory.h"

namespace kes::kescolcmd {

namespace {

// The module roots.
constexpr std::string_view kCoreRoot = "corvane.io/kestrion/core";
// Used for components whose headers lie under collection/, while kCoreRoot serves those under
// core/. The path given to Module repeats the header's directory below that root, so a new entry
// needs the matching root and path.
constexpr std::string_view kCollectionRoot = "corvane.io/kestrion/collection";
// BuildCollectorSettings repeats this number without the "v" in BuildInfo, so the two have to be
// changed together.
constexpr std::string_view kComponentVersion = "v0.158.0";
// Providers carry a version number of their own; only ProviderModules uses it.
constexpr std::string_view kProviderVersion = "v1.64.0";

// Joins root and path with a slash and adds the version after a blank. The path
// "receiver/otlpreceiver" with kComponentVersion gives a string ending in "/receiver/otlpreceiver
// v0.158.0". The views are copied into strings first because a string and a string_view cannot be
// joined with + in older language standards.
std::string Module(std::string_view root, std::string_view path, std::string_view version) {
  return std::string(root) + "/" + std::string(path) + " " + std::string(version);
}

// Keeps each factory and its module string side by side in one list, so the two cannot drift
// apart, then splits them into the two output maps. The type key comes from the factory itself and
// is not written out in the list.
template <class F>
Error Fill(const std::vector<std::pair<std::shared_ptr<F>, std::string>>& list, kescol::FactoryMap<F>& factories,
           kescol::ModuleMap& modules) {
  std::vector<std::shared_ptr<F>> fs;
  fs.reserve(list.size());
  for (const auto& [f, m] : list) fs.push_back(f);
  // Returns before modules is touched, so on an error that map keeps its former content.
  if (Error err = kescol::MakeFactoryMap(fs, factories)) return err;
  // Drops earlier entries, so the map starts from this list alone.
  modules.clear();
  // Assignment by key means that if two factories had the same type, the later module string would
  // replace the earlier one.
  for (const auto& [f, m] : list) modules[f->Type()] = m;
  // Comes last because it is handed both maps, which by now hold the whole list.
  kescol::MakeModulesMap(factories, modules);
  return Error();
}

}  // namespace

// Makes new factories on each call. To add a component, include its factory header and add a pair
// to the block of its kind; the map and module entries follow from that. The first block that
// fails ends the function.
Result<kescol::Factories> components() {
  kescol::Factories f;
  // There is a single telemetry factory rather than a map of them, so it is set directly and gets
  // no module string.
  f.Telemetry = service::kesconftelemetry::NewFactory();

  // Extensions.
  if (Error err = Fill<extension::Factory>(
          {
              {zpagesextension::NewFactory(), Module(kCoreRoot, "extension/zpagesextension", kComponentVersion)},
              {memorylimiterextension::NewFactory(),
               Module(kCoreRoot, "extension/memorylimiterextension", kComponentVersion)},
              {bearertokenauthextension::NewFactory(),
               Module(kCollectionRoot, "extension/bearertokenauthextension", kComponentVersion)},
              {headerssetterextension::NewFactory(),
               Module(kCollectionRoot, "extension/headerssetterextension", kComponentVersion)},
              {oauth2clientauthextension::NewFactory(),
               Module(kCollectionRoot, "extension/oauth2clientauthextension", kComponentVersion)},
              {oidcauthextension::NewFactory(), Module(kCollectionRoot, "extension/oidcauthextension", kComponentVersion)},
              {filestorage::NewFactory(),
               Module(kCollectionRoot, "extension/storage/filestorage", kComponentVersion)},
              {healthcheckextension::NewFactory(),
               Module(kCollectionRoot, "extension/healthcheckextension", kComponentVersion)},
              {pprofextension::NewFactory(), Module(kCollectionRoot, "extension/pprofextension", kComponentVersion)},
              {jaegerremotesampling::NewFactory(),
               Module(kCollectionRoot, "extension/jaegerremotesampling", kComponentVersion)},
              {k8sleaderelector::NewFactory(), Module(kCollectionRoot, "extension/k8sleaderelector", kComponentVersion)},
          },
          f.Extensions, f.ExtensionModules)) {
    // The local f is dropped here, so the caller receives the error alone and never a partly
    // filled set. The blocks below do the same.
    return err;
  }
  // Receivers.
  if (Error err = Fill<receiver::Factory>(
          {
              {otlpreceiver::NewFactory(), Module(kCoreRoot, "receiver/otlpreceiver", kComponentVersion)},
          },
          f.Receivers, f.ReceiverModules)) {
    return err;
  }
  // Exporters.
  if (Error err = Fill<exporter::Factory>(
          {
              {debugexporter::NewFactory(), Module(kCoreRoot, "exporter/debugexporter", kComponentVersion)},
              {otlpexporter::NewFactory(), Module(kCoreRoot, "exporter/otlpexporter", kComponentVersion)},
              {otlphttpexporter::NewFactory(), Module(kCoreRoot, "exporter/otlphttpexporter", kComponentVersion)},
          },
          f.Exporters, f.ExporterModules)) {
    return err;
  }
  // Processors.
  if (Error err = Fill<processor::Factory>(
          {
              {batchprocessor::NewFactory(), Module(kCoreRoot, "processor/batchprocessor", kComponentVersion)},
              {memorylimiterprocessor::NewFactory(),
               Module(kCoreRoot, "processor/memorylimiterprocessor", kComponentVersion)},
              {filterprocessor::NewFactory(), Module(kCollectionRoot, "processor/filterprocessor", kComponentVersion)},
              {transformprocessor::NewFactory(),
               Module(kCollectionRoot, "processor/transformprocessor", kComponentVersion)},
              {groupbyattrsprocessor::NewFactory(),
               Module(kCollectionRoot, "processor/groupbyattrsprocessor", kComponentVersion)},
              {redactionprocessor::NewFactory(),
               Module(kCollectionRoot, "processor/redactionprocessor", kComponentVersion)},
              {attributesprocessor::NewFactory(),
               Module(kCollectionRoot, "processor/attributesprocessor", kComponentVersion)},
              {resourceprocessor::NewFactory(),
               Module(kCollectionRoot, "processor/resourceprocessor", kComponentVersion)},
              {resourcedetectionprocessor::NewFactory(),
               Module(kCollectionRoot, "processor/resourcedetectionprocessor", kComponentVersion)},
              {spanprocessor::NewFactory(), Module(kCollectionRoot, "processor/spanprocessor", kComponentVersion)},
              {probabilisticsamplerprocessor::NewFactory(),
               Module(kCollectionRoot, "processor/probabilisticsamplerprocessor", kComponentVersion)},
              {tailsamplingprocessor::NewFactory(),
               Module(kCollectionRoot, "processor/tailsamplingprocessor", kComponentVersion)},
              {cumulativetodeltaprocessor::NewFactory(),
               Module(kCollectionRoot, "processor/cumulativetodeltaprocessor", kComponentVersion)},
              {metricstarttimeprocessor::NewFactory(),
               Module(kCollectionRoot, "processor/metricstarttimeprocessor", kComponentVersion)},
          },
          f.Processors, f.ProcessorModules)) {
    return err;
  }
  // Connectors.
  if (Error err = Fill<connector::Factory>(
          {
              {forwardconnector::NewFactory(), Module(kCoreRoot, "connector/forwardconnector", kComponentVersion)},
              {routingconnector::NewFactory(), Module(kCollectionRoot, "connector/routingconnector", kComponentVersion)},
              {countconnector::NewFactory(), Module(kCollectionRoot, "connector/countconnector", kComponentVersion)},
              {spanmetricsconnector::NewFactory(),
               Module(kCollectionRoot, "connector/spanmetricsconnector", kComponentVersion)},
          },
          f.Connectors, f.ConnectorModules)) {
    return err;
  }
  // Reached only after all five Fill calls have succeeded.
  return f;
}

// The order here is part of the contract with ProviderModules, which matches these factories to
// its paths by index. A provider added or moved here needs the same change in kPaths.
std::vector<confmap::ProviderFactory> ProviderFactories() {
  return {envprovider::NewFactory(), fileprovider::NewFactory(), httpprovider::NewFactory(),
          httpsprovider::NewFactory(), yamlprovider::NewFactory()};
}

// Maps each provider's scheme to its module string. At index 1, for instance, the file provider is
// created, its scheme becomes the key, and the value ends in "/confmap/provider/fileprovider
// v1.64.0".
std::map<std::string, std::string> ProviderModules() {
  // Must have the same length and order as the list in ProviderFactories. The loop runs over the
  // factories, so a missing path would be read past the end of this array, and swapped paths would
  // compile but label the wrong schemes.
  static constexpr std::string_view kPaths[] = {"confmap/provider/envprovider", "confmap/provider/fileprovider",
                                                "confmap/provider/httpprovider", "confmap/provider/httpsprovider",
                                                "confmap/provider/yamlprovider"};
  std::map<std::string, std::string> out;
  const auto factories = ProviderFactories();
  for (size_t i = 0; i < factories.size(); ++i) {
    // The scheme is asked of a provider, not of its factory, so one is created with default
    // settings just for that and let go at the end of the pass.
    auto p = factories[i].Create(confmap::ProviderSettings{});
    out[p->Scheme()] = Module(kCoreRoot, kPaths[i], kProviderVersion);
  }
  return out;
}

kescol::CollectorSettings BuildCollectorSettings() {
  kescol::CollectorSettings set;
  // Stores the function, not its result. The factories are made, and any error from them appears,
  // only when the holder of these settings calls it.
  set.Factories = components;
  set.BuildInfo = {"kescol", "Corvane build of Kestrion", "0.158.0"};
  // The name is a negative, so false leaves graceful shutdown on.
  set.DisableGracefulShutdown = false;
  set.ConfigProviderSettings.ResolverSettings.ProviderFactories = ProviderFactories();
  // Calls ProviderFactories a second time for its own use; the factories stored just above are not
  // touched by it.
  set.ProviderModules = ProviderModules();
  set.SkipSettingGRPCLogger = false;
  return set;
}

}  // namespace kes::kescolcmd
