/*
 * Keeps a cached copy of one resource and tells registered handlers how it changes. The
 * reflector's thread delivers lists and events; each object goes through the transform, into the
 * indexer, and then to the handlers. Delivery, resync and changes to the handler list hold
 * dispatch_mu_, so an informer's handlers run one at a time and must not add or remove handlers on
 * it. The factory shares one informer per resource and runs each on its own thread until Shutdown;
 * Lister reads the cache.
 */
#include "collection/pkg/k8sclient/cache/shared_informer.h"

#include <set>

namespace kes::k8sclient::cache {

Object DeletedObjectOf(const DeletedObject& d) {
  if (const auto* t = std::get_if<DeletedFinalStateUnknown>(&d)) return t->obj;
  return std::get<Object>(d);
}

SharedIndexInformer::SharedIndexInformer(std::string name, std::shared_ptr<ListerWatcher> lw, SharedInformerOptions opts)
    : name_(std::move(name)),
      opts_(std::move(opts)),
      indexer_(MetaNamespaceKeyFunc, opts_.Indexers),
      watch_error_handler_(opts_.Reflector.WatchErrorHandler),
      reflector_(name_, std::move(lw), this, ReflectorOptionsOf(opts_.Reflector)) {}

SharedIndexInformer::~SharedIndexInformer() = default;

Error SharedIndexInformer::SetTransform(TransformFunc fn) {
  // Refused once Run has begun, because the reflector's thread then reads transform_.
  if (started_.load()) return NewError("informer has already started");
  transform_ = std::move(fn);
  return Error();
}

Error SharedIndexInformer::SetWatchErrorHandler(std::function<void(const Error&)> fn) {
  if (started_.load()) return NewError("informer has already started");
  watch_error_handler_ = std::move(fn);
  return Error();
}

ReflectorOptions SharedIndexInformer::ReflectorOptionsOf(ReflectorOptions o) {
  // The reflector takes its options at construction, so it gets a forwarder that looks up
  // watch_error_handler_ at each call; SetWatchErrorHandler can thus still replace the handler
  // before the start.
  o.WatchErrorHandler = [this](const Error& err) {
    if (watch_error_handler_) watch_error_handler_(err);
  };
  return o;
}

Result<std::shared_ptr<Registration>> SharedIndexInformer::AddEventHandler(ResourceEventHandlerFuncs funcs) {
  return AddEventHandlerWithResyncPeriod(std::move(funcs), opts_.ResyncPeriod);
}

Result<std::shared_ptr<Registration>> SharedIndexInformer::AddEventHandlerWithResyncPeriod(
    ResourceEventHandlerFuncs funcs, std::chrono::nanoseconds resync) {
  if (stopped_.load()) return NewError("handler was not added to shared informer because it has stopped already");
  auto reg = std::make_shared<Registration>();
  reg->funcs_ = std::move(funcs);
  reg->resync_ = resync;
  // Held across joining and replay, so that no change slips between the two: the handler sees the
  // current objects first and later events after them.
  std::lock_guard<std::mutex> lock(dispatch_mu_);
  regs_.push_back(reg);
  if (synced_.load()) {
    // Joining a running informer: the current objects first, as the initial list.
    for (const Object& obj : indexer_.List()) {
      if (reg->funcs_.AddFunc) Call("add", [&] { reg->funcs_.AddFunc(obj, true); });
    }
    reg->synced_.store(true);
  }
  return reg;
}

Error SharedIndexInformer::RemoveEventHandler(const std::shared_ptr<Registration>& reg) {
  // Waits for a delivery in progress, so the handler is not called again once this returns. An
  // unknown registration changes nothing.
  std::lock_guard<std::mutex> lock(dispatch_mu_);
  regs_.remove(reg);
  return Error();
}

// An exception from a handler stops here: leaving the informer's thread it would end the process,
// and the remaining handlers would miss the event.
void SharedIndexInformer::Call(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    opts_.Reflector.Logger.Error("event handler failed", log::String("resource", name_), log::String("event", what),
                                 log::String("error", e.what()));
  } catch (...) {
    opts_.Reflector.Logger.Error("event handler failed", log::String("resource", name_), log::String("event", what),
                                 log::String("error", "unknown exception"));
  }
}

// The caller must hold dispatch_mu_, which keeps regs_ from changing during the loop.
template <class F>
void SharedIndexInformer::Dispatch(F&& fn) {
  for (const auto& reg : regs_) fn(*reg);
}

Object SharedIndexInformer::Transform(Object obj) {
  if (!transform_) return obj;
  Result<Object> out = NewError("transform failed");
  try {
    out = transform_(obj);
  } catch (const std::exception& e) {
    out = Errorf("transform failed: {}", e.what());
  }
  if (!out.ok() || *out == nullptr) {
    // The object is kept as received: a failing transform loses nothing.
    opts_.Reflector.Logger.Error("transform failed", log::String("resource", name_),
                                 log::Err(out.ok() ? NewError("transform returned no object") : out.error()));
    return obj;
  }
  return *out;
}

// Compares the new list with the cache. With a and b cached and b and c listed, b is reported as
// an update, c as an add and a as a delete.
void SharedIndexInformer::Replace(std::vector<Object> items, const std::string&) {
  std::lock_guard<std::mutex> lock(dispatch_mu_);
  const bool initial = !synced_.load();
  std::set<std::string> seen;
  for (Object& raw : items) {
    // The key comes from the object as received, before it is moved and transformed, so a
    // transform cannot change where it is stored. An object without a key is skipped.
    auto key = indexer_.key_func()(*raw);
    if (!key.ok()) continue;
    Object obj = Transform(std::move(raw));
    seen.insert(*key);
    Object old = indexer_.Put(*key, obj);
    Dispatch([&](Registration& r) {
      if (old) {
        if (r.funcs_.UpdateFunc) Call("update", [&] { r.funcs_.UpdateFunc(old, obj); });
      } else if (r.funcs_.AddFunc) {
        Call("add", [&] { r.funcs_.AddFunc(obj, initial); });
      }
    });
  }
  for (const std::string& key : indexer_.ListKeys()) {
    if (seen.count(key)) continue;
    Object old = indexer_.Remove(key);
    // No delete event came for this object, so handlers get its last cached state, marked as
    // perhaps not final.
    DeletedObject tomb = DeletedFinalStateUnknown{key, old};
    Dispatch([&](Registration& r) {
      if (r.funcs_.DeleteFunc) Call("delete", [&] { r.funcs_.DeleteFunc(tomb); });
    });
  }
  if (initial) {
    // Registrations are marked first, so a caller woken by synced_ finds them synced too. An empty
    // first list counts as well.
    Dispatch([](Registration& r) { r.synced_.store(true); });
    std::lock_guard<std::mutex> sl(sync_mu_);
    synced_.store(true);
    sync_cv_.notify_all();
  }
}

// The cache decides, not the event type: an added object that is already cached is reported as an
// update.
void SharedIndexInformer::Add(Object obj) { Update(std::move(obj)); }

void SharedIndexInformer::Update(Object raw) {
  auto key = indexer_.key_func()(*raw);
  if (!key.ok()) return;
  std::lock_guard<std::mutex> lock(dispatch_mu_);
  Object obj = Transform(std::move(raw));
  Object old = indexer_.Put(*key, obj);
  Dispatch([&](Registration& r) {
    if (old) {
      if (r.funcs_.UpdateFunc) Call("update", [&] { r.funcs_.UpdateFunc(old, obj); });
    } else if (r.funcs_.AddFunc) {
      Call("add", [&] { r.funcs_.AddFunc(obj, false); });
    }
  });
}

void SharedIndexInformer::Delete(Object raw) {
  auto key = indexer_.key_func()(*raw);
  if (!key.ok()) return;
  std::lock_guard<std::mutex> lock(dispatch_mu_);
  Object obj = Transform(std::move(raw));
  // Removed before the handlers run, so a lookup from a handler no longer finds it. They get the
  // object from the event, even if it was not cached.
  indexer_.Remove(*key);
  DeletedObject d = obj;
  Dispatch([&](Registration& r) {
    if (r.funcs_.DeleteFunc) Call("delete", [&] { r.funcs_.DeleteFunc(d); });
  });
}

void SharedIndexInformer::ResyncLoop(const Context& stop) {
  if (opts_.ResyncPeriod <= std::chrono::nanoseconds::zero()) return;
  while (!stop.WaitFor(opts_.ResyncPeriod)) {
    std::lock_guard<std::mutex> lock(dispatch_mu_);
    if (!synced_.load()) continue;
    for (const Object& obj : indexer_.List()) {
      Dispatch([&](Registration& r) {
        // A handler takes part when its own resync_ is above zero; the pace is the informer's
        // ResyncPeriod. Old and new are the same object.
        if (r.resync_ > std::chrono::nanoseconds::zero() && r.funcs_.UpdateFunc) {
          Call("update", [&] { r.funcs_.UpdateFunc(obj, obj); });
        }
      });
    }
  }
}

void SharedIndexInformer::Run(const Context& stop) {
  if (started_.exchange(true)) return;
  std::thread resync([this, stop] { ResyncLoop(stop); });
  reflector_.Run(stop);
  resync.join();
  std::lock_guard<std::mutex> sl(sync_mu_);
  stopped_.store(true);
  sync_cv_.notify_all();
}

bool SharedIndexInformer::WaitForCacheSync(const Context& stop, std::chrono::nanoseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(sync_mu_);
  while (!synced_.load()) {
    if (stop.Done() || stopped_.load() || std::chrono::steady_clock::now() >= deadline) return false;
    // Wakes after 20 ms at the latest to look at stop again, as cancelling it does not notify this
    // condition variable.
    sync_cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

SharedInformerFactory::SharedInformerFactory(std::shared_ptr<rest::RESTClient> rest, Options opts)
    : rest_(std::move(rest)), opts_(std::move(opts)) {
  std::tie(stop_, cancel_) = WithCancel(Context::Background());
}

SharedInformerFactory::~SharedInformerFactory() { Shutdown(); }

std::shared_ptr<SharedIndexInformer> SharedInformerFactory::ForResource(const GroupVersionResource& gvr, bool metadata_only) {
  // The suffix keeps a metadata-only cache apart from a full one of the same resource.
  const std::string key = gvr.Path(opts_.Namespace) + (metadata_only ? "#metadata" : "");
  std::lock_guard<std::mutex> lock(mu_);
  auto& inf = informers_[key];
  if (!inf) {
    auto client = std::make_shared<const ResourceClient>(rest_, gvr, opts_.Namespace, metadata_only);
    SharedInformerOptions so;
    so.ResyncPeriod = opts_.DefaultResync;
    so.Reflector = opts_.Reflector;
    so.Indexers = {{kNamespaceIndex, MetaNamespaceIndexFunc}};
    inf = std::make_shared<SharedIndexInformer>(gvr.Path(opts_.Namespace), NewListWatch(client, opts_.TweakListOptions), so);
  }
  return inf;
}

void SharedInformerFactory::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (shut_down_) return;
  for (auto& [key, inf] : informers_) {
    // Start may be called again after more ForResource calls; informers that already have a thread
    // are skipped.
    if (threads_.count(key)) continue;
    threads_.emplace(key, std::thread([inf = inf, stop = stop_] { inf->Run(stop); }));
  }
}

bool SharedInformerFactory::WaitForCacheSync(std::chrono::nanoseconds timeout) {
  // Copied under the lock so that the waits below do not hold it. Informers not started are left
  // out, as they would not sync.
  std::vector<std::shared_ptr<SharedIndexInformer>> started;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [key, inf] : informers_) {
      if (threads_.count(key)) started.push_back(inf);
    }
  }
  // One deadline for all: with a timeout of 10 s, if the first informer takes 4 s the next has 6 s
  // left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& inf : started) {
    if (!inf->WaitForCacheSync(stop_, deadline - std::chrono::steady_clock::now())) return false;
  }
  return true;
}

void SharedInformerFactory::Shutdown() {
  std::map<std::string, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shut_down_ = true;
    cancel_();
    // Taken out so that the joins run without mu_, and so that a second call, such as the
    // destructor's, finds nothing to join.
    threads.swap(threads_);
  }
  for (auto& [_, t] : threads) t.join();
}

std::vector<Object> Lister::List(const LabelSelector& sel) const {
  std::vector<Object> out;
  for (Object& o : indexer_->List()) {
    if (sel.Empty()) {
      out.push_back(std::move(o));
      continue;
    }
    if (sel.Matches(ObjectLabels(*o))) out.push_back(std::move(o));
  }
  return out;
}

std::vector<Object> Lister::ListNamespace(const std::string& ns, const LabelSelector& sel) const {
  std::vector<Object> out;
  for (Object& o : List(sel)) {
    // Compared exactly, so an empty ns does not stand for all namespaces.
    if (MetaField(*o, "namespace") == ns) out.push_back(std::move(o));
  }
  return out;
}

Object Lister::Get(const std::string& ns, const std::string& name) const {
  // Builds the indexer's key: "default/web-1" for a namespaced object, "n1" for a cluster-wide
  // one.
  return indexer_->Get(ns.empty() ? name : ns + "/" + name);
}

}  // namespace kes::k8sclient::cache
