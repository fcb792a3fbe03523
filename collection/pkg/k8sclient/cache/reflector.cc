/*
 * Keeps a sink in step with one resource: a full paged list first, then a stream of changes from
 * that list's version. Run loops over ListAndWatch, which calls ListAll and then repeats the watch
 * until it is stopped or its version has expired. The back-off carries over between rounds and
 * returns to zero on a successful list or a watch event other than an error. Of the changing state
 * only last_rv_ is shared with other threads, under mu_.
 */
#include "collection/pkg/k8sclient/cache/reflector.h"

#include <random>

#include "collection/pkg/k8sclient/rest/status.h"

namespace kes::k8sclient::cache {

namespace {

class ResourceListWatch final : public ListerWatcher {
 public:
  ResourceListWatch(std::shared_ptr<const ResourceClient> c, std::function<void(ListOptions&)> tweak)
      : client_(std::move(c)), tweak_(std::move(tweak)) {}
  Result<nlohmann::json> List(const Context& ctx, const ListOptions& opts) override {
    // A copy, since the caller reuses its options from page to page. The tweak runs last and on
    // each request, so it can override what the reflector set.
    ListOptions o = opts;
    if (tweak_) tweak_(o);
    return client_->List(ctx, o);
  }
  Error Watch(const Context& ctx, const ListOptions& opts, const std::function<bool(WatchEvent)>& on_event) override {
    ListOptions o = opts;
    if (tweak_) tweak_(o);
    return client_->Watch(ctx, o, on_event);
  }

 private:
  std::shared_ptr<const ResourceClient> client_;
  std::function<void(ListOptions&)> tweak_;
};

double Jitter() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return std::uniform_real_distribution<double>(0, 1)(rng);
}

}  // namespace

std::shared_ptr<ListerWatcher> NewListWatch(std::shared_ptr<const ResourceClient> client,
                                            std::function<void(ListOptions&)> tweak) {
  return std::make_shared<ResourceListWatch>(std::move(client), std::move(tweak));
}

Reflector::Reflector(std::string name, std::shared_ptr<ListerWatcher> lw, ReflectorSink* sink, ReflectorOptions opts)
    : name_(std::move(name)), lw_(std::move(lw)), sink_(sink), opts_(std::move(opts)) {}

std::string Reflector::LastSyncResourceVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_rv_;
}

// A backoff_ of zero means no failure since the last success. With the defaults the base goes 800,
// 1600, 3200 ms and on to 30000; the wait is the base times a factor in [1, 2), so the second
// failure waits 1600 to 3200 ms.
std::chrono::milliseconds Reflector::NextBackoff(const Error& err) {
  backoff_ = backoff_.count() == 0 ? opts_.InitialBackoff : std::min(backoff_ * 2, opts_.MaxBackoff);
  auto wait = std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(backoff_.count()) * (1 + Jitter())));
  wait = std::min(wait, opts_.MaxBackoff);
  // Applied after the cap, so the server may ask for a wait longer than MaxBackoff.
  if (auto ra = RetryAfter(err)) wait = std::max<std::chrono::milliseconds>(wait, *ra);
  return wait;
}

Result<std::vector<Object>> Reflector::ListAll(const Context& stop, std::string& rv) {
  for (int attempt = 0;; ++attempt) {
    // Declared inside the loop so that a restart drops the pages already read.
    std::vector<Object> items;
    ListOptions opts{.Limit = opts_.PageSize};
    while (true) {
      auto page = lw_->List(stop, opts);
      if (!page.ok()) {
        // An expired continue token: list again from the start, once.
        if (!opts.Continue.empty() && IsGone(page.error()) && attempt == 0) break;
        return page.error();
      }
      auto& list = *page;
      auto it = list.find("items");
      if (it != list.end() && it->is_array()) {
        for (auto& item : *it) items.push_back(std::make_shared<const nlohmann::json>(std::move(item)));
      }
      // Overwritten by each page, so the caller gets the last page's version.
      rv = MetaField(list, "resourceVersion");
      std::string next = MetaField(list, "continue");
      if (next.empty()) return items;
      opts.Continue = std::move(next);
    }
  }
}

Error Reflector::ListAndWatch(const Context& stop) {
  std::string rv;
  auto items = ListAll(stop, rv);
  if (!items.ok()) return Wrap(items.error(), "failed to list " + name_);
  // The sink gets the list before last_rv_ changes, so LastSyncResourceVersion does not run ahead
  // of what was delivered.
  sink_->Replace(std::move(*items), rv);
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_rv_ = rv;
  }
  backoff_ = std::chrono::milliseconds(0);
  while (!stop.Done()) {
    ListOptions opts{.ResourceVersion = rv, .AllowWatchBookmarks = true,
                     .TimeoutSeconds = static_cast<int64_t>(static_cast<double>(opts_.WatchTimeout.count()) * (1 + Jitter()))};
    // Holds the error an event carries. The callback ends the watch by returning false, and this
    // error then takes precedence over what Watch returns.
    Error status;
    Error err = lw_->Watch(stop, opts, [&](WatchEvent ev) {
      switch (ev.type) {
        case WatchEventType::kError:
          status = StatusErrorFromObject(ev.object->dump());
          return false;
        case WatchEventType::kAdded: sink_->Add(ev.object); break;
        case WatchEventType::kModified: sink_->Update(ev.object); break;
        case WatchEventType::kDeleted: sink_->Delete(ev.object); break;
        case WatchEventType::kBookmark: break;
      }
      // Moved on only after the sink has the event, so a resumed watch starts behind it. Bookmarks
      // move the version without a delivery.
      if (!ev.resource_version.empty()) {
        rv = ev.resource_version;
        std::lock_guard<std::mutex> lock(mu_);
        last_rv_ = rv;
      }
      backoff_ = std::chrono::milliseconds(0);
      return true;
    });
    // Checked before the error, so a watch cut off by the stop is not logged as a failure.
    if (stop.Done()) return Error();
    if (status) err = status;
    if (!err) continue;  // the server ended the watch: resume from rv
    if (IsGone(err)) {
      relist_now_ = true;  // the version is gone: list again at once
      return Wrap(err, "watch of " + name_ + " ended");
    }
    opts_.Logger.Warn("watch failed, retrying", log::String("resource", name_), log::Err(err));
    if (opts_.WatchErrorHandler) opts_.WatchErrorHandler(err);
    // Retry the watch from the same version after a back-off; a 410 on the retry relists.
    if (stop.WaitFor(NextBackoff(err))) return Error();
  }
  return Error();
}

void Reflector::Run(const Context& stop) {
  while (!stop.Done()) {
    Error err = ListAndWatch(stop);
    if (stop.Done()) return;
    if (err && relist_now_) {
      relist_now_ = false;
      opts_.Logger.Info("resourceVersion expired, listing again", log::String("resource", name_), log::Err(err));
      continue;
    }
    // A failed list ends up here, as watch errors other than an expired version are retried inside
    // ListAndWatch. backoff_ is kept between rounds, so repeated failures wait longer.
    if (err) {
      opts_.Logger.Error("failed to list and watch", log::String("resource", name_), log::Err(err));
      if (opts_.WatchErrorHandler) opts_.WatchErrorHandler(err);
      if (stop.WaitFor(NextBackoff(err))) return;
    }
  }
}

}  // namespace kes::k8sclient::cache
