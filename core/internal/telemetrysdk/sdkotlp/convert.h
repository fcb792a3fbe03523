// The SDK's collected metrics, ended spans and emitted log records as OTLP data.
#pragma once

#include <span>

#include "core/log/field.h"
#include "core/telemetryapi/attribute.h"
#include "core/internal/telemetrysdk/sdklog/sdklog.h"
#include "core/internal/telemetrysdk/sdkmetric/data.h"
#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::sdkotlp {

pmetric::Metrics ToMetrics(const sdkmetric::ResourceMetrics& rm);
// Spans grouped by resource and scope, in the order the groups first appear.
ptrace::Traces ToTraces(std::span<const sdktrace::SpanData> spans);
plog::Logs ToLogs(std::span<const sdklog::ExportRecord> records);

// Puts every attribute into m (lists as lists of values).
void PutAttributes(const pcommon::Map& m, const std::vector<telemetry::attribute::KeyValue>& attrs);
// Sets v to the value (lists and maps nested; unsigned integers above the signed range as text).
void SetValue(const pcommon::Value& v, const log::Value& value);

}  // namespace kes::sdkotlp
