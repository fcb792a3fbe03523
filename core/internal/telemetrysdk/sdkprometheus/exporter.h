// The Prometheus pull exporter: a metric reader whose data is collected at every scrape and
// offered in the text exposition format at "/metrics" over HTTP on the configured host and port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/result.h"
#include "core/internal/telemetrysdk/sdkmetric/exposition.h"
#include "core/internal/telemetrysdk/sdkmetric/reader.h"
#include "core/internal/telemetrysdk/sdkprometheus/server.h"

namespace kes::sdkprometheus {

struct ExporterOptions {
  std::string host = "localhost";
  uint16_t port = 9464;
  sdkmetric::ExpositionOptions exposition;
};

class Exporter final : public sdkmetric::Reader {
 public:
  // Binds host:port and starts serving; a host or port that cannot be bound fails with
  // "binding address <host>:<port> for Prometheus exporter: <cause>".
  static Result<std::shared_ptr<Exporter>> New(ExporterOptions opts);
  ~Exporter() override;

  // The port the endpoint listens on (the chosen one when the options asked for port 0).
  uint16_t Port() const { return server_->Port(); }
  // What a scrape answers now.
  std::string Exposition(const Context& ctx);

  Error Register(std::weak_ptr<sdkmetric::Producer> producer) override { return reader_.Register(std::move(producer)); }
  Error Collect(const Context& ctx, sdkmetric::ResourceMetrics& out) override { return reader_.Collect(ctx, out); }
  Error ForceFlush(const Context&) override { return Error(); }
  // Stops the endpoint and the reader.
  Error Shutdown(const Context& ctx) override;

 private:
  explicit Exporter(ExporterOptions opts) : opts_(std::move(opts)) {}

  ExporterOptions opts_;
  sdkmetric::ManualReader reader_;
  std::unique_ptr<HTTPServer> server_;
};

}  // namespace kes::sdkprometheus
