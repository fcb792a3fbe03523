// The shared informer: a reflector feeding a local store (Indexer) and the event handlers
// registered on it. Handlers of one informer are called one event at a time, on the thread that
// runs the informer (and, for a handler added while it runs, on the adding thread for the initial
// adds). A handler that throws is logged and the next event is delivered; nothing is lost from
// the store. Deletions missed while the watch was down are delivered as DeletedFinalStateUnknown
// by the next list. With a resync period, every object is delivered again as an update (old and
// new the same) each period.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <variant>

#include "collection/pkg/k8sclient/cache/reflector.h"
#include "collection/pkg/k8sclient/cache/store.h"
#include "collection/pkg/k8sclient/rest/selector.h"
#include <thread>

namespace kes::k8sclient::cache {

using DeletedObject = std::variant<Object, DeletedFinalStateUnknown>;

// The object inside a delete notification (the tombstone's object for a tombstone).
Object DeletedObjectOf(const DeletedObject& d);

struct ResourceEventHandlerFuncs {
  std::function<void(const Object& obj, bool is_in_initial_list)> AddFunc;
  std::function<void(const Object& old_obj, const Object& new_obj)> UpdateFunc;
  std::function<void(const DeletedObject& obj)> DeleteFunc;
};

// Replaces each object before it is stored (trimming); returns the object to store.
using TransformFunc = std::function<Result<Object>(Object)>;

class Registration {
 public:
  // True once the handler has been given the informer's initial list.
  bool HasSynced() const { return synced_.load(); }

 private:
  friend class SharedIndexInformer;
  ResourceEventHandlerFuncs funcs_;
  std::chrono::nanoseconds resync_{};
  std::atomic<bool> synced_{false};
};

struct SharedInformerOptions {
  std::chrono::nanoseconds ResyncPeriod{};
  ReflectorOptions Reflector;
  std::map<std::string, IndexFunc> Indexers;
};

class SharedIndexInformer final : private ReflectorSink {
 public:
  SharedIndexInformer(std::string name, std::shared_ptr<ListerWatcher> lw, SharedInformerOptions opts);
  ~SharedIndexInformer() override;

  // Before Run only; later calls fail.
  Error SetTransform(TransformFunc fn);
  Error SetWatchErrorHandler(std::function<void(const Error&)> fn);
  // A handler resynced with the informer's period (WithResyncPeriod: 0 for no resync; any other
  // value resyncs it with the informer's period).
  Result<std::shared_ptr<Registration>> AddEventHandler(ResourceEventHandlerFuncs funcs);
  Result<std::shared_ptr<Registration>> AddEventHandlerWithResyncPeriod(ResourceEventHandlerFuncs funcs,
                                                                         std::chrono::nanoseconds resync);
  Error RemoveEventHandler(const std::shared_ptr<Registration>& reg);

  // Runs the informer until stop is done: the reflector on this thread and a resync thread;
  // joins both before returning. One run per informer.
  void Run(const Context& stop);

  const Indexer& GetIndexer() const { return indexer_; }
  bool HasSynced() const { return synced_.load(); }
  bool IsStopped() const { return stopped_.load(); }
  std::string LastSyncResourceVersion() const { return reflector_.LastSyncResourceVersion(); }
  // Waits until synced, stop is done or the timeout passes.
  bool WaitForCacheSync(const Context& stop, std::chrono::nanoseconds timeout) const;

 private:
  void Replace(std::vector<Object> items, const std::string& resource_version) override;
  void Add(Object obj) override;
  void Update(Object obj) override;
  void Delete(Object obj) override;

  ReflectorOptions ReflectorOptionsOf(ReflectorOptions o);
  Object Transform(Object obj);
  // Calls fn on every registration (dispatch_mu_ held), catching what a handler throws.
  template <class F>
  void Dispatch(F&& fn);
  void Call(const char* what, const std::function<void()>& fn);
  void ResyncLoop(const Context& stop);

  const std::string name_;
  SharedInformerOptions opts_;
  Indexer indexer_;
  std::function<void(const Error&)> watch_error_handler_;  // set before Run only
  Reflector reflector_;
  TransformFunc transform_;
  std::atomic<bool> started_{false}, synced_{false}, stopped_{false};
  std::mutex dispatch_mu_;  // one event at a time to the handlers; guards regs_
  std::list<std::shared_ptr<Registration>> regs_;
  mutable std::mutex sync_mu_;
  mutable std::condition_variable sync_cv_;
};

// Makes one shared informer per resource (and object form) over one REST client and runs each in
// a thread of its own from Start until Shutdown, which stops them and joins the threads.
class SharedInformerFactory {
 public:
  struct Options {
    std::chrono::nanoseconds DefaultResync{};
    // The namespace of every informer ("" for all namespaces).
    std::string Namespace;
    // Changes the options of every list and watch request (selectors).
    std::function<void(ListOptions&)> TweakListOptions;
    ReflectorOptions Reflector;
  };
  SharedInformerFactory(std::shared_ptr<rest::RESTClient> rest, Options opts);
  ~SharedInformerFactory();

  // The informer of a resource; metadata_only gives PartialObjectMetadata objects.
  std::shared_ptr<SharedIndexInformer> ForResource(const GroupVersionResource& gvr, bool metadata_only = false);
  // Starts the informers not yet started.
  void Start();
  // Waits until every started informer has synced (false: timeout or shutdown first).
  bool WaitForCacheSync(std::chrono::nanoseconds timeout);
  void Shutdown();

 private:
  std::shared_ptr<rest::RESTClient> rest_;
  Options opts_;
  std::mutex mu_;
  Context stop_;
  CancelFunc cancel_;
  bool shut_down_ = false;
  std::map<std::string, std::shared_ptr<SharedIndexInformer>> informers_;
  std::map<std::string, std::thread> threads_;
};

// Reads an informer's store: every object, those of a namespace, one by name, with a label selector.
class Lister {
 public:
  explicit Lister(const Indexer* indexer) : indexer_(indexer) {}
  std::vector<Object> List(const LabelSelector& sel = {}) const;
  std::vector<Object> ListNamespace(const std::string& ns, const LabelSelector& sel = {}) const;
  Object Get(const std::string& ns, const std::string& name) const;

 private:
  const Indexer* indexer_;
};

}  // namespace kes::k8sclient::cache
