/*
 * Exercises the shared component wrapper and its map: one record per key, one start and one
 * shutdown however many callers there are, and removal from the map on shutdown. A counting
 * component stands in for the real one; it records calls and the host it was given, and returns
 * whatever errors the test has planted.
 */
#include "collection/internal/sharedcomponent/sharedcomponent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tools/testmain/status_matchers.h"

namespace kes::collection::sharedcomponent {
namespace {

class Host final : public component::Host {
 public:
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return {}; }
};

class Counting final : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>& host) override {
    ++starts;
    first_host = host;
    // Keeps the first start running for a while, which makes it likely that the other thread calls
    // Start in the meantime and has to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return start_err;
  }
  Error Shutdown(const Context&) override {
    ++stops;
    return stop_err;
  }
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  // A plain pointer is enough here: it is written inside the single guarded start, and the test
  // reads it after joining the threads.
  std::shared_ptr<component::Host> first_host;
  Error start_err;
  Error stop_err;
};

// Holds nothing, because the key stands for the object's identity: two separately created
// instances give two records.
struct Config {};

using Map = SharedComponents<IdentityKey, Counting>;

TEST(SharedComponentsTest, OneRecordPerKeyStartedOnce) {
  Map comps;
  auto cfg = std::make_shared<Config>();
  int created = 0;
  auto create = [&] {
    ++created;
    return std::make_shared<Counting>();
  };
  auto a = comps.GetOrAdd(IdentityKey(cfg), create);
  auto b = comps.GetOrAdd(IdentityKey(cfg), create);
  EXPECT_EQ(a, b);
  EXPECT_EQ(created, 1);
  auto h1 = std::make_shared<Host>();
  auto h2 = std::make_shared<Host>();
  std::vector<std::thread> ts;
  ts.emplace_back([&] { EXPECT_OK(a->Start(Context(), h1)); });
  // The second start goes through the function value, showing that it shares the once flag with a
  // direct call.
  ts.emplace_back([&] { EXPECT_OK(b->StartFunc().Start(Context(), h2)); });
  for (auto& t : ts) t.join();
  // Whichever start came first started the component, once, with its host.
  EXPECT_EQ(a->Unwrap()->starts, 1);
  EXPECT_TRUE(a->Unwrap()->first_host == h1 || a->Unwrap()->first_host == h2);
  EXPECT_OK(a->Start(Context(), h2));
  EXPECT_EQ(a->Unwrap()->starts, 1);
  // Another configuration gets its own record.
  auto other = std::make_shared<Config>();
  EXPECT_NE(comps.GetOrAdd(IdentityKey(other), create), a);
  EXPECT_EQ(comps.Len(), 2u);
}

TEST(SharedComponentsTest, StartFailureOnlyOnce) {
  Map comps;
  auto cfg = std::make_shared<Config>();
  auto rec = comps.GetOrAdd(IdentityKey(cfg), [] {
    auto c = std::make_shared<Counting>();
    c->start_err = NewError("boom");
    return c;
  });
  Error err = rec->Start(Context(), std::make_shared<Host>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "boom");
  // The failure went to the first caller; a repeated start reports success and does not try the
  // component again, so starts stays at 1.
  EXPECT_OK(rec->Start(Context(), std::make_shared<Host>()));
  EXPECT_EQ(rec->Unwrap()->starts, 1);
}

TEST(SharedComponentsTest, ShutdownRemovesEvenWithoutStartOrOnFailure) {
  Map comps;
  auto cfg = std::make_shared<Config>();
  auto rec = comps.GetOrAdd(IdentityKey(cfg), [] {
    auto c = std::make_shared<Counting>();
    c->stop_err = NewError("stop failed");
    return c;
  });
  // No start came before this. Shutdown still reaches the component, and the record leaves the map
  // although stopping failed.
  Error err = rec->ShutdownFunc().Shutdown(Context());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stop failed");
  EXPECT_OK(rec->Shutdown(Context()));
  EXPECT_EQ(rec->Unwrap()->stops, 1);
  EXPECT_EQ(rec->Unwrap()->starts, 0);
  EXPECT_EQ(comps.Len(), 0u);
  // The same key now finds no entry, so create runs again and a new record is stored.
  auto fresh = comps.GetOrAdd(IdentityKey(cfg), [] { return std::make_shared<Counting>(); });
  EXPECT_NE(fresh, rec);
  // The old record's late removal leaves the new one alone.
  EXPECT_EQ(comps.Len(), 1u);
}

TEST(SharedComponentsTest, RecordOutlivesMap) {
  std::shared_ptr<SharedComponent<Counting>> rec;
  {
    Map comps;
    auto cfg = std::make_shared<Config>();
    rec = comps.GetOrAdd(IdentityKey(cfg), [] { return std::make_shared<Counting>(); });
  }
  // The map is gone, so the removal callback finds its weak reference to the map's state expired
  // and returns without touching anything.
  EXPECT_OK(rec->Shutdown(Context()));
}

}  // namespace
}  // namespace kes::collection::sharedcomponent
