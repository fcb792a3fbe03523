// The reflector: lists a resource (in pages), hands the list to its sink, then watches from the
// list's resourceVersion (with bookmarks), handing each change to the sink. A watch that ends is
// resumed from the last resourceVersion seen, so nothing is lost or delivered twice; a 410 Gone
// (an expired resourceVersion or continue token) leads to a new list. Failures are logged and
// retried after a jittered exponential back-off (at least the server's Retry-After). Everything
// ends promptly when the stop context is done.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collection/pkg/k8sclient/dynamic/resource_client.h"
#include "core/log/logger.h"

namespace kes::k8sclient::cache {

// The list and watch calls of one resource.
class ListerWatcher {
 public:
  virtual ~ListerWatcher() = default;
  virtual Result<nlohmann::json> List(const Context& ctx, const ListOptions& opts) = 0;
  virtual Error Watch(const Context& ctx, const ListOptions& opts, const std::function<bool(WatchEvent)>& on_event) = 0;
};

// A ListerWatcher over a resource client; tweak (may be empty) changes the options of every list
// and watch request (selectors).
std::shared_ptr<ListerWatcher> NewListWatch(std::shared_ptr<const ResourceClient> client,
                                            std::function<void(ListOptions&)> tweak = nullptr);

// Where the reflector delivers. Called from the reflector's thread, one call at a time.
class ReflectorSink {
 public:
  virtual ~ReflectorSink() = default;
  virtual void Replace(std::vector<Object> items, const std::string& resource_version) = 0;
  virtual void Add(Object obj) = 0;
  virtual void Update(Object obj) = 0;
  virtual void Delete(Object obj) = 0;
};

struct ReflectorOptions {
  int64_t PageSize = 500;
  // Each watch request asks the server to end it after a random time in [WatchTimeout, 2 x WatchTimeout).
  std::chrono::seconds WatchTimeout{300};
  std::chrono::milliseconds InitialBackoff{800};
  std::chrono::milliseconds MaxBackoff{30000};
  log::Logger Logger;
  // Called with every list or watch failure (after it is logged).
  std::function<void(const Error&)> WatchErrorHandler;
};

class Reflector {
 public:
  Reflector(std::string name, std::shared_ptr<ListerWatcher> lw, ReflectorSink* sink, ReflectorOptions opts);
  // Runs until stop is done.
  void Run(const Context& stop);
  std::string LastSyncResourceVersion() const;

 private:
  // One list and the watches that follow it; returns when a relist is needed (the error says
  // why) or stop is done.
  Error ListAndWatch(const Context& stop);
  Result<std::vector<Object>> ListAll(const Context& stop, std::string& rv);
  std::chrono::milliseconds NextBackoff(const Error& err);

  const std::string name_;
  std::shared_ptr<ListerWatcher> lw_;
  ReflectorSink* sink_;
  ReflectorOptions opts_;
  std::chrono::milliseconds backoff_{0};
  bool relist_now_ = false;
  mutable std::mutex mu_;
  std::string last_rv_;
};

}  // namespace kes::k8sclient::cache
