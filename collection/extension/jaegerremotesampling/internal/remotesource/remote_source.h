// The remote store of the Jaeger remote-sampling extension: strategies asked of another sampling
// service over gRPC (jaeger.api_v2.SamplingManager), optionally kept for a time to live.
//
// Threads: requests come from the extension's servers, concurrently; the cache is a thread-safe
// LRU of at most kCacheCapacity services. A TTL cache owns one cleaning thread (a Clock ticker of
// the time to live), started at creation and joined by Close; the no-op cache has none.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "collection/extension/jaegerremotesampling/internal/samplingproto/sampling.grpc.pb.h"
#include "collection/extension/jaegerremotesampling/internal/source/source.h"
#include "collection/internal/common/lru/lru.h"
#include "core/base/clock.h"
#include "core/config/configgrpc/configgrpc.h"

namespace kes::jaegerremotesampling::remotesource {

// The most services a TTL cache keeps; the least recently used one goes first.
inline constexpr size_t kCacheCapacity = 4096;

// The generated sampling-manager client on a gRPC connection.
class ConfigManagerProxy {
 public:
  explicit ConfigManagerProxy(const std::shared_ptr<grpc::Channel>& channel);
  // The remote strategy of the service; the context's deadline and cancellation apply to the call,
  // metadata (lower-case names) is sent with it. Fails with "failed to get sampling strategy:
  // <status>".
  Result<source::StrategyPtr> GetSamplingStrategy(const Context& ctx, std::string_view service_name,
                                                  const configopaque::MapList& metadata) const;

 private:
  std::unique_ptr<jaeger::api_v2::SamplingManager::Stub> stub_;
};

std::unique_ptr<ConfigManagerProxy> NewConfigManager(const std::shared_ptr<grpc::Channel>& channel);

// Answers kept per service.
class ServiceStrategyCache {
 public:
  virtual ~ServiceStrategyCache() = default;
  virtual std::optional<source::StrategyPtr> Get(const Context& ctx, std::string_view service_name) const = 0;
  virtual void Put(const Context& ctx, std::string_view service_name, source::StrategyPtr response) = 0;
  // Stops the cleaning thread; calls after the first do nothing.
  virtual Error Close() = 0;
};

// Finds nothing, keeps nothing.
class NoopStrategyCache final : public ServiceStrategyCache {
 public:
  std::optional<source::StrategyPtr> Get(const Context&, std::string_view) const override { return std::nullopt; }
  void Put(const Context&, std::string_view, source::StrategyPtr) override {}
  Error Close() override { return Error(); }
};

// Answers fresh while now is not after their retrieval plus the time to live. A cleaning thread
// drops stale entries once per time to live.
class ServiceStrategyTTLCache final : public ServiceStrategyCache {
 public:
  ServiceStrategyTTLCache(std::chrono::nanoseconds item_ttl, std::shared_ptr<const Clock> clock);
  ~ServiceStrategyTTLCache() override;

  std::optional<source::StrategyPtr> Get(const Context& ctx, std::string_view service_name) const override;
  void Put(const Context& ctx, std::string_view service_name, source::StrategyPtr response) override;
  Error Close() override;

  size_t Len() const { return items_.Len(); }

 private:
  struct Entry {
    Clock::TimePoint retrieved_at;
    source::StrategyPtr strategy_response;
  };
  bool StaleItem(const Entry& e) const { return clock_->Now() > e.retrieved_at + item_ttl_; }
  void PeriodicallyClearCache(std::stop_token stop);

  const std::chrono::nanoseconds item_ttl_;
  const std::shared_ptr<const Clock> clock_;
  mutable lru::Cache<std::string, Entry> items_;
  std::jthread cleaner_;
};

// The remote store: a fresh cached answer, otherwise the remote service's (then cached).
class GRPCRemoteStrategyStore final : public source::Source {
 public:
  GRPCRemoteStrategyStore(configopaque::MapList header_additions, std::unique_ptr<ConfigManagerProxy> delegate,
                          std::shared_ptr<ServiceStrategyCache> cache);

  // Fails with "remote call failed: failed to get sampling strategy: <status>".
  Result<source::StrategyPtr> GetSamplingStrategy(const Context& ctx, std::string_view service_name) const override;
  // The connection and the cache are closed by their owners (the closers NewRemoteSource gives).
  Error Close() override { return Error(); }

 private:
  const configopaque::MapList header_additions_;
  const std::unique_ptr<ConfigManagerProxy> delegate_;
  const std::shared_ptr<ServiceStrategyCache> cache_;
};

struct RemoteSource {
  std::shared_ptr<source::Source> store;
  // The cache, whose Close stops its cleaning thread.
  std::shared_ptr<ServiceStrategyCache> cache;
};

// The remote store on conn, sending the client settings' headers with every request; a reload
// interval above 0 caches answers for that long, otherwise nothing is cached.
RemoteSource NewRemoteSource(const std::shared_ptr<configgrpc::ClientConn>& conn,
                             const configgrpc::ClientConfig& settings, std::chrono::nanoseconds reload_interval,
                             std::shared_ptr<const Clock> clock = SystemClock());

}  // namespace kes::jaegerremotesampling::remotesource
