// Informers against the fake API server: initial list, changes, dropped watches, 410 Gone,
// tombstones, resync, selectors, failing handlers and prompt shutdown.
#include "collection/pkg/k8sclient/cache/shared_informer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "collection/pkg/k8sclient/k8stest/fake_api_server.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::k8sclient::cache {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

const GroupVersionResource kPods{"", "v1", "pods"};
constexpr const char* kPodsPath = "/api/v1/namespaces/default/pods";

// The default label matches the app=web selector set in FactoryOptions, so a pod made with another
// app value is one the informers must never report.
json Pod(const std::string& name, const std::string& app = "web") {
  return {{"metadata", {{"name", name}, {"labels", {{"app", app}}}}}, {"spec", {{"nodeName", "n1"}}}};
}

// What the handlers saw, in order: "add a", "initial a", "update a", "delete a", "tombstone a".
class Recorder {
 public:
  ResourceEventHandlerFuncs Funcs() {
    return {[this](const Object& o, bool initial) { Push((initial ? "initial " : "add ") + MetaField(*o, "name")); },
            [this](const Object& old_obj, const Object& o) {
              // Compares the shared pointers, not the JSON. A resync passes the same stored object
              // twice, while a relist brings a newly decoded one, so a pod whose content did not
              // change still reads as "update" after a relist.
              Push((old_obj == o ? "resync " : "update ") + MetaField(*o, "name"));
            },
            [this](const DeletedObject& d) {
              const bool tomb = std::holds_alternative<DeletedFinalStateUnknown>(d);
              Push((tomb ? "tombstone " : "delete ") + MetaField(*DeletedObjectOf(d), "name"));
            }};
  }
  // Runs on the informer's thread, or on the test's own thread while a late handler gets its
  // initial adds, so events_ is touched only under mu_.
  void Push(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits until n events (other than resyncs) arrived; returns them.
  std::vector<std::string> WaitFor(size_t n, milliseconds timeout = milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(mu_);
    // The wait gives mu_ up while it sleeps and holds it again for each check, as Plain needs.
    // After a timeout the events seen so far are returned, so the caller's comparison shows what
    // is missing.
    cv_.wait_for(lock, timeout, [&] { return Plain().size() >= n; });
    return Plain();
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  // The caller holds mu_, which is not recursive, so locking it here would deadlock. Resyncs are
  // left out because their number depends on timing.
  std::vector<std::string> Plain() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.rfind("resync ", 0) != 0) out.push_back(e);
    }
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class InformerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = k8stest::FakeAPIServer::Start({k8stest::AuthMode::kToken});
    ASSERT_OK(s);
    server_ = std::move(*s);
    auto r = rest::RESTClient::New(server_->ClientConfig());
    ASSERT_OK(r);
    rest_ = *r;
    auto [core, logs] = log::NewObserver(log::Level::kInfo);
    logs_ = logs;
    logger_ = log::Logger(core);
  }
  // A page size of 2 makes three matching pods take two list requests. The backoff gives a test
  // time to change the server before the reflector tries again.
  SharedInformerFactory::Options FactoryOptions() {
    SharedInformerFactory::Options o;
    o.Namespace = "default";
    o.Reflector.Logger = logger_;
    o.Reflector.InitialBackoff = milliseconds(300);
    o.Reflector.PageSize = 2;
    o.TweakListOptions = [](ListOptions& lo) { lo.LabelSelector = "app=web"; };
    return o;
  }
  // Counts the lists or the watches of the pods path. Requests with a continue token are later
  // pages of the same list, so a list in several pages counts once.
  int Count(bool watch) {
    int n = 0;
    for (const auto& r : server_->Requests()) n += r.path == kPodsPath && r.Watch() == watch && !r.query.count("continue");
    return n;
  }

  std::unique_ptr<k8stest::FakeAPIServer> server_;
  std::shared_ptr<rest::RESTClient> rest_;
  std::shared_ptr<log::ObservedLogs> logs_;
  log::Logger logger_;
};

TEST_F(InformerTest, ListsWatchesAndResumesDroppedWatches) {
  for (const char* n : {"a", "b", "c"}) ASSERT_OK(server_->Create(kPodsPath, Pod(n)));
  ASSERT_OK(server_->Create(kPodsPath, Pod("other", "db")));
  SharedInformerFactory factory(rest_, FactoryOptions());
  auto inf = factory.ForResource(kPods);
  // Has to come before Start, since a transform is refused once the informer runs. It trims a copy
  // because objects are shared and must not change in place.
  ASSERT_OK(inf->SetTransform([](Object o) -> Result<Object> {
    auto trimmed = std::make_shared<json>(*o);
    trimmed->erase("spec");
    return Object(trimmed);
  }));
  Recorder rec;
  auto reg = inf->AddEventHandler(rec.Funcs());
  ASSERT_OK(reg);
  factory.Start();
  ASSERT_TRUE(factory.WaitForCacheSync(std::chrono::seconds(10)));
  EXPECT_TRUE((*reg)->HasSynced());
  EXPECT_EQ(rec.WaitFor(3), (std::vector<std::string>{"initial a", "initial b", "initial c"}));
  EXPECT_FALSE(inf->GetIndexer().Get("default/a")->contains("spec"));
  EXPECT_EQ(Lister(&inf->GetIndexer()).ListNamespace("default").size(), 3u);

  // Sync tells only that the list is in. Waiting for the watch makes sure that DropWatches below
  // has an open watch to cut.
  ASSERT_TRUE(server_->WaitForWatches(1, std::chrono::seconds(10)));
  ASSERT_OK(server_->Create(kPodsPath, Pod("d")));
  json b = *server_->Get(kPodsPath, "b");
  b["metadata"]["labels"]["x"] = "1";
  ASSERT_OK(server_->Update(kPodsPath, b));
  // Three initial adds, d and the update of b make 5. They must be in before the drop, so that
  // only the deletion of a and the new e depend on the resumed watch.
  rec.WaitFor(5);
  // The watch drops; changes made meanwhile arrive once the watch resumes from its version.
  server_->DropWatches();
  ASSERT_OK(server_->Delete(kPodsPath, "a"));
  ASSERT_OK(server_->Create(kPodsPath, Pod("e")));
  server_->SendBookmarks();
  EXPECT_EQ(rec.WaitFor(7), (std::vector<std::string>{"initial a", "initial b", "initial c", "add d", "update b",
                                                     "delete a", "add e"}));
  // WaitFor returns as soon as the seventh event is there, so a repeated one could still be on its
  // way. The pause gives it time to show up in the count.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(rec.All().size(), 7u);  // nothing doubled
  EXPECT_EQ(Count(false), 1);       // no second list
  EXPECT_GE(Count(true), 2);
  for (const auto& r : server_->Requests()) {
    if (r.path == kPodsPath) {
      // at() throws when the parameter is missing, so a list or watch sent without the selector
      // fails the test as well.
      EXPECT_EQ(r.query.at("labelSelector"), "app=web");
    }
  }
  // Paged: the first list came in pages of 2.
  int continued = 0;
  // Three matching pods in pages of 2 come as 2 and then 1, which takes exactly one request with a
  // continue token.
  for (const auto& r : server_->Requests()) continued += r.query.count("continue") > 0;
  EXPECT_EQ(continued, 1);

  // A handler added now gets the current objects as its initial list.
  Recorder late;
  // The initial adds run on this thread inside the call, so the handler has synced when it
  // returns. The store then holds b, c, d and e.
  auto late_reg = inf->AddEventHandler(late.Funcs());
  ASSERT_OK(late_reg);
  EXPECT_TRUE((*late_reg)->HasSynced());
  EXPECT_EQ(late.WaitFor(4).size(), 4u);

  const auto t0 = std::chrono::steady_clock::now();
  factory.Shutdown();
  // A watch is normally open at this point, so the bound checks that Shutdown interrupts it
  // instead of waiting for the server to end it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(inf->IsStopped());
}

TEST_F(InformerTest, RelistsAfterGoneWithTombstones) {
  for (const char* n : {"a", "b"}) ASSERT_OK(server_->Create(kPodsPath, Pod(n)));
  SharedInformerFactory::Options o = FactoryOptions();
  // Longer than the usual 300 ms, so that the delete, the create and the compaction below are done
  // before the watch is tried again.
  o.Reflector.InitialBackoff = milliseconds(800);
  SharedInformerFactory factory(rest_, o);
  auto inf = factory.ForResource(kPods);
  Recorder rec;
  ASSERT_OK(inf->AddEventHandler(rec.Funcs()));
  factory.Start();
  ASSERT_TRUE(factory.WaitForCacheSync(std::chrono::seconds(10)));
  ASSERT_TRUE(server_->WaitForWatches(1, std::chrono::seconds(10)));
  // The next watch fails (the reflector backs off); meanwhile b goes, c comes and the history is
  // compacted: the resumed watch gets 410 Gone and the informer lists again.
  server_->AddFault({.path_prefix = kPodsPath, .status = 500, .count = 1, .watch_only = true});
  // The fault is in place before the drop. The other way round, the watch could reconnect at once
  // and deliver the deletion of b as an ordinary delete, with no tombstone.
  server_->DropWatches();
  ASSERT_OK(server_->Delete(kPodsPath, "b"));
  ASSERT_OK(server_->Create(kPodsPath, Pod("c")));
  server_->Compact();
  // The relist: a unchanged (an update), c new, b missed (a tombstone).
  EXPECT_EQ(rec.WaitFor(5), (std::vector<std::string>{"initial a", "initial b", "update a", "add c", "tombstone b"}));
  // The first list and the relist. The keys checked next come in sorted order because the store
  // keeps them in a map.
  EXPECT_EQ(Count(false), 2);
  EXPECT_EQ(inf->GetIndexer().ListKeys(), (std::vector<std::string>{"default/a", "default/c"}));
  EXPECT_GE(logs_->FilterMessage("watch failed, retrying").size(), 1u);
}

TEST_F(InformerTest, ResyncAndFailingHandlers) {
  ASSERT_OK(server_->Create(kPodsPath, Pod("a")));
  SharedInformerFactory::Options o = FactoryOptions();
  o.DefaultResync = milliseconds(100);
  SharedInformerFactory factory(rest_, o);
  auto inf = factory.ForResource(kPods, /*metadata_only=*/true);
  Recorder rec;
  ASSERT_OK(inf->AddEventHandler(rec.Funcs()));
  std::atomic<int> thrown{0};  // counted on the informer's thread
  // Only AddFunc is set, so the resync updates that reach this registration do not raise the
  // count.
  ASSERT_OK(inf->AddEventHandler({[&](const Object&, bool) {
                                    ++thrown;
                                    throw std::runtime_error("handler broke");
                                  },
                                  nullptr, nullptr}));
  factory.Start();
  ASSERT_TRUE(factory.WaitForCacheSync(std::chrono::seconds(10)));
  ASSERT_TRUE(server_->WaitForWatches(1, std::chrono::seconds(10)));
  ASSERT_OK(server_->Create(kPodsPath, Pod("b")));
  // b arrives although the other handler threw on a, which shows that a failing handler does not
  // stop later events.
  EXPECT_EQ(rec.WaitFor(2), (std::vector<std::string>{"initial a", "add b"}));
  // WaitFor skips resyncs, so this polls the full record, for about 2 seconds at most. Two resyncs
  // of a are needed to show that the period repeats.
  for (int i = 0; i < 200; ++i) {
    auto all = rec.All();
    if (std::count(all.begin(), all.end(), "resync a") >= 2) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  auto all = rec.All();
  EXPECT_GE(std::count(all.begin(), all.end(), "resync a"), 2);
  // The throwing handler runs after the recorder for each event, and its failure is logged after
  // it threw: wait for both failures to be logged.
  for (int i = 0; i < 200 && logs_->FilterMessage("event handler failed").size() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One throw for the initial add of a and one for the add of b.
  EXPECT_EQ(thrown.load(), 2);
  EXPECT_EQ(logs_->FilterMessage("event handler failed").size(), 2u);
  EXPECT_EQ((*inf->GetIndexer().Get("default/a"))["kind"], "PartialObjectMetadata");
  factory.Shutdown();
}

}  // namespace
}  // namespace kes::k8sclient::cache
