#include "core/internal/telemetrysdk/sdkprometheus/exporter.h"

namespace kes::sdkprometheus {

Result<std::shared_ptr<Exporter>> Exporter::New(ExporterOptions opts) {
  std::shared_ptr<Exporter> e(new Exporter(std::move(opts)));
  // The server only reaches the exporter while it runs; Shutdown and the destructor stop it first.
  Exporter* raw = e.get();
  auto server = HTTPServer::Start(e->opts_.host, e->opts_.port, [raw](std::string_view path) {
    if (path != "/metrics") return Response{404, "text/plain; charset=utf-8", "404 page not found\n"};
    return Response{200, std::string(sdkmetric::kExpositionContentType), raw->Exposition(Context())};
  });
  if (!server.ok()) {
    return WithCause("binding address " + e->opts_.host + ":" + std::to_string(e->opts_.port) +
                         " for Prometheus exporter: " + server.error().Message(),
                     server.error());
  }
  e->server_ = std::move(*server);
  return e;
}

Exporter::~Exporter() {
  if (server_) server_->Stop();
}

std::string Exporter::Exposition(const Context& ctx) {
  sdkmetric::ResourceMetrics rm;
  // A failed callback leaves its instrument without a value; the rest is still served.
  reader_.Collect(ctx, rm).IgnoreError();
  return sdkmetric::WriteText(rm, opts_.exposition);
}

Error Exporter::Shutdown(const Context& ctx) {
  server_->Stop();
  return reader_.Shutdown(ctx);
}

}  // namespace kes::sdkprometheus
