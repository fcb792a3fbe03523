// The keys of the attributes that identify a component in the collector's own telemetry.
#pragma once

#include <string_view>

namespace kes::service::componentattribute {

inline constexpr std::string_view ComponentKindKey = "kescol.component.kind";
inline constexpr std::string_view ComponentIDKey = "kescol.component.id";
inline constexpr std::string_view PipelineIDKey = "kescol.pipeline.id";
inline constexpr std::string_view SignalKey = "kescol.signal";
inline constexpr std::string_view SignalOutputKey = "kescol.signal.output";

}  // namespace kes::service::componentattribute
