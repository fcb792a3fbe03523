/*
 * Creates the library's feature gates and hands out pointers to them. Each public function
 * registers its gate on its first call and returns the same pointer from then on. A constant at
 * the end of the file calls them all during static initialization, so registration does not wait
 * for the first use.
 */
#include "collection/pkg/tramlet/internal/metadata/feature_gates.h"

#include "core/featuregate/registry.h"

namespace kes::tramlet::metadata {

namespace {

// A compile-time constant, so it is ready before any dynamic initializer runs, even if start-up
// code elsewhere asks for a gate first.
constexpr const char* kReference =
    "https://github.com/kescol/kescol/blob/main/docs/ARCHITECTURE.md#log-pipeline-library-core-collectionpkgtramlet";

// Gives every gate the same reference link; callers supply only what differs.
const featuregate::Gate* Register(const char* id, featuregate::Stage stage, const char* from, const char* desc) {
  return featuregate::GlobalRegistry().MustRegister(
      id, stage, featuregate::WithRegisterFromVersion(from), featuregate::WithRegisterDescription(desc),
      featuregate::WithRegisterReferenceURL(kReference));
}

}  // namespace

const featuregate::Gate* LogsAssignKeysFeatureGate() {
  // The function-local static makes registration happen exactly once, also when several threads
  // make the first call together. The functions below rely on the same rule.
  static const featuregate::Gate* g = Register("logs.assignKeys", featuregate::Stage::kBeta, "v0.93.0",
                                               "When enabled, allows usage of `assign_keys` transformer.");
  return g;
}

const featuregate::Gate* LogsJSONParserArrayFeatureGate() {
  static const featuregate::Gate* g = Register("logs.jsonParserArray", featuregate::Stage::kBeta, "v0.93.0",
                                               "When enabled, allows usage of `json_array_parser`.");
  return g;
}

const featuregate::Gate* ParserURIECSCompliantFeatureGate() {
  static const featuregate::Gate* g =
      Register("parser.uri.ecscompliant", featuregate::Stage::kAlpha, "v0.103.0",
               "When enabled resulting map will be in semconv compliant format.");
  return g;
}

const featuregate::Gate* TramletSynchronousLogEmitterFeatureGate() {
  static const featuregate::Gate* g =
      Register("tramlet.synchronousLogEmitter", featuregate::Stage::kAlpha, "v0.122.0",
               "Prevents possible data loss in Tramlet-based receivers by emitting logs synchronously.");
  return g;
}

const featuregate::Gate* TramletUDPUseStableNetworkAttributesFeatureGate() {
  static const featuregate::Gate* g = Register(
      "tramlet.udp.useStableNetworkAttributes", featuregate::Stage::kAlpha, "v0.158.0",
      "When enabled, the udp_input operator's `add_attributes` option emits stable network semantic convention "
      "attributes (network.transport, network.local.address, server.port, server.address, network.peer.address, "
      "client.port, client.address) instead of the deprecated ones (net.transport, net.host.ip, net.host.port, "
      "net.host.name, net.peer.ip, net.peer.port, net.peer.name).");
  return g;
}

const featuregate::Gate* TramletWindowsEventDrivenScrapingFeatureGate() {
  static const featuregate::Gate* g = Register(
      "tramlet.windows.eventDrivenScraping", featuregate::Stage::kAlpha, "v0.148.0",
      "When enabled, the Tramlet windows input wakes on API signals instead of polling on a fixed interval.");
  return g;
}

namespace {

// Every gate is in the registry from program start, so the collector's gate listing shows them.
const bool kRegistered = [] {
  // A new gate function needs its own call here, or its gate would enter the registry only when
  // some code first asks for it.
  LogsAssignKeysFeatureGate();
  LogsJSONParserArrayFeatureGate();
  ParserURIECSCompliantFeatureGate();
  TramletSynchronousLogEmitterFeatureGate();
  TramletUDPUseStableNetworkAttributesFeatureGate();
  TramletWindowsEventDrivenScrapingFeatureGate();
  // The value itself carries nothing; initializing the constant is what runs the calls above.
  return true;
}();

}  // namespace

}  // namespace kes::tramlet::metadata
