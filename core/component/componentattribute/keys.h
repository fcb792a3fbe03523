// The keys of the "kescol.*" attributes the collector attaches to its own telemetry: the ones that
// identify a component instance (on its logs, spans and, with pipeline telemetry, metrics), the
// outcome of a pipeline call, and the tags of the collector's own exported spans. Every use of such
// a key names the constant here; metric names are not attribute keys and stay with their
// instruments.
#pragma once

#include <string_view>

namespace kes::componentattribute {

// Identity of a component instance.
inline constexpr std::string_view kComponentKind = "kescol.component.kind";
inline constexpr std::string_view kComponentID = "kescol.component.id";
inline constexpr std::string_view kPipelineID = "kescol.pipeline.id";
inline constexpr std::string_view kSignal = "kescol.signal";
// The signal a connector emits (kSignal is the one it consumes).
inline constexpr std::string_view kSignalOutput = "kescol.signal.output";

// The outcome of a call through a pipeline edge: "success", "failure" or "refused".
inline constexpr std::string_view kComponentOutcome = "kescol.component.outcome";

// Tags of the collector's own spans in the span export formats that carry no scope of their own.
inline constexpr std::string_view kScopeName = "kescol.scope.name";
inline constexpr std::string_view kScopeVersion = "kescol.scope.version";
inline constexpr std::string_view kStatusCode = "kescol.status_code";

}  // namespace kes::componentattribute
