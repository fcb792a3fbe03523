/*
 * Exercises PersistentQueue against a fake storage whose contents outlive the queue, so that one
 * test can run several queue lives in a row. Each life is a queue object started over the same
 * StorageState; ending it with Shutdown stands for a clean stop, and dropping it without one
 * stands for a crash. Requests go in through Offer, come out through Read, and stay counted and
 * stored until OnDone is called on the result. The tests then compare the delivered ids, Size, the
 * logged messages and the raw storage keys. The first two tests cover the metadata record by
 * itself, and the last one mixes random operations, failures and crashes.
 */
#include "core/exporter/exporterhelper/internal/queue/persistent_queue.h"

#include <gtest/gtest.h>

#include <latch>
#include <random>
#include <set>
#include <thread>

#include "core/exporter/exporterhelper/internal/experr/experr.h"
#include "core/exporter/exporterhelper/internal/queue/fake_storage.h"
#include "core/exporter/exporterhelper/internal/queue/memory_queue.h"
#include "core/exporter/exporterhelper/internal/queue/testutil.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper::queue {
namespace {

using testutil::FakeRequest;
using testutil::Items;
using testutil::StorageState;

// "<items>|<id>"; anything else fails to decode.
class FakeEncoding final : public Encoding {
 public:
  // The cast is unchecked, so requests offered to a queue with this encoding must be FakeRequest
  // objects. A request of 3 items with id "b" becomes "3|b", which lets tests write and compare
  // stored records as plain text.
  Result<std::string> Marshal(const Context&, const request::Request& req) const override {
    const auto& r = static_cast<const FakeRequest&>(req);
    return std::to_string(r.items) + "|" + r.id;
  }
  // A record needs a bar with at least one character before it. "garbage" and a record cut to "2"
  // have none and yield an error, which is how the tests make a record undecodable. An empty id
  // after the bar is accepted.
  Result<Decoded> Unmarshal(std::string_view b) const override {
    auto bar = b.find('|');
    if (bar == std::string_view::npos || bar == 0) return NewError("bad record");
    return Decoded{Context(), std::make_shared<FakeRequest>(std::stoll(std::string(b.substr(0, bar))),
                                                            std::string(b.substr(bar + 1)))};
  }
};

std::string Id(const request::RequestPtr& r) { return static_cast<const FakeRequest&>(*r).id; }

// Writes the low byte first: 300 is 0x12C, so it gives 2C 01 and then six zero bytes. An n below 8
// keeps just the low bytes, which the tests use to build an index that is too short.
std::string LE64(uint64_t v, size_t n = 8) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

const component::ID kStorageID = component::MustNewID("file_storage");
const component::ID kExporterID = component::MustNewIDWithName("otlp", "q");

// One run of a queue over shared storage.
struct Run {
  std::shared_ptr<PersistentQueue> q;
  // Each run gets its own log, so a message count covers one life of the queue and needs no
  // correction for earlier ones.
  std::shared_ptr<log::ObservedLogs> logs;
};

// The defaults count requests, leave room for 100 and refuse on overflow instead of waiting. Tests
// that depend on item counts, a tight limit or blocking pass their own values.
Settings PSettings(request::SizerType sizer = request::SizerTypeRequests, int64_t cap = 100, bool block = false) {
  Settings s;
  s.SizerType = sizer;
  s.Capacity = cap;
  s.NumConsumers = 1;
  s.BlockOnOverflow = block;
  s.Signal = pipeline::SignalLogs;
  s.StorageID = kStorageID;
  s.Encoding = std::make_shared<FakeEncoding>();
  s.ID = kExporterID;
  return s;
}

// Calling this again with the same StorageState is a restart: the queue and its log are new, the
// stored keys are not. The delays are cut to milliseconds so that retries finish quickly, and the
// 3 is the number of attempts Start makes on the storage before it gives up waiting. A Start error
// is handed back for the caller to assert on.
Result<Run> StartQueue(const std::shared_ptr<StorageState>& st, Settings s = PSettings()) {
  auto [core, logs] = log::NewObserver(log::Level::kDebug);
  s.Telemetry.Logger = log::Logger(core);
  auto q = std::make_shared<PersistentQueue>(s);
  q->SetReadRetryDelay(std::chrono::milliseconds(1));
  q->SetStorageRetry(3, std::chrono::milliseconds(1), std::chrono::milliseconds(5));
  if (Error e = q->Start(Context(), testutil::HostWithStorage(kStorageID, st))) return e;
  return Run{q, logs};
}

TEST(PersistentMetadataTest, Encoding) {
  EXPECT_EQ(MarshalPersistentMetadata({}), "");
  PersistentMetadata m{3, 300, 5, 9, {7, 8}};
  const std::string b = MarshalPersistentMetadata(m);
  // Pins the exact bytes, since records written by one run must be readable by the next. Each
  // number takes a tag byte and 8 bytes, low byte first. The list is packed: one tag, a length of
  // 0x10 (16 bytes for two indexes), then the indexes, 54 bytes in all.
  EXPECT_EQ(b, std::string("\x09", 1) + LE64(3) + "\x11" + LE64(300) + "\x19" + LE64(5) + "\x21" + LE64(9) +
                   "\x2A\x10" + LE64(7) + LE64(8));
  auto back = UnmarshalPersistentMetadata(b);
  ASSERT_OK(back);
  EXPECT_EQ(*back, m);
  // Unpacked indexes and unknown fields are read too.
  auto loose = UnmarshalPersistentMetadata(std::string("\x29", 1) + LE64(4) + "\x30\x01" + "\x29" + LE64(6));
  ASSERT_OK(loose);
  EXPECT_EQ(loose->currently_dispatched_items, (std::vector<uint64_t>{4, 6}));
  // Three ways to be malformed: a number with 1 of its 8 bytes, a list of 3 bytes that cannot hold
  // whole 8-byte indexes, and a known field with the wrong wire type. Unknown fields are skipped,
  // but a known one must have the expected form.
  EXPECT_FALSE(UnmarshalPersistentMetadata("\x09\x01").ok());
  EXPECT_FALSE(UnmarshalPersistentMetadata("\x2A\x03xyz").ok());
  EXPECT_FALSE(UnmarshalPersistentMetadata("\x08\x01").ok()) << "wrong wire type";
  // Sizes are signed, so negative values must come back unchanged from the fixed 8-byte fields.
  PersistentMetadata neg{-1, -2, 0, 0, {}};
  EXPECT_EQ(*UnmarshalPersistentMetadata(MarshalPersistentMetadata(neg)), neg);
}

TEST(PersistentMetadataTest, Salvage) {
  const std::string whole = MarshalPersistentMetadata({3, 300, 5, 9, {7, 8}});
  // The two flags are independent. indexes_known says that the read and write index can be relied
  // on; dispatched_complete says that the list of handed-out requests was not cut short. A list
  // can be incomplete while the indexes are still good.
  struct Case {
    std::string name;
    std::string bytes;
    bool indexes_known;
    bool dispatched_complete;
    std::vector<uint64_t> dispatched;
  };
  // The cut points follow from the layout: four numbers of 9 bytes end at 36, the list header ends
  // at 38, its first index at 46 and its second at 54. So 40 cuts the first index, 49 and 51 cut
  // the second and leave {7}, and 30 is 3 bytes into the write index. A cut at exactly 36 cannot
  // be told from a record with an empty list, so it counts as complete.
  const std::vector<Case> cases = {
      {"whole", whole, true, true, {7, 8}},
      {"cut in the list's first index", whole.substr(0, 40), true, false, {}},
      {"cut in the list's second index", whole.substr(0, 49), true, false, {7}},
      {"cut inside the list", whole.substr(0, whole.size() - 3), true, false, {7}},
      {"cut after the write index", whole.substr(0, 36), true, true, {}},
      {"cut before the write index", whole.substr(0, 30), false, false, {}},
      {"garbage", "\xff\xfe\x01garbage", false, false, {}},
      {"fields out of order", std::string("\x21", 1) + LE64(9) + "\x19" + LE64(5), false, false, {}},
      {"read index past the write index", MarshalPersistentMetadata({0, 0, 9, 5, {}}), false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SalvagedMetadata got = SalvagePersistentMetadata(c.bytes);
    EXPECT_EQ(got.indexes_known, c.indexes_known);
    EXPECT_EQ(got.dispatched_complete, c.dispatched_complete);
    EXPECT_EQ(got.metadata.currently_dispatched_items, c.dispatched);
    // The numbers are checked just where the indexes are known; in the other cases the caller has
    // to find the stored requests some other way.
    if (c.indexes_known) {
      EXPECT_EQ(got.metadata.read_index, 5u);
      EXPECT_EQ(got.metadata.write_index, 9u);
      EXPECT_EQ(got.metadata.items_size, 3);
    }
  }
}

// The storage is looked up by ID in the host's extensions at Start. The same queue object is
// started twice here, so a failed lookup must leave it in a state where Start and Shutdown can
// still be called.
TEST(PersistentQueueTest, StorageLookup) {
  auto st = std::make_shared<StorageState>();
  auto q = std::make_shared<PersistentQueue>(PSettings());
  EXPECT_EQ(q->Start(Context(), std::make_shared<testutil::FakeHost>()), ErrNoStorageClient());
  EXPECT_EQ(ErrNoStorageClient().Message(), "no storage client extension found");
  auto host = std::make_shared<testutil::FakeHost>();
  // A valid component that offers no storage interface, so the lookup finds the ID but has to
  // reject the type.
  class NotStorage final : public component::Component {
   public:
    Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
    Error Shutdown(const Context&) override { return Error(); }
  };
  host->exts[kStorageID] = std::make_shared<NotStorage>();
  EXPECT_EQ(q->Start(Context(), host), ErrWrongExtensionType());
  EXPECT_EQ(ErrWrongExtensionType().Message(), "requested extension is not a storage extension");
  EXPECT_OK(q->Shutdown(Context())) << "nothing was opened";

  auto run = StartQueue(st);
  ASSERT_OK(run);
  // The client is requested for the exporter's own ID and named after the signal, so queues of
  // different exporters or signals ask for different clients.
  EXPECT_EQ(st->last_kind, component::KindExporter);
  EXPECT_EQ(st->last_owner, kExporterID);
  EXPECT_EQ(st->last_name, "logs");
  ASSERT_OK(run->q->Shutdown(Context()));
}

// The second life logs the same three messages as the first, although the first left a metadata
// key behind. A record without bytes is treated like a missing key, so an unused queue goes
// through initialization again and must still end at size 0.
TEST(PersistentQueueTest, NewQueueStartsAtZeroEveryTime) {
  auto st = std::make_shared<StorageState>();
  for (int i = 0; i < 2; ++i) {
    auto run = StartQueue(st);
    ASSERT_OK(run);
    for (const char* msg :
         {"New queue metadata key not found, attempting to load legacy format.", "Initializing new persistent queue",
          "Successfully migrated to consolidated metadata format"}) {
      EXPECT_EQ(run->logs->FilterMessage(msg).size(), 1u) << msg;
    }
    EXPECT_EQ(run->q->Size(), 0);
    ASSERT_OK(run->q->Shutdown(Context()));
  }
  EXPECT_EQ(st->data.count("qmv0"), 1u);
  EXPECT_EQ(st->data["qmv0"], "") << "an all-zero record encodes to no bytes";
  // One close for each life: with no request handed out, Shutdown itself closes the client.
  EXPECT_EQ(st->closes, 2);
}

// A clean restart with nothing dispatched. The indexes come back from the metadata, so the size is
// 3 before any Read and the order of the offers is kept.
TEST(PersistentQueueTest, UnreadRequestsSurviveARestartInOrder) {
  auto st = std::make_shared<StorageState>();
  {
    auto run = StartQueue(st);
    ASSERT_OK(run);
    for (const char* id : {"a", "b", "c"}) ASSERT_OK(run->q->Offer(Context(), Items(1, id)));
    ASSERT_OK(run->q->Shutdown(Context()));
  }
  auto run = StartQueue(st);
  ASSERT_OK(run);
  EXPECT_EQ(run->logs->FilterMessage("Loaded queue metadata").size(), 1u);
  EXPECT_EQ(run->q->Size(), 3);
  for (const char* id : {"a", "b", "c"}) {
    ReadResult r = run->q->Read(Context());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Id(r.req), id);
    r.done->OnDone(Error());
  }
  EXPECT_EQ(run->q->Size(), 0);
  ASSERT_OK(run->q->Shutdown(Context()));
  // Finishing a request must delete its stored record; otherwise the keys "0" to "2" would still
  // be here.
  auto left = st->Snapshot();
  EXPECT_EQ(left.size(), 1u) << "only the metadata record is left";
}

// A shutdown error means the export was interrupted, not decided. The request therefore stays in
// the dispatched list and its record stays stored, unlike with other errors, which finish it.
TEST(PersistentQueueTest, ShutdownErrorKeepsTheRequestForTheNextStart) {
  auto st = std::make_shared<StorageState>();
  {
    auto run = StartQueue(st);
    ASSERT_OK(run);
    for (const char* id : {"a", "b", "c"}) ASSERT_OK(run->q->Offer(Context(), Items(1, id)));
    ReadResult r = run->q->Read(Context());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Id(r.req), "a");
    ASSERT_OK(run->q->Shutdown(Context()));
    EXPECT_EQ(st->closes, 0) << "the consumer still holds the client";
    // The finish comes after Shutdown on purpose. It still needs the client to update the storage,
    // so closing has to wait until no handed-out request is left.
    r.done->OnDone(experr::NewShutdownErr(NewError("retry interrupted")));
    EXPECT_EQ(st->closes, 1) << "the last finish closes the client";
  }
  auto run = StartQueue(st);
  ASSERT_OK(run);
  auto moved = run->logs->FilterMessage("Moved items for dispatching back to queue");
  ASSERT_EQ(moved.size(), 1u);
  auto fields = moved[0].ContextMap();
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].first, "numberOfItems");
  EXPECT_EQ(fields[0].second, log::Value(int64_t{1}));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    ReadResult r = run->q->Read(Context());
    ASSERT_TRUE(r.ok);
    got.push_back(Id(r.req));
    r.done->OnDone(Error());
  }
  // On restart "a" is stored again under a new key at the end of the queue, behind "b" and "c".
  // Redelivery keeps the request but not its old place.
  EXPECT_EQ(got, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(run->q->Size(), 0);
  ASSERT_OK(run->q->Shutdown(Context()));
}

// Reading makes no room; finishing does. With a capacity of 2, both requests are handed out and
// nothing is left to read, yet the third offer is refused until "a" is finished.
TEST(PersistentQueueTest, DispatchedRequestsCountTowardsCapacity) {
  auto st = std::make_shared<StorageState>();
  auto run = StartQueue(st, PSettings(request::SizerTypeRequests, 2));
  ASSERT_OK(run);
  ASSERT_OK(run->q->Offer(Context(), Items(1, "a")));
  ASSERT_OK(run->q->Offer(Context(), Items(1, "b")));
  ReadResult a = run->q->Read(Context());
  ReadResult b = run->q->Read(Context());
  EXPECT_EQ(run->q->Offer(Context(), Items(1, "c")), ErrQueueIsFull());
  a.done->OnDone(Error());
  EXPECT_OK(run->q->Offer(Context(), Items(1, "c")));
  b.done->OnDone(NewError("export failed"));  // any failure but shutdown finishes the request
  // Two requests, minus "a", plus "c", minus "b" leaves 1. The failed export frees its place just
  // as the successful one did.
  EXPECT_EQ(run->q->Size(), 1);
  ASSERT_OK(run->q->Shutdown(Context()));
}

// With the items sizer the two requests count 3 + 4 = 7. Reading "a" leaves the 7 alone, and
// finishing it takes off exactly the 3 it was added with.
TEST(PersistentQueueTest, ItemsSizerCountsStoredAndDispatched) {
  auto st = std::make_shared<StorageState>();
  auto run = StartQueue(st, PSettings(request::SizerTypeItems, 100));
  ASSERT_OK(run);
  ASSERT_OK(run->q->Offer(Context(), Items(3, "a")));
  ASSERT_OK(run->q->Offer(Context(), Items(4, "b")));
  EXPECT_EQ(run->q->Size(), 7);
  ReadResult a = run->q->Read(Context());
  EXPECT_EQ(run->q->Size(), 7);
  a.done->OnDone(Error());
  EXPECT_EQ(run->q->Size(), 4);
  ReadResult b = run->q->Read(Context());
  b.done->OnDone(Error());
  EXPECT_EQ(run->q->Size(), 0);
  ASSERT_OK(run->q->Shutdown(Context()));
}

// The older layout keeps the read index and the write index under keys of their own. The write
// index is one past the last record, so 5 and 7 mean that records 5 and 6 are waiting.
TEST(PersistentQueueTest, MigratesTheLegacyLayout) {
  auto st = std::make_shared<StorageState>();
  st->data["ri"] = LE64(5);
  st->data["wi"] = LE64(7);
  st->data["5"] = "1|five";
  st->data["6"] = "1|six";
  auto run = StartQueue(st);
  ASSERT_OK(run);
  EXPECT_EQ(run->logs->FilterMessage("Successfully migrated to consolidated metadata format").size(), 1u);
  auto data = st->Snapshot();
  // Once the combined record exists, the old keys must be gone, so that there is one source for
  // the indexes.
  EXPECT_EQ(data.count("ri") + data.count("wi") + data.count("di"), 0u);
  ASSERT_EQ(data.count("qmv0"), 1u);
  // Migration does not renumber: the records stay under "5" and "6", and the read index carries
  // over as 5.
  EXPECT_EQ(UnmarshalPersistentMetadata(data["qmv0"])->read_index, 5u);
  for (const char* id : {"five", "six"}) {
    ReadResult r = run->q->Read(Context());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Id(r.req), id);
    r.done->OnDone(Error());
  }
  ASSERT_OK(run->q->Shutdown(Context()));
}

TEST(PersistentQueueTest, MigratesLegacyDispatchedItems) {
  auto st = std::make_shared<StorageState>();
  st->data["ri"] = LE64(2);
  st->data["wi"] = LE64(3);
  // The older dispatched list is a 4-byte count, low byte first, followed by 8-byte indexes: here
  // 2 entries, 0 and 1. The explicit length of 4 is needed because the literal contains zero
  // bytes.
  st->data["di"] = std::string("\x02\x00\x00\x00", 4) + LE64(0) + LE64(1);
  st->data["0"] = "1|zero";
  st->data["2"] = "1|two";
  auto run = StartQueue(st);
  ASSERT_OK(run);
  EXPECT_EQ(run->logs->FilterMessage("Failed retrieving item").size(), 1u) << "key 1 is absent";
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    ReadResult r = run->q->Read(Context());
    ASSERT_TRUE(r.ok);
    got.push_back(Id(r.req));
    r.done->OnDone(Error());
  }
  // Record 0 was dispatched, so it is put back behind the waiting record 2. The missing record 1
  // is logged and dropped without stopping the others.
  EXPECT_EQ(got, (std::vector<std::string>{"two", "zero"}));
  ASSERT_OK(run->q->Shutdown(Context()));
}

// Unreadable state never fails the start and never costs a readable record: the unreadable
// metadata is kept aside, the stored requests are found again, records that do not decode stay
// under their keys, and new requests take keys never used before.
TEST(PersistentQueueTest, UnreadableStateStartsAndKeepsEveryRecord) {
  // One kind of damage and what the start must make of it. The damage function works on the raw
  // keys between two lives of the queue.
  struct Case {
    std::string name;
    std::function<void(StorageState&)> damage;
    std::string kept_as;  // where the unreadable metadata is kept ("" when nothing is copied)
    // Items queued after the start: salvaged sizes still count the unreadable c until the queue
    // runs empty; sizes found by probing count only what decodes.
    int64_t size = 8;
  };
  // Before the damage: a..e offered, a and b handed out and never finished (a crash), "2" (c)
  // overwritten by a record cut short, so the readable requests are a, b, d and e.
  const std::vector<Case> cases = {
      {"corrupt metadata", [](StorageState& s) { s.data["qmv0"] = "\xff\xfe\x01garbage"; }, "qmv0.unreadable.0"},
      {"metadata cut inside the dispatched list",
       [](StorageState& s) { s.data["qmv0"].resize(s.data["qmv0"].size() - 9); }, "qmv0.unreadable.0", 10},
      {"metadata cut inside the indexes", [](StorageState& s) { s.data["qmv0"].resize(20); }, "qmv0.unreadable.0"},
      {"second damage keeps the first copy",
       [](StorageState& s) {
         s.data["qmv0.unreadable.0"] = "older";
         s.data["qmv0"] = "\x09\x01";
       },
       "qmv0.unreadable.1"},
      {"legacy index too short",
       [](StorageState& s) {
         s.data.erase("qmv0");
         s.data["ri"] = LE64(0, 3);
         s.data["wi"] = LE64(5);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<StorageState>();
    {
      auto run = StartQueue(st, PSettings(request::SizerTypeItems, 100));
      ASSERT_OK(run);
      for (const char* id : {"a", "b", "c", "d", "e"}) ASSERT_OK(run->q->Offer(Context(), Items(2, id)));
      // The results are discarded without OnDone, so indexes 0 and 1 stay in the stored dispatched
      // list.
      ASSERT_TRUE(run->q->Read(Context()).ok);
      ASSERT_TRUE(run->q->Read(Context()).ok);
      // Crash: a and b stay dispatched.
    }
    st->data["2"] = "2";  // c, half-written
    c.damage(*st);
    // Taken after the damage and before the restart, because the start replaces this record with a
    // fresh one and the copy must match the damaged bytes.
    const std::string unreadable = st->data.count("qmv0") ? st->data["qmv0"] : "";
    auto before = st->Snapshot();

    auto run = StartQueue(st, PSettings(request::SizerTypeItems, 100));
    ASSERT_OK(run) << "the queue starts";
    if (!c.kept_as.empty()) {
      EXPECT_EQ(run->logs->FilterMessage(
                        "Queue metadata is unreadable; it is kept for inspection and the stored requests are recovered")
                    .size(),
                1u);
      EXPECT_EQ(st->Snapshot().at(c.kept_as), unreadable) << "the unreadable metadata is kept";
    }
    // Here "2" is both the key and the cut record's content. It has no bar, so it never decodes,
    // but it is left in place instead of being deleted.
    EXPECT_EQ(st->Snapshot().at("2"), "2") << "the record that does not decode stays";
    if (before.count("ri")) {
      EXPECT_EQ(st->Snapshot().at("ri"), before.at("ri")) << "the older keys stay";
    }
    EXPECT_EQ(run->q->Size(), c.size) << "four readable requests of two items";

    // New requests never land on an old key (readable records were moved away from theirs).
    ASSERT_OK(run->q->Offer(Context(), Items(2, "new")));
    const auto now = st->Snapshot();
    for (const auto& [key, value] : before) {
      // Metadata keys are left out, as the start rewrites them. Any other old key may be gone,
      // because its request was moved or finished, but if it is still there its value must be the
      // old one. A changed value would mean that a new record had overwritten an old one.
      if (key.rfind("qmv0", 0) != 0 && now.count(key)) {
        EXPECT_EQ(now.at(key), value) << key;
      }
    }
    // A set, because the order after recovery depends on how much of the metadata survived.
    // Leaving out "c" also shows that the undecodable record is passed over and does not end the
    // loop early.
    std::set<std::string> got;
    while (run->q->Size() > 0) {
      ReadResult r = run->q->Read(Context());
      ASSERT_TRUE(r.ok);
      got.insert(Id(r.req));
      r.done->OnDone(Error());
    }
    EXPECT_EQ(got, (std::set<std::string>{"a", "b", "d", "e", "new"}));
    EXPECT_EQ(st->Snapshot().at("2"), "2");
    ASSERT_OK(run->q->Shutdown(Context()));

    // The next start reads its own metadata and finds nothing more to deliver.
    auto again = StartQueue(st, PSettings(request::SizerTypeItems, 100));
    ASSERT_OK(again);
    EXPECT_EQ(again->logs->FilterMessage("Loaded queue metadata").size(), 1u);
    EXPECT_EQ(again->q->Size(), 0);
    ASSERT_OK(again->q->Shutdown(Context()));
  }
}

// A storage error while the queue's state is read at start is retried a few times.
TEST(PersistentQueueTest, TransientStartErrorIsRetried) {
  auto st = std::make_shared<StorageState>();
  {
    auto run = StartQueue(st);
    ASSERT_OK(run);
    ASSERT_OK(run->q->Offer(Context(), Items(1, "kept")));
    ASSERT_OK(run->q->Shutdown(Context()));
  }
  // Two failures fit within the three attempts that StartQueue sets, so the third read succeeds
  // inside Start and each failure leaves one log line.
  int failures = 2;
  st->SetFail([&](const storage::Operation& op) {
    if (op.Key == "qmv0" && op.Type == storage::OpType::Get && failures > 0) {
      --failures;
      return NewError("io error");
    }
    return Error();
  });
  st->open_failures = 0;
  auto run = StartQueue(st);
  ASSERT_OK(run);
  EXPECT_EQ(run->logs->FilterMessage("Persistent queue storage is not ready").size(), 2u);
  EXPECT_EQ(run->logs->FilterMessage("Loaded queue metadata").size(), 1u);
  ReadResult r = run->q->Read(Context());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Id(r.req), "kept");
  r.done->OnDone(Error());
  ASSERT_OK(run->q->Shutdown(Context()));
}

// A storage that cannot be opened or read does not fail the start: the queue reports a
// recoverable error, refuses data with a retryable error, and takes the storage up once it answers.
TEST(PersistentQueueTest, UnavailableStorageIsRetriedInTheBackground) {
  // Both functions are called with the storage's mutex held, so they set its fields directly.
  struct Case {
    std::string name;
    std::function<void(StorageState&)> breaks;
    std::function<void(StorageState&)> mends;
  };
  const std::vector<Case> cases = {
      {"cannot be opened", [](StorageState& s) { s.open_failures = -1; }, [](StorageState& s) { s.open_failures = 0; }},
      {"metadata cannot be read",
       [](StorageState& s) {
         s.fail = [](const storage::Operation& op) { return op.Key == "qmv0" ? NewError("io error") : Error(); };
       },
       [](StorageState& s) { s.fail = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<StorageState>();
    {
      auto run = StartQueue(st);
      ASSERT_OK(run);
      ASSERT_OK(run->q->Offer(Context(), Items(1, "kept")));
      ASSERT_OK(run->q->Shutdown(Context()));
    }
    {
      std::lock_guard lk(st->mu);
      c.breaks(*st);
    }
    auto before = st->Snapshot();
    auto [core, logs] = log::NewObserver(log::Level::kDebug);
    Settings s = PSettings();
    s.Telemetry.Logger = log::Logger(core);
    auto q = std::make_shared<PersistentQueue>(s);
    // Two attempts, so Start logs two failures and then returns success while a background thread
    // goes on trying. The test builds the queue by hand because it needs the host to look at the
    // reported statuses.
    q->SetStorageRetry(2, std::chrono::milliseconds(1), std::chrono::milliseconds(5));
    auto host = testutil::HostWithStorage(kStorageID, st);
    ASSERT_OK(q->Start(Context(), host)) << "the exporter starts";
    EXPECT_EQ(logs->FilterMessage("Persistent queue storage is not ready").size(), 2u);
    EXPECT_EQ(logs
                  ->FilterMessage(
                      "Persistent queue storage is not available; refusing data and retrying in the background")
                  .size(),
              1u);
    ASSERT_EQ(host->Statuses(), (std::vector{componentstatus::StatusRecoverableError}));
    // Offer does not wait for the storage: it returns an error at once, so that the sender keeps
    // the data and can try again.
    EXPECT_EQ(q->Offer(Context(), Items(1, "refused")), ErrStorageUnavailable());
    EXPECT_EQ(st->Snapshot(), before) << "nothing written meanwhile";

    ReadResult r;
    std::jthread reader([&] { r = q->Read(Context()); });  // waits for the storage
    // Gives the reader time to start waiting before the storage is mended. The result does not
    // depend on it: a reader that comes later finds the storage ready and gets the same request.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard lk(st->mu);
      c.mends(*st);
    }
    reader.join();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Id(r.req), "kept");
    r.done->OnDone(Error());
    // The retry thread reports the recovery after it handed the storage to the readers.
    for (int i = 0; i < 2000 && host->Statuses().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(host->Statuses(), (std::vector{componentstatus::StatusRecoverableError, componentstatus::StatusOK}));
    EXPECT_EQ(logs->FilterMessage("Persistent queue storage is available again").size(), 1u);
    ASSERT_OK(q->Offer(Context(), Items(1, "accepted")));
    ASSERT_OK(q->Shutdown(Context()));
  }
  // Shutdown ends the retries at once.
  auto st = std::make_shared<StorageState>();
  st->open_failures = -1;
  auto q = std::make_shared<PersistentQueue>(PSettings());
  // With an hour configured as the longest-lasting delay, the test finishes quickly just if
  // Shutdown wakes the retry thread instead of waiting for it.
  q->SetStorageRetry(1, std::chrono::milliseconds(1), std::chrono::hours(1));
  ASSERT_OK(q->Start(Context(), testutil::HostWithStorage(kStorageID, st)));
  // The reader waits for a storage that never comes, and Shutdown must release it with a result
  // that is not ok. It is declared after q, so it is joined before q is destroyed.
  std::jthread reader([&] { EXPECT_FALSE(q->Read(Context()).ok); });
  ASSERT_OK(q->Shutdown(Context()));
}

TEST(PersistentQueueTest, StorageReadErrorLeavesTheRecord) {
  auto st = std::make_shared<StorageState>();
  auto run = StartQueue(st);
  ASSERT_OK(run);
  ASSERT_OK(run->q->Offer(Context(), Items(1, "a")));
  ASSERT_OK(run->q->Offer(Context(), Items(1, "b")));
  // All three failures fall within a single Read call, which keeps trying the same key. Going on
  // to "b" instead would change the order and lose track of "a".
  int failures = 3;
  st->SetFail([&](const storage::Operation& op) {
    if (op.Type == storage::OpType::Get && op.Key == "0" && failures > 0) {
      --failures;
      return NewError("transient");
    }
    return Error();
  });
  ReadResult r = run->q->Read(Context());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Id(r.req), "a") << "read again once the storage answers";
  EXPECT_EQ(failures, 0);
  r.done->OnDone(Error());
  r = run->q->Read(Context());
  EXPECT_EQ(Id(r.req), "b");
  r.done->OnDone(Error());
  ASSERT_OK(run->q->Shutdown(Context()));
}

// Unlike a storage error, a missing or undecodable record will not get better by waiting. One Read
// call therefore passes both, logs each and returns the third.
TEST(PersistentQueueTest, MissingOrUndecodableRecordIsSkipped) {
  auto st = std::make_shared<StorageState>();
  auto run = StartQueue(st, PSettings(request::SizerTypeRequests, 3));
  ASSERT_OK(run);
  for (const char* id : {"a", "b", "c"}) ASSERT_OK(run->q->Offer(Context(), Items(1, id)));
  {
    std::lock_guard lk(st->mu);
    st->data.erase("0");
    st->data["1"] = "garbage";
  }
  ReadResult r = run->q->Read(Context());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Id(r.req), "c");
  EXPECT_EQ(run->logs->FilterMessage("Failed to dispatch item").size(), 2u);
  EXPECT_EQ(st->Snapshot().at("1"), "garbage") << "the undecodable record is kept for an operator";
  // Skipped records give back their share of the size; the 1 left is "c", handed out but not
  // finished.
  EXPECT_EQ(run->q->Size(), 1);
  r.done->OnDone(Error());
  ASSERT_OK(run->q->Shutdown(Context()));
}

// Records are decoded outside the store's lock: while a reader decodes, offers go on and Shutdown
// returns; the reader still holds the client and, dropping an undecodable record, closes it once.
TEST(PersistentQueueTest, DecodingHoldsTheClientButNotTheLock) {
  // Stops a reader in the middle of decoding: it signals entered, then waits for release. Both
  // latches count down once, so exactly one record may be decoded in this test. They are mutable
  // because Unmarshal is const.
  class GatedEncoding final : public Encoding {
   public:
    Result<std::string> Marshal(const Context& ctx, const request::Request& req) const override {
      return inner_.Marshal(ctx, req);
    }
    Result<Decoded> Unmarshal(std::string_view b) const override {
      entered.count_down();
      release.wait();
      return inner_.Unmarshal(b);
    }
    mutable std::latch entered{1};
    mutable std::latch release{1};

   private:
    FakeEncoding inner_;
  };
  auto st = std::make_shared<StorageState>();
  Settings s = PSettings();
  auto enc = std::make_shared<GatedEncoding>();
  s.Encoding = enc;
  auto run = StartQueue(st, s);
  ASSERT_OK(run);
  ASSERT_OK(run->q->Offer(Context(), Items(1, "a")));
  {
    std::lock_guard lk(st->mu);
    st->data["0"] = "garbage";
  }
  ReadResult r;
  std::jthread reader([&] { r = run->q->Read(Context()); });
  enc->entered.wait();
  // The reader is parked in Unmarshal at this point. If it held the queue's lock, this call would
  // wait for it forever, since release is counted down later on this same thread.
  EXPECT_OK(run->q->Offer(Context(), Items(1, "meanwhile"))) << "the lock is free while decoding";
  ASSERT_OK(run->q->Shutdown(Context()));
  EXPECT_EQ(st->closes, 0) << "the reader holds the client";
  enc->release.count_down();
  reader.join();
  EXPECT_FALSE(r.ok) << "the record did not decode and the queue is stopped";
  EXPECT_EQ(st->closes, 1) << "the reader closed the client it held";
  auto data = st->Snapshot();
  EXPECT_EQ(data.at("0"), "garbage") << "the undecodable record is kept for an operator";
  // The second request was accepted before the stop and not read, so it stays stored for the next
  // start.
  EXPECT_EQ(data.at("1"), "1|meanwhile");
}

TEST(PersistentQueueTest, FailedStoreRollsBack) {
  auto st = std::make_shared<StorageState>();
  auto run = StartQueue(st, PSettings(request::SizerTypeItems, 100));
  ASSERT_OK(run);
  ASSERT_OK(run->q->Offer(Context(), Items(2, "a")));
  // Fails just the write of key "1", the record of the next offer; "a" is already stored under
  // "0".
  st->SetFail([](const storage::Operation& op) {
    return op.Type == storage::OpType::Set && op.Key == "1" ? NewError("disk full") : Error();
  });
  EXPECT_EQ(run->q->Offer(Context(), Items(5, "lost")).Message(), "disk full");
  EXPECT_EQ(run->q->Size(), 2) << "sizes rolled back";
  st->SetFail(nullptr);
  ASSERT_OK(run->q->Offer(Context(), Items(3, "b")));
  // The write index must not advance on a failed write. Otherwise "b" would land on "2", and a
  // reader would find nothing under "1".
  EXPECT_EQ(st->Snapshot().at("1"), "3|b") << "the index is used again";
  for (const char* id : {"a", "b"}) {
    ReadResult r = run->q->Read(Context());
    EXPECT_EQ(Id(r.req), id);
    r.done->OnDone(Error());
  }
  EXPECT_TRUE(run->logs->FilterMessage("Failed to dispatch item").empty()) << "no hole was left";
  EXPECT_EQ(run->q->Size(), 0);
  ASSERT_OK(run->q->Shutdown(Context()));
}

// 11 items can never fit a capacity of 10, so waiting for room would not end. The size is checked
// against the capacity before any blocking.
TEST(PersistentQueueTest, OversizedRequestRefusedAtOnce) {
  auto st = std::make_shared<StorageState>();
  auto run = StartQueue(st, PSettings(request::SizerTypeItems, 10, /*block=*/true));
  ASSERT_OK(run);
  EXPECT_EQ(run->q->Offer(Context(), Items(11)), ErrSizeTooLarge()) << "even with block_on_overflow";
  ASSERT_OK(run->q->Offer(Context(), Items(0, "empty")));
  ReadResult r = run->q->Read(Context());
  ASSERT_TRUE(r.ok) << "a request of size 0 is stored like any other";
  r.done->OnDone(Error());
  ASSERT_OK(run->q->Shutdown(Context()));
}

TEST(PersistentQueueTest, OfferAfterShutdownIsRefused) {
  auto st = std::make_shared<StorageState>();
  auto run = StartQueue(st, PSettings(request::SizerTypeItems, 10, /*block=*/true));
  ASSERT_OK(run);
  ASSERT_OK(run->q->Offer(Context(), Items(8, "a")));
  Error blocked;
  // 8 + 5 exceeds 10, so this offer waits. Whether the thread gets there before or after Shutdown,
  // the answer must be the shutdown error, so the test needs no timing.
  std::jthread t([&] { blocked = run->q->Offer(Context(), Items(5, "b")); });
  ASSERT_OK(run->q->Shutdown(Context()));
  t.join();
  EXPECT_EQ(blocked, ErrQueueShutdown());
  EXPECT_EQ(run->q->Offer(Context(), Items(1, "c")), ErrQueueShutdown());
  EXPECT_FALSE(run->q->Read(Context()).ok) << "stored requests stay for the next start";
  EXPECT_EQ(st->Snapshot().at("0"), "8|a");
}

// "b" (5) does not fit beside "a" (8) in 10, and reading "a" does not help; finishing it does.
TEST(PersistentQueueTest, BlockOnOverflowWaitsForAFinish) {
  auto st = std::make_shared<StorageState>();
  auto run = StartQueue(st, PSettings(request::SizerTypeItems, 10, /*block=*/true));
  ASSERT_OK(run);
  ASSERT_OK(run->q->Offer(Context(), Items(8, "a")));
  std::jthread t([&] { EXPECT_OK(run->q->Offer(Context(), Items(5, "b"))); });
  ReadResult r = run->q->Read(Context());
  r.done->OnDone(Error());
  t.join();
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(1));
  // 5 + 8 is again above 10 and nothing will be finished, so the wait ends with the context's
  // deadline. The refused offer must leave the size at 5.
  EXPECT_EQ(run->q->Offer(ctx, Items(8, "c")), ErrDeadlineExceeded());
  EXPECT_EQ(run->q->Size(), 5);
  ASSERT_OK(run->q->Shutdown(Context()));
}

// A failed read of the requests left by the last run keeps them for the next start.
TEST(PersistentQueueTest, RedeliveryReadErrorKeepsTheRecords) {
  auto st = std::make_shared<StorageState>();
  {
    auto run = StartQueue(st);
    ASSERT_OK(run);
    ASSERT_OK(run->q->Offer(Context(), Items(1, "a")));
    ReadResult r = run->q->Read(Context());
    ASSERT_TRUE(r.ok);
    // Crash: the request is never finished and the queue never shut down.
  }
  // The hook holds a reference to this flag, so clearing it later ends the failures without
  // installing a new hook.
  bool fail = true;
  st->SetFail([&](const storage::Operation& op) {
    return fail && op.Type == storage::OpType::Get && op.Key == "0" ? NewError("transient") : Error();
  });
  {
    auto run = StartQueue(st);
    ASSERT_OK(run);
    // The start succeeds although the old request could not be read. Its index has to stay in the
    // dispatched list through this whole life, or the third start would not know to look for it.
    EXPECT_EQ(run->logs->FilterMessage("Failed retrieving items left by consumers").size(), 1u);
    ASSERT_OK(run->q->Shutdown(Context()));
  }
  fail = false;
  auto run = StartQueue(st);
  ASSERT_OK(run);
  ReadResult r = run->q->Read(Context());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Id(r.req), "a");
  r.done->OnDone(Error());
  ASSERT_OK(run->q->Shutdown(Context()));
}

// Offers, reads, finishes, shutdown interruptions, storage failures and crashes at random: every
// accepted request is delivered (finished successfully) at least once.
TEST(PersistentQueueTest, EveryAcceptedRequestIsDeliveredAfterCrashes) {
  for (int seed = 1; seed <= 20; ++seed) {
    // Seeded with the loop counter, so the choice of operations can be repeated for a seed named
    // in a failure message.
    std::mt19937 rng(static_cast<unsigned>(seed));
    auto st = std::make_shared<StorageState>();
    // Ids are unique across all lives of one seed. Both sets outlive the queues, and a set fits
    // because a request may be delivered more than once after a crash.
    std::set<std::string> accepted;
    std::set<std::string> delivered;
    int next_id = 0;
    for (int life = 0; life < 6; ++life) {
      auto run = StartQueue(st, PSettings(request::SizerTypeRequests, 20));
      if (!run.ok()) {
        st->SetFail(nullptr);
        run = StartQueue(st, PSettings(request::SizerTypeRequests, 20));
      }
      ASSERT_OK(run) << run.error().Message();
      std::vector<ReadResult> held;
      // Finished with a shutdown error: still dispatched (and counted) until the next start.
      int64_t kept = 0;
      for (int op = 0; op < 60; ++op) {
        // One storage call in eight fails while failures are switched on.
        const bool flaky = rng() % 3 == 0;
        st->SetFail(flaky ? std::function<Error(const storage::Operation&)>(
                                [n = std::make_shared<int>(0)](const storage::Operation&) {
                                  return ++*n % 8 == 0 ? NewError("flaky") : Error();
                                })
                          : nullptr);
        const int what = static_cast<int>(rng() % 4);
        if (what == 0 || what == 1) {
          std::string id = std::to_string(next_id++);
          // An Error that tests false means success. An id whose offer failed is not recorded,
          // since the queue made no promise about it.
          if (!run->q->Offer(Context(), Items(1, id))) accepted.insert(id);
        } else if (what == 2 && run->q->Size() > static_cast<int64_t>(held.size()) + kept) {
          st->SetFail(nullptr);  // reads retry on storage errors; keep them finite here
          ReadResult r = run->q->Read(Context());
          ASSERT_TRUE(r.ok);
          held.push_back(std::move(r));
        } else if (what == 3 && !held.empty()) {
          size_t i = rng() % held.size();
          const int outcome = static_cast<int>(rng() % 3);
          if (outcome == 0) {
            delivered.insert(Id(held[i].req));
            held[i].done->OnDone(Error());
          } else if (outcome == 1) {
            // Not recorded as delivered: the request has to come back in a later life, and the
            // final check fails if it does not.
            held[i].done->OnDone(experr::NewShutdownErr(NewError("stop")));
            ++kept;
          } else {
            // Export failed for good: the request is finished; count it as handed over.
            delivered.insert(Id(held[i].req));
            held[i].done->OnDone(NewError("permanent"));
          }
          held.erase(held.begin() + static_cast<long>(i));
        }
      }
      st->SetFail(nullptr);
      // About half the lives end cleanly. There the held requests are finished after Shutdown with
      // a shutdown error, as interrupted consumers would do, and the next start must bring them
      // back.
      if (rng() % 2 == 0) {
        ASSERT_OK(run->q->Shutdown(Context()));
        for (auto& h : held) h.done->OnDone(experr::NewShutdownErr(NewError("stop")));
      }
      // Otherwise a crash: nothing is finished or shut down.
    }
    // Drain.
    auto run = StartQueue(st, PSettings(request::SizerTypeRequests, 1000));
    ASSERT_OK(run);
    // Nothing is held in this life and each request is finished before the next Read, so a size
    // above 0 means another one is waiting.
    while (run->q->Size() > 0) {
      ReadResult r = run->q->Read(Context());
      ASSERT_TRUE(r.ok);
      delivered.insert(Id(r.req));
      r.done->OnDone(Error());
    }
    for (const auto& id : accepted) EXPECT_EQ(delivered.count(id), 1u) << "seed " << seed << " lost " << id;
    ASSERT_OK(run->q->Shutdown(Context()));
  }
}

}  // namespace
}  // namespace kes::exporterhelper::queue
