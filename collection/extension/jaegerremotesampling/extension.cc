/*
 * Runs HTTP and gRPC endpoints that answer from one shared sampling store. Start builds the store
 * first, from a strategies file or a remote service, then passes it to whichever servers are
 * configured. Shutdown goes the other way: servers first, then the closers gathered for a remote
 * source, then a file store. Start returns at its first error and leaves what it has built in the
 * members, where Shutdown finds it.
 */
#include "collection/extension/jaegerremotesampling/extension.h"

#include "collection/extension/jaegerremotesampling/internal/remotesource/remote_source.h"
#include "collection/extension/jaegerremotesampling/internal/source/filesource/file_source.h"
#include "core/log/field.h"

namespace kes::jaegerremotesampling {

JRSExtension::JRSExtension(const Config& cfg, const component::TelemetrySettings& telemetry,
                           std::shared_ptr<const Clock> clock)
    : cfg_(cfg), telemetry_(telemetry), clock_(std::move(clock)) {}

JRSExtension::~JRSExtension() = default;

Error JRSExtension::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  // Config::Validate lets exactly one of File and Remote through, so one of the two source blocks
  // sets sampling_store_.
  if (!cfg_.Source.File.empty()) {
    filesource::Options opts;
    opts.StrategiesFile = cfg_.Source.File;
    opts.ReloadInterval = cfg_.Source.ReloadInterval;
    opts.IncludeDefaultOpStrategies = false;
    auto store = filesource::NewFileSource(opts, telemetry_.Logger, clock_);
    if (!store.ok()) return Wrap(store.error(), "failed to create the local file strategy store");
    sampling_store_ = std::shared_ptr<source::Source>(std::move(store).value());
    file_store_ = true;
  }

  if (cfg_.Source.Remote) {
    configgrpc::Extensions extensions;
    if (host) extensions = host->GetExtensions();
    auto conn = cfg_.Source.Remote->ToClientConn(ctx, host ? &extensions : nullptr, telemetry_);
    if (!conn.ok()) return Wrap(conn.error(), "failed to create the remote strategy store");
    // The channel closes when its last reference goes: the store's and this one.
    closers_.emplace_back([conn = *conn]() mutable {
      conn.reset();
      return Error();
    });
    remotesource::RemoteSource remote =
        remotesource::NewRemoteSource(*conn, *cfg_.Source.Remote, cfg_.Source.ReloadInterval, clock_);
    // Closers run in the order added: this extension's channel reference goes first, then the
    // cache is closed.
    closers_.emplace_back([cache = remote.cache] { return cache->Close(); });
    sampling_store_ = std::move(remote.store);
  }

  if (cfg_.HTTP) {
    auto srv = NewHTTP(telemetry_, *cfg_.HTTP, sampling_store_);
    if (!srv.ok()) return Wrap(srv.error(), "error while creating the HTTP server");
    http_server_ = std::move(srv).value();
    if (Error err = http_server_->Start(ctx, host)) return Wrap(err, "error while starting the HTTP server");
  }

  if (cfg_.GRPC) {
    auto srv = NewGRPC(telemetry_, *cfg_.GRPC, sampling_store_);
    if (!srv.ok()) return Wrap(srv.error(), "error while creating the gRPC server");
    grpc_server_ = std::move(srv).value();
    if (Error err = grpc_server_->Start(ctx, host)) return Wrap(err, "error while starting the gRPC server");
  }
  return Error();
}

Error JRSExtension::Shutdown(const Context& ctx) {
  const log::Logger& logger = telemetry_.Logger;
  // The null checks let this run after a Start that failed early or never ran. Errors are logged
  // and the work goes on, so one failing part does not keep the rest from being shut down.
  if (http_server_) {
    if (Error err = http_server_->Shutdown(ctx))
      logger.Error("error while shutting down the HTTP server", log::Err(err));
  }
  if (grpc_server_) {
    if (Error err = grpc_server_->Shutdown(ctx))
      logger.Error("error while shutting down the gRPC server", log::Err(err));
  }
  for (auto& close : closers_) {
    if (Error err = close()) logger.Error("error while shutting down the sampling store", log::Err(err));
  }
  // Cleared so that a second Shutdown does not run them again.
  closers_.clear();
  // file_store_ tells the two kinds apart: a remote source is released through its closers
  // instead.
  if (file_store_ && sampling_store_) {
    if (Error err = sampling_store_->Close())
      logger.Error("error while shutting down the sampling store", log::Err(err));
  }
  return Error();
}

std::shared_ptr<JRSExtension> NewExtension(const Config& cfg, const component::TelemetrySettings& telemetry,
                                           std::shared_ptr<const Clock> clock) {
  return std::make_shared<JRSExtension>(cfg, telemetry, std::move(clock));
}

}  // namespace kes::jaegerremotesampling
