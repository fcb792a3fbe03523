// The OTLP/gRPC exporter (type "otlp_grpc", also accepted under the deprecated name "otlp"):
// sends traces, metrics, logs and profiles to another collector or back end over OTLP/gRPC.
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/exporter/xexporter.h"

namespace kes::otlpexporter {

// "otlp_grpc"
const component::Type& Type();

// Traces, metrics and logs stable, profiles alpha.
std::shared_ptr<xexporter::Factory> NewFactory();

// 5 s timeout; the sending queue on with the exporter helper's defaults; retry on (5 s initial
// interval, 30 s maximum interval, 300 s maximum elapsed time); the gRPC client defaults with gzip
// compression, a 512 KiB write buffer and no keepalive.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::otlpexporter
