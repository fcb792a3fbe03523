// The exporters behind the SDK's readers and processors: OTLP (gRPC or HTTP), the console (one
// OTLP/JSON document per export on standard output) and, for spans, Zipkin's JSON API.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/base/result.h"
#include "core/log/core.h"
#include "core/internal/telemetrysdk/sdklog/sdklog.h"
#include "core/internal/telemetrysdk/sdkmetric/reader.h"
#include "core/internal/telemetrysdk/sdkotlp/transport.h"
#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"

namespace kes::sdkotlp {

// temporality: "cumulative" (default when empty), "delta" or "lowmemory"; histogram_aggregation:
// "explicit_bucket_histogram" (default when empty) or "base2_exponential_bucket_histogram".
Result<std::shared_ptr<sdkmetric::Exporter>> NewOTLPMetricExporter(const OTLPConfig& cfg, const std::string& temporality = "",
                                                                   const std::string& histogram_aggregation = "");
Result<std::shared_ptr<sdktrace::SpanExporter>> NewOTLPSpanExporter(const OTLPConfig& cfg);
Result<std::shared_ptr<sdklog::Exporter>> NewOTLPLogExporter(const OTLPConfig& cfg);

// Console exporters write to out (standard output when null).
std::shared_ptr<sdkmetric::Exporter> NewConsoleMetricExporter(std::shared_ptr<log::WriteSyncer> out = nullptr);
std::shared_ptr<sdktrace::SpanExporter> NewConsoleSpanExporter(std::shared_ptr<log::WriteSyncer> out = nullptr);
std::shared_ptr<sdklog::Exporter> NewConsoleLogExporter(std::shared_ptr<log::WriteSyncer> out = nullptr);

// Posts spans as Zipkin v2 JSON to endpoint (an http or https URL).
Result<std::shared_ptr<sdktrace::SpanExporter>> NewZipkinSpanExporter(const std::string& endpoint,
                                                                      std::chrono::milliseconds timeout);

// The Zipkin v2 JSON of the spans.
std::string ZipkinJSON(std::span<const sdktrace::SpanData> spans);

}  // namespace kes::sdkotlp
