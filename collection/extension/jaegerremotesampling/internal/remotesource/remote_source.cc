/*
 * Gets sampling strategies from a remote gRPC service and can keep the answers for a time. A
 * request enters through the store, which asks the cache first; on a miss the proxy makes the
 * blocking call, and a successful answer is put in the cache before it is returned. Failures are
 * passed back wrapped and are not cached. The store runs on its callers' threads and shares the
 * cache with one cleaning thread, which Close has to stop.
 */
#include "collection/extension/jaegerremotesampling/internal/remotesource/remote_source.h"

#include <cctype>
#include <vector>

#include "core/pdata/kesgrpc/status.h"

namespace kes::jaegerremotesampling::remotesource {

ConfigManagerProxy::ConfigManagerProxy(const std::shared_ptr<grpc::Channel>& channel)
    : stub_(jaeger::api_v2::SamplingManager::NewStub(channel)) {}

Result<source::StrategyPtr> ConfigManagerProxy::GetSamplingStrategy(const Context& ctx, std::string_view service_name,
                                                                    const configopaque::MapList& metadata) const {
  jaeger::api_v2::SamplingStrategyParameters params;
  params.set_servicename(std::string(service_name));
  auto rsp = std::make_shared<jaeger::api_v2::SamplingStrategyResponse>();
  grpc::ClientContext cc;
  grpc::Status st;
  {
    // The option captures metadata by reference, which holds because the call below is synchronous
    // and ends within this block.
    const std::vector<pdata::kesgrpc::CallOption> opts{[&metadata](grpc::ClientContext& c) {
      for (const auto& h : metadata) {
        std::string name = h.Name;
        // gRPC takes only lower-case metadata keys, so "X-Tenant" is sent as "x-tenant". The cast
        // to unsigned char is needed because tolower is undefined for negative values.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        c.AddMetadata(name, h.Value.value());
      }
    }};
    pdata::kesgrpc::detail::ClientCallScope scope(ctx, &cc, opts);
    st = stub_->GetSamplingStrategy(&cc, params, rsp.get());
  }
  if (!st.ok()) return Wrap(pdata::kesgrpc::ErrorFromStatus(st), "failed to get sampling strategy");
  return source::StrategyPtr(std::move(rsp));
}

std::unique_ptr<ConfigManagerProxy> NewConfigManager(const std::shared_ptr<grpc::Channel>& channel) {
  return std::make_unique<ConfigManagerProxy>(channel);
}

ServiceStrategyTTLCache::ServiceStrategyTTLCache(std::chrono::nanoseconds item_ttl, std::shared_ptr<const Clock> clock)
    : item_ttl_(item_ttl), clock_(std::move(clock)), items_(kCacheCapacity) {
  // Started in the body, once the other members are built, since the thread uses them at once
  // through this.
  cleaner_ = std::jthread([this](std::stop_token stop) { PeriodicallyClearCache(stop); });
}

ServiceStrategyTTLCache::~ServiceStrategyTTLCache() { Close().IgnoreError(); }

std::optional<source::StrategyPtr> ServiceStrategyTTLCache::Get(const Context&, std::string_view service_name) const {
  auto e = items_.Get(service_name);
  // A stale entry is only hidden here; it stays in the cache until a Put replaces it, the cleaner
  // removes it or the LRU evicts it.
  if (!e || StaleItem(*e)) return std::nullopt;
  return e->strategy_response;
}

void ServiceStrategyTTLCache::Put(const Context&, std::string_view service_name, source::StrategyPtr response) {
  // The time is read after the remote call has returned, so a slow call does not use up part of
  // the answer's life.
  items_.Add(std::string(service_name), Entry{clock_->Now(), std::move(response)});
}

Error ServiceStrategyTTLCache::Close() {
  // After the join the thread is no longer joinable, so the destructor may call Close again after
  // an explicit one.
  if (cleaner_.joinable()) {
    cleaner_.request_stop();
    cleaner_.join();
  }
  return Error();
}

// With a time to live of 10 s and ticks at 10 s and 20 s, an entry put at 1 s is 9 s old at the
// first tick and stays until the second.
void ServiceStrategyTTLCache::PeriodicallyClearCache(std::stop_token stop) {
  auto ticker = clock_->NewTicker(item_ttl_);
  while (ticker->Wait(stop)) {
    for (const std::string& key : items_.Keys()) {
      // An entry refreshed between the look and the removal is lost; the next request asks again.
      auto e = items_.Peek(key);
      if (e && StaleItem(*e)) items_.Remove(key);
    }
  }
}

GRPCRemoteStrategyStore::GRPCRemoteStrategyStore(configopaque::MapList header_additions,
                                                 std::unique_ptr<ConfigManagerProxy> delegate,
                                                 std::shared_ptr<ServiceStrategyCache> cache)
    : header_additions_(std::move(header_additions)), delegate_(std::move(delegate)), cache_(std::move(cache)) {}

Result<source::StrategyPtr> GRPCRemoteStrategyStore::GetSamplingStrategy(const Context& ctx,
                                                                         std::string_view service_name) const {
  // No lock spans the lookup and the Put, so two simultaneous misses for one service both call the
  // remote.
  if (auto cached = cache_->Get(ctx, service_name)) return *cached;
  auto rsp = delegate_->GetSamplingStrategy(ctx, service_name, header_additions_);
  if (!rsp.ok()) return Wrap(rsp.error(), "remote call failed");
  cache_->Put(ctx, service_name, *rsp);
  return rsp;
}

RemoteSource NewRemoteSource(const std::shared_ptr<configgrpc::ClientConn>& conn,
                             const configgrpc::ClientConfig& settings, std::chrono::nanoseconds reload_interval,
                             std::shared_ptr<const Clock> clock) {
  std::shared_ptr<ServiceStrategyCache> cache;
  // Zero and negative intervals both get the no-op cache, so the store can use its cache without a
  // null check.
  if (reload_interval.count() > 0) {
    cache = std::make_shared<ServiceStrategyTTLCache>(reload_interval, std::move(clock));
  } else {
    cache = std::make_shared<NoopStrategyCache>();
  }
  auto store = std::make_shared<GRPCRemoteStrategyStore>(settings.Headers, NewConfigManager(conn->Channel()), cache);
  // The store holds its own reference to the cache, but its Close leaves the cache alone; the
  // caller stops the cleaner through the cache returned here.
  return RemoteSource{std::move(store), std::move(cache)};
}

}  // namespace kes::jaegerremotesampling::remotesource
