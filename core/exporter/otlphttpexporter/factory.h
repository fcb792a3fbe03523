// The OTLP/HTTP exporter (type "otlp_http", also accepted under the deprecated name "otlphttp"):
// sends traces, metrics, logs and profiles as OTLP protobuf or JSON POST requests.
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/exporter/xexporter.h"

namespace kes::otlphttpexporter {

// "otlp_http"
const component::Type& Type();

// Traces, metrics and logs stable, profiles alpha.
std::shared_ptr<xexporter::Factory> NewFactory();

// The HTTP client defaults with a 30 s timeout, gzip compression and a 512 KiB write buffer; the
// sending queue on with the exporter helper's defaults; retry on; encoding "proto".
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::otlphttpexporter
