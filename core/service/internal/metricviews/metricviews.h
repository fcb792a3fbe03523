// The views that trim the collector's own metrics at the telemetry levels below detailed: whole
// instrumentation libraries and the costlier instruments are dropped, and the failure counters of
// the exporter helper lose their error attributes. The service hands DefaultViews to the meter
// provider's creator, which applies them when the configuration names no views.
#pragma once

#include <string_view>
#include <vector>

#include "core/config/configtelemetry/level.h"
#include "core/internal/telemetrysdk/sdkconfig/config.h"

namespace kes::service::metricviews {

// The instrumentation scopes the views select.
inline constexpr std::string_view kGRPCInstrumentationScope = "kescol/config/configgrpc";
inline constexpr std::string_view kHTTPInstrumentationScope = "kescol/config/confighttp";
inline constexpr std::string_view kProcessorHelperScope = "kescol/processor/processorhelper";
inline constexpr std::string_view kArrowRecordScope = "kescol/collection/internal/arrow/record";
inline constexpr std::string_view kNetStatsScope = "kescol/collection/internal/netstats";
inline constexpr std::string_view kExporterHelperScope = "kescol/exporter/exporterhelper";
inline constexpr std::string_view kBatchProcessorScope = "kescol/processor/batchprocessor";
inline constexpr std::string_view kServiceScope = "kescol/service";

// The views of a level, in a fixed order; none at the detailed level (nor at none).
std::vector<sdkconfig::View> DefaultViews(configtelemetry::Level level);

}  // namespace kes::service::metricviews
