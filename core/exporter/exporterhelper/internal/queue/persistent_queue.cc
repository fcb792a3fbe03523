/*
 * Keeps a sending queue in a key-value store as a run of numbered records plus one metadata record
 * holding the read and write indexes, the dispatched indexes and the sizes. Offer encodes a
 * request and appends it at the write index. Read takes the record at the read index, lists it as
 * dispatched and returns a completion whose call ends the dispatch and deletes the record. Start
 * loads that state, converting or rebuilding it if needed, and appends unfinished requests again.
 * mu_ guards the metadata and the client, while ref_client_ keeps the client open until shutdown
 * and the last completion have both released it.
 */
#include "core/exporter/exporterhelper/internal/queue/persistent_queue.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/component/componentstatus/componentstatus.h"
#include "core/component/kind.h"
#include "core/exporter/exporterhelper/internal/experr/experr.h"
#include "core/exporter/exporterhelper/internal/queue/memory_queue.h"

namespace kes::exporterhelper::queue {

namespace {

// These names are part of the stored format: changing one would leave data from earlier runs
// unfound. They cannot clash with request keys, which consist of digits only.
constexpr std::string_view kMetadataKey = "qmv0";
constexpr std::string_view kLegacyReadIndexKey = "ri";
constexpr std::string_view kLegacyWriteIndexKey = "wi";
constexpr std::string_view kLegacyDispatchedKey = "di";

// MigrateLegacy compares against this error to tell an index that was not stored from one that is
// damaged.
const Error& ErrValueNotSet() {
  static const Error e = NewError("value not set");
  return e;
}

const Error& ErrInvalidValue() {
  static const Error e = NewError("invalid value");
  return e;
}

// The decimal has no padding, so keys do not sort in numeric order ("10" comes before "9");
// records are reached by their exact index instead.
std::string ItemKey(uint64_t index) { return std::to_string(index); }

// The caller must supply at least 8 bytes. The cast to unsigned char stops a byte of 0x80 or more
// from being sign-extended over the higher bits. Bytes 01 02 followed by six zeros give 1 + 2 *
// 256 = 513.
uint64_t LittleEndian64(std::string_view b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(b[static_cast<size_t>(i)])) << (8 * i);
  return v;
}

// An index of the older layout: 8 bytes little-endian (more are ignored).
Result<uint64_t> BytesToItemIndex(const std::optional<storage::Bytes>& v) {
  if (!v || v->empty()) return ErrValueNotSet();
  if (v->size() < 8) return ErrInvalidValue();
  return LittleEndian64(*v);
}

// The dispatched indexes of the older layout: a 4-byte little-endian count, then the indexes.
Result<std::vector<uint64_t>> BytesToItemIndexArray(const std::optional<storage::Bytes>& v) {
  std::vector<uint64_t> out;
  // A missing list means that nothing was dispatched, so it yields an empty vector, unlike a
  // missing index, which is an error.
  if (!v || v->empty()) return out;
  if (v->size() < 4) return ErrInvalidValue();
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n |= static_cast<uint32_t>(static_cast<unsigned char>((*v)[static_cast<size_t>(i)])) << (8 * i);
  // The sum is made in 64 bits so that a huge damaged count cannot wrap and pass the check. It
  // also comes before the reserve, so such a count allocates nothing. A count of 2 needs 4 + 16 =
  // 20 bytes, with the indexes at offsets 4 and 12.
  if (v->size() < 4 + 8 * static_cast<uint64_t>(n)) return ErrInvalidValue();
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(LittleEndian64(std::string_view(*v).substr(4 + 8 * i, 8)));
  return out;
}

// An empty value counts as missing here, so a key stored with no bytes is handled like one that
// does not exist.
bool Absent(const std::optional<storage::Bytes>& v) { return !v || v->empty(); }

}  // namespace

const Error& ErrNoStorageClient() {
  static const Error e = NewError("no storage client extension found");
  return e;
}

const Error& ErrWrongExtensionType() {
  static const Error e = NewError("requested extension is not a storage extension");
  return e;
}

const Error& ErrStorageUnavailable() {
  static const Error e = NewError("the persistent queue's storage is not available");
  return e;
}

namespace {

// Split from opening the client so that Start can fail at once on a configuration fault, yet retry
// errors from the storage itself.
Result<std::shared_ptr<storage::Extension>> FindStorageExtension(const component::ID& storage_id,
                                                                 const std::shared_ptr<component::Host>& host) {
  if (!host) return ErrNoStorageClient();
  auto exts = host->GetExtensions();
  auto it = exts.find(storage_id);
  if (it == exts.end()) return ErrNoStorageClient();
  // The host's map holds extensions of different kinds, so the cast checks at run time that this
  // one offers storage.
  auto ext = std::dynamic_pointer_cast<storage::Extension>(it->second);
  if (!ext) return ErrWrongExtensionType();
  return ext;
}

}  // namespace

Result<std::shared_ptr<storage::Client>> ToStorageClient(const Context& ctx, const component::ID& storage_id,
                                                         const std::shared_ptr<component::Host>& host,
                                                         const component::ID& owner, pipeline::Signal signal) {
  auto ext = FindStorageExtension(storage_id, host);
  if (!ext.ok()) return ext.error();
  auto client = (*ext)->GetClient(ctx, component::KindExporter, owner, signal.String());
  // A successful result holding a null client becomes an error, so a caller that gets ok() can use
  // the pointer.
  if (client.ok() && !*client) return ErrNoStorageClient();
  return client;
}

// The completion of one request handed out by Read.
class PersistentQueue::IndexDone final : public Done {
 public:
  // The shared pointer keeps the queue alive while the request is with a consumer. The sizes are
  // those measured at Read, so Finish need not read or decode the record again.
  IndexDone(std::shared_ptr<PersistentQueue> q, uint64_t index, int64_t items, int64_t bytes)
      : q_(std::move(q)), index_(index), items_(items), bytes_(bytes) {}
  void OnDone(const Error& err) override {
    // Emptying q_ first makes a second call do nothing; otherwise Finish would subtract the sizes
    // and release the client twice. It also drops this object's hold on the queue once Finish
    // returns.
    if (auto q = std::exchange(q_, nullptr)) q->Finish(index_, items_, bytes_, err);
  }

 private:
  std::shared_ptr<PersistentQueue> q_;
  const uint64_t index_;
  const int64_t items_;
  const int64_t bytes_;
};

// client_ stays null and ref_client_ 0 until Open succeeds; until then Offer refuses requests and
// Read waits.
PersistentQueue::PersistentQueue(const Settings& settings)
    : logger_(settings.Telemetry.Logger),
      encoding_(settings.Encoding),
      capacity_(settings.Capacity),
      sizer_type_(settings.SizerType),
      active_sizer_(request::NewSizer(settings.SizerType)),
      storage_id_(settings.StorageID),
      id_(settings.ID),
      signal_(settings.Signal),
      block_on_overflow_(settings.BlockOnOverflow) {}

// An error comes back only for a missing or wrong extension. With the default settings the storage
// is tried three times with pauses of 200 and 400 ms between; after that, or when the context is
// cancelled during a pause, the background thread takes over and Start still reports success.
Error PersistentQueue::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  if (!storage_id_) return ErrNoStorageClient();
  auto ext = FindStorageExtension(*storage_id_, host);
  if (!ext.ok()) return ext.error();
  Error err;
  auto delay = start_retry_delay_;
  for (int attempt = 1; attempt <= start_attempts_; ++attempt) {
    err = Open(ctx, *ext);
    if (!err) return Error();
    logger_.Warn("Persistent queue storage is not ready", log::Int64("attempt", attempt), log::Err(err));
    if (attempt < start_attempts_) {
      if (ctx.WaitFor(delay)) break;  // the start was cancelled
      delay *= 2;
    }
  }
  // Failing here would fail the whole collector over a store that may come back: start without
  // it, refuse data meanwhile, and keep trying.
  logger_.Error("Persistent queue storage is not available; refusing data and retrying in the background",
                log::Err(err));
  componentstatus::ReportStatus(host, componentstatus::NewRecoverableErrorEvent(err));
  // The thread uses this without owning it, so it must be joined before the queue is destroyed.
  // The host is held weakly so that a long retry does not keep it alive.
  storage_retry_ = std::jthread([this, e = *ext, h = std::weak_ptr<component::Host>(host)](std::stop_token stop) {
    RetryStorage(std::move(stop), e, h);
  });
  return Error();
}

Error PersistentQueue::Open(const Context& ctx, const std::shared_ptr<storage::Extension>& ext) {
  // The client is obtained before mu_ is taken, so a slow storage does not hold up Offer, Read or
  // Shutdown at this point.
  auto client = ext->GetClient(ctx, component::KindExporter, id_, signal_.String());
  if (!client.ok()) return client.error();
  if (!*client) return ErrNoStorageClient();
  std::lock_guard lk(mu_);
  // Shutdown may have run while GetClient was working. Installing the client now would leave it
  // open, since Shutdown's own release is already past or will not come again.
  if (stopped_) {
    (*client)->Close(ctx).IgnoreError();  // too late: nobody will use it
    return Error();
  }
  if (Error err = InitClient(ctx, std::move(client).value())) return err;
  // Readers may have been waiting since before the client existed, and loaded metadata can hold
  // many unread requests, so all of them are woken.
  has_more_elements_.notify_all();
  return Error();
}

// Pauses before the first try, because Start has just failed. The wait uses its own mutex, leaving
// mu_ free for offers to be refused promptly.
void PersistentQueue::RetryStorage(std::stop_token stop, std::shared_ptr<storage::Extension> ext,
                                   std::weak_ptr<component::Host> host) {
  for (;;) {
    {
      std::unique_lock lk(retry_mu_);
      // Wakes early only for a stop.
      retry_cv_.wait_for(lk, stop, background_retry_delay_, [] { return false; });
    }
    if (stop.stop_requested()) return;
    Error err = Open(Context::Background(), ext);
    if (!err) {
      logger_.Info("Persistent queue storage is available again");
      if (auto h = host.lock()) componentstatus::ReportStatus(h, componentstatus::NewEvent(componentstatus::StatusOK));
      return;
    }
    logger_.Debug("Persistent queue storage is still not available", log::Err(err));
  }
}

// Chooses between four starting points: a failed read, no metadata record (older layout or a new
// queue), a record that does not parse, and a good one. The client is installed first because the
// helpers called here reach the storage through client_.
Error PersistentQueue::InitClient(const Context& ctx, std::shared_ptr<storage::Client> client) {
  client_ = std::move(client);
  // This one reference belongs to the queue itself and is given up in Shutdown. Each record taken
  // by a reader adds another.
  ref_client_ = 1;
  auto stored = client_->Get(ctx, kMetadataKey);
  Error err;
  if (!stored.ok()) {
    err = stored.error();
  } else if (Absent(*stored)) {
    logger_.Info("New queue metadata key not found, attempting to load legacy format.");
    err = MigrateLegacy(ctx);
  } else if (auto m = UnmarshalPersistentMetadata(**stored); !m.ok()) {
    err = RecoverUnreadableMetadata(ctx, **stored, m.error());
  } else {
    metadata_ = std::move(m).value();
    logger_.Info("Loaded queue metadata", log::Uint64("readIndex", metadata_.read_index),
                 log::Uint64("writeIndex", metadata_.write_index), log::Int64("itemsSize", metadata_.items_size),
                 log::Int64("bytesSize", metadata_.bytes_size),
                 log::Int64("dispatchedItems", static_cast<int64_t>(metadata_.currently_dispatched_items.size())));
    // A copy is passed because Redeliver removes entries from the list in metadata_.
    const std::vector<uint64_t> dispatched = metadata_.currently_dispatched_items;
    Redeliver(ctx, dispatched);
  }
  if (!err) return Error();
  // Only storage errors get here; the caller tries again later.
  Error close_err = client_->Close(ctx);
  client_.reset();
  ref_client_ = 0;
  metadata_ = PersistentMetadata{};
  return Join({Wrap(err, "failed to read the persistent queue metadata"), close_err});
}

// Tries suffixes 0, 1, 2 and so on until a key holds no value, so copies kept by earlier
// recoveries are not overwritten. A key with an empty value still counts as taken.
Result<std::string> PersistentQueue::FreeQuarantineKey(const Context& ctx) {
  for (int n = 0;; ++n) {
    std::string key = std::string(kMetadataKey) + ".unreadable." + std::to_string(n);
    auto v = client_->Get(ctx, key);
    if (!v.ok()) return v.error();
    if (!v->has_value()) return key;
  }
}

// Reads the keys in batches of 256 and tests the gap only between batches, so the probe can run
// past the limit. With records at 0 to 9 and a gap limit of 1024, the gap is 1014 at index 1024
// and 1270 at 1280, where it stops and sets *end to 1280. A limit of 0 turns the gap test off.
Result<std::vector<uint64_t>> PersistentQueue::ProbeRecords(const Context& ctx, uint64_t from, uint64_t to,
                                                            uint64_t stop_after_gap, uint64_t* end) {
  constexpr uint64_t kChunk = 256;
  std::vector<uint64_t> found;
  uint64_t gap = 0;
  uint64_t i = from;
  while (i < to && (stop_after_gap == 0 || gap < stop_after_gap)) {
    std::vector<storage::Operation> gets;
    for (uint64_t k = i; k < std::min(to, i + kChunk); ++k) gets.push_back(storage::GetOperation(ItemKey(k)));
    if (Error err = client_->Batch(ctx, gets)) return err;
    for (const auto& op : gets) {
      if (op.Value.has_value()) {
        found.push_back(i);
        gap = 0;
      } else {
        ++gap;
      }
      ++i;
    }
  }
  *end = i;
  return found;
}

// Rebuilds metadata_ from whatever can be salvaged or else from probing, writes it, then hands the
// listed and found records to Redeliver. MigrateLegacy passes an empty stored value, in which case
// nothing is copied aside.
Error PersistentQueue::RecoverUnreadableMetadata(const Context& ctx, const storage::Bytes& stored,
                                                 const Error& cause) {
  // The older layout's keys stay where they are; a record of this layout is copied aside.
  Result<std::string> quarantine = std::string("ri, wi");
  if (!stored.empty()) quarantine = FreeQuarantineKey(ctx);
  if (!quarantine.ok()) return quarantine.error();
  const SalvagedMetadata salvaged = SalvagePersistentMetadata(stored);
  const auto& sm = salvaged.metadata;
  std::vector<uint64_t> listed;  // dispatched per the salvaged metadata
  std::vector<uint64_t> found;   // found by probing
  // The subtraction is unsigned, so a write index below the read index wraps to a huge number and
  // is rejected too: read 10 and write 7 give 2^64 - 3. Implausible indexes thus lead to probing
  // instead.
  const bool indexes_salvaged = salvaged.indexes_known && sm.write_index - sm.read_index <= kMaxRecoveryScan;
  if (indexes_salvaged) {
    metadata_ = sm;
    listed = sm.currently_dispatched_items;
    if (!salvaged.dispatched_complete) {
      // Some dispatched indexes were lost; they lie below the read index.
      uint64_t end = 0;
      // Looks back at most 1024 keys, and the min keeps the start from wrapping below zero: read
      // index 5000 starts at 3976, read index 300 at 0. No gap limit applies, as finished requests
      // leave holes between dispatched ones.
      auto probed = ProbeRecords(ctx, sm.read_index - std::min(sm.read_index, kRecoveryScanGap), sm.read_index, 0, &end);
      if (!probed.ok()) return probed.error();
      for (uint64_t i : *probed) {
        // Indexes already listed are skipped; listing one twice would make Redeliver store its
        // request twice.
        if (std::find(listed.begin(), listed.end(), i) == listed.end()) found.push_back(i);
      }
    }
  } else {
    uint64_t end = 0;
    auto probed = ProbeRecords(ctx, 0, kMaxRecoveryScan, kRecoveryScanGap, &end);
    if (!probed.ok()) return probed.error();
    found = std::move(probed).value();
    metadata_ = PersistentMetadata{};
    metadata_.read_index = metadata_.write_index = end;  // new keys lie past everything probed
  }
  // Records found by probing are listed as dispatched, so if Redeliver cannot move them now, the
  // next start finds them in the metadata and tries again.
  metadata_.currently_dispatched_items = listed;
  metadata_.currently_dispatched_items.insert(metadata_.currently_dispatched_items.end(), found.begin(), found.end());
  logger_.Error("Queue metadata is unreadable; it is kept for inspection and the stored requests are recovered",
                log::Err(cause), log::String("keptAs", *quarantine), log::Bool("indexesSalvaged", indexes_salvaged),
                log::Uint64("readIndex", metadata_.read_index), log::Uint64("writeIndex", metadata_.write_index),
                log::Int64("recordsFound", static_cast<int64_t>(found.size() + listed.size())));
  std::vector<storage::Operation> ops;
  // The copy goes into the same batch as the record that replaces it, and ahead of it. If the
  // batch fails, the error makes InitClient give up the client and the recovery is tried again
  // later.
  if (!stored.empty()) ops.push_back(storage::SetOperation(*quarantine, stored));
  ops.push_back(storage::SetOperation(std::string(kMetadataKey), MarshalPersistentMetadata(metadata_)));
  if (Error err = client_->Batch(ctx, ops)) return err;
  // Salvaged sizes count every request stored or dispatched, found or not.
  Redeliver(ctx, metadata_.currently_dispatched_items, /*add_sizes=*/!indexes_salvaged);
  return Error();
}

// Reads the older indexes, moves unfinished requests to the end, then writes the new record and
// removes the old keys.
Error PersistentQueue::MigrateLegacy(const Context& ctx) {
  std::vector<storage::Operation> ops{storage::GetOperation(std::string(kLegacyReadIndexKey)),
                                      storage::GetOperation(std::string(kLegacyWriteIndexKey))};
  if (Error err = client_->Batch(ctx, ops)) return err;
  auto ri = BytesToItemIndex(ops[0].Value);
  auto wi = BytesToItemIndex(ops[1].Value);
  // Only when both indexes are missing is the queue taken as new. If just one is missing or either
  // is too short, as when "ri" is present but "wi" is not, requests may exist, so recovery looks
  // for them.
  if (!ri.ok() && !wi.ok() && ri.error() == ErrValueNotSet() && wi.error() == ErrValueNotSet()) {
    logger_.Info("Initializing new persistent queue");
  } else if (!ri.ok() || !wi.ok()) {
    // The older keys stay as they are for inspection; the requests are found by probing.
    const Error cause = !ri.ok() ? Wrap(ri.error(), "read index") : Wrap(wi.error(), "write index");
    return RecoverUnreadableMetadata(ctx, "", cause);
  } else {
    metadata_.read_index = *ri;
    metadata_.write_index = *wi;
  }

  logger_.Debug("Checking if there are items left for dispatch by consumers");
  auto di = client_->Get(ctx, kLegacyDispatchedKey);
  Result<std::vector<uint64_t>> dispatched =
      di.ok() ? BytesToItemIndexArray(*di) : Result<std::vector<uint64_t>>(di.error());
  if (!dispatched.ok()) {
    logger_.Error("Could not fetch items left for dispatch by consumers", log::Err(dispatched.error()));
  } else {
    metadata_.currently_dispatched_items = *dispatched;
    Redeliver(ctx, *dispatched);
  }

  const std::string encoded = MarshalPersistentMetadata(metadata_);
  if (Error err = client_->Set(ctx, kMetadataKey, encoded)) {
    logger_.Error("Failed to persist current metadata to storage", log::Err(err));
    return Error();
  }
  // The old keys are deleted only after the new record is stored, so an interruption between the
  // two leaves one layout to load. If the delete fails, just unused keys remain, because the next
  // start finds the new record first.
  std::vector<storage::Operation> cleanup{storage::DeleteOperation(std::string(kLegacyReadIndexKey)),
                                          storage::DeleteOperation(std::string(kLegacyWriteIndexKey)),
                                          storage::DeleteOperation(std::string(kLegacyDispatchedKey))};
  if (Error err = client_->Batch(ctx, cleanup)) {
    logger_.Warn("Failed to cleanup legacy metadata keys", log::Err(err));
  } else {
    logger_.Info("Successfully migrated to consolidated metadata format");
  }
  return Error();
}

// Appends a second copy of each readable record before deleting the first, so an interruption can
// deliver a request twice but does not lose it. With read index 5, write index 8 and dispatched 3
// and 4, the copies go to 8 and 9, the write index becomes 10 and the dispatched list empties.
// Capacity is not checked here.
void PersistentQueue::Redeliver(const Context& ctx, const std::vector<uint64_t>& indexes, bool add_sizes) {
  if (indexes.empty()) {
    logger_.Debug("No items left for dispatch by consumers");
    return;
  }
  const auto n = static_cast<int64_t>(indexes.size());
  logger_.Info("Fetching items left for dispatch by consumers", log::Int64("numberOfItems", n));
  std::vector<storage::Operation> gets;
  gets.reserve(indexes.size());
  for (uint64_t i : indexes) gets.push_back(storage::GetOperation(ItemKey(i)));
  if (Error err = client_->Batch(ctx, gets)) {
    // The records stay where they are, listed as dispatched, for the next start.
    logger_.Warn("Failed retrieving items left by consumers", log::Err(err));
    return;
  }
  int64_t error_count = 0;
  // Collects the indexes to take off the dispatched list: records that are absent, undecodable or
  // stored again. Only the last group is also deleted.
  std::vector<uint64_t> handled;
  std::vector<storage::Operation> deletes;
  for (size_t k = 0; k < indexes.size(); ++k) {
    const auto& op = gets[k];
    if (Absent(op.Value)) {
      logger_.Warn("Failed retrieving item", log::String("key", op.Key), log::Err(ErrValueNotSet()));
      handled.push_back(indexes[k]);
      continue;
    }
    auto decoded = encoding_->Unmarshal(*op.Value);
    if (!decoded.ok()) {
      // Kept under its key for an operator; never handed out, never overwritten.
      logger_.Warn("Failed unmarshalling item", log::String("key", op.Key), log::Err(decoded.error()));
      handled.push_back(indexes[k]);
      continue;
    }
    const int64_t items = add_sizes ? decoded->req->ItemsCount() : 0;
    const int64_t bytes = add_sizes ? decoded->req->BytesSize() : 0;
    // Counted before PutInternal, which writes the metadata together with the record; counted
    // later, the stored sizes would lack this request.
    metadata_.items_size += items;
    metadata_.bytes_size += bytes;
    // Stored again at the end, as it was: the record decodes, with its context and data.
    if (PutInternal(ctx, *op.Value)) {
      metadata_.items_size -= items;
      metadata_.bytes_size -= bytes;
      ++error_count;  // stays listed as dispatched
      continue;
    }
    handled.push_back(indexes[k]);
    deletes.push_back(storage::DeleteOperation(op.Key));
  }
  auto& d = metadata_.currently_dispatched_items;
  for (uint64_t i : handled) {
    if (auto it = std::find(d.begin(), d.end(), i); it != d.end()) d.erase(it);
  }
  // The shortened dispatched list goes in the same batch as the deletes, placed first.
  deletes.insert(deletes.begin(),
                 storage::SetOperation(std::string(kMetadataKey), MarshalPersistentMetadata(metadata_)));
  if (Error err = client_->Batch(ctx, deletes)) {
    logger_.Debug("Failed cleaning items left by consumers", log::Err(err));
  }
  if (error_count > 0) {
    logger_.Error("Errors occurred while moving items for dispatching back to queue", log::Int64("numberOfItems", n),
                  log::Int64("errorCount", error_count));
  } else {
    logger_.Info("Moved items for dispatching back to queue", log::Int64("numberOfItems", n));
  }
}

// Encoding runs without mu_, so a large request does not hold up readers or other offers. The
// early stop check merely saves that work; the check that counts is repeated under the lock below.
Error PersistentQueue::Offer(const Context& ctx, const request::RequestPtr& req) {
  const int64_t items = req->ItemsCount();
  const int64_t bytes = req->BytesSize();
  const int64_t size = sizer_type_ == request::SizerTypeItems   ? items
                       : sizer_type_ == request::SizerTypeBytes ? bytes
                                                                : active_sizer_.Sizeof(*req);
  // Such a request could never fit, not even after waiting.
  if (size > capacity_) return ErrSizeTooLarge();
  {
    std::lock_guard lk(mu_);
    if (stopped_) return ErrQueueShutdown();
  }
  auto encoded = encoding_ ? encoding_->Marshal(ctx, *req) : Result<std::string>(NewError("no encoding"));
  if (!encoded.ok()) return encoded.error();

  std::unique_lock lk(mu_);
  // Each wake-up tests all the conditions again, since the queue may have stopped or another offer
  // may have used the space. With capacity 100, size 80 and a request of 30, 110 does not fit;
  // after 20 are finished, 60 + 30 = 90 does.
  for (;;) {
    if (stopped_) return ErrQueueShutdown();
    if (!client_) return ErrStorageUnavailable();
    if (SizeLocked() + size <= capacity_) break;
    if (!block_on_overflow_) return ErrQueueIsFull();
    if (Error err = has_more_space_.Wait(lk, ctx)) return err;
  }
  // Raised first so that the metadata written by PutInternal includes this request, and taken back
  // if the write fails.
  metadata_.items_size += items;
  metadata_.bytes_size += bytes;
  if (Error err = PutInternal(ctx, std::move(*encoded))) {
    metadata_.items_size -= items;
    metadata_.bytes_size -= bytes;
    return err;
  }
  return Error();
}

// Writes the record and the metadata that covers it in one batch. The index is advanced before
// marshalling, so the stored write index already lies past the new record. On failure it is set
// back, while the caller must undo its own size changes.
Error PersistentQueue::PutInternal(const Context& ctx, std::string encoded) {
  const uint64_t index = metadata_.write_index++;
  // Built in place: a request runs to megabytes, and a list initialiser would copy it twice.
  std::vector<storage::Operation> ops;
  ops.reserve(2);
  ops.push_back(storage::SetOperation(std::string(kMetadataKey), MarshalPersistentMetadata(metadata_)));
  ops.push_back(storage::SetOperation(ItemKey(index), std::move(encoded)));
  if (Error err = client_->Batch(ctx, ops)) {
    metadata_.write_index = index;
    return err;
  }
  has_more_elements_.notify_one();
  return Error();
}

// Loops until a request decodes or the queue stops; missing and undecodable records are passed
// over without returning.
ReadResult PersistentQueue::Read(const Context&) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopped_ || stopping_.load(std::memory_order_acquire)) return ReadResult{};
    if (!client_ || metadata_.read_index == metadata_.write_index) {
      // A plain wait may wake for no reason, so the loop goes back and checks everything again.
      has_more_elements_.wait(lk);
      continue;
    }
    Item item;
    switch (GetNextItem(&item)) {
      case Next::kTaken: {
        // Decoding takes as long as the storage access or longer: the other readers and the
        // offers go on meanwhile.
        lk.unlock();
        auto decoded = encoding_->Unmarshal(item.encoded);
        if (decoded.ok()) {
          const int64_t items = decoded->req->ItemsCount();
          const int64_t bytes = decoded->req->BytesSize();
          // shared_from_this requires that the queue be owned by a shared_ptr. From here on the
          // consumer must call the completion, or the index stays dispatched and the client stays
          // open.
          auto done = std::make_shared<IndexDone>(shared_from_this(), item.index, items, bytes);
          return ReadResult{std::move(decoded->ctx), std::move(decoded->req), std::move(done), true};
        }
        lk.lock();
        DropUndecodable(item.index, decoded.error());
        if (RequestCount() == 0) metadata_.items_size = metadata_.bytes_size = 0;
        // The dropped record no longer counts as a request, so a waiting offer may now fit.
        has_more_space_.Signal();
        break;
      }
      case Next::kDropped:
        if (RequestCount() == 0) metadata_.items_size = metadata_.bytes_size = 0;
        has_more_space_.Signal();
        break;
      case Next::kRetryLater:
        // Waits with mu_ released instead of retrying at once against a failing storage; a new
        // request or a shutdown ends the pause early.
        has_more_elements_.wait_for(lk, read_retry_delay_);
        break;
    }
  }
}

// Marks the index as dispatched in the same batch that fetches the record, so after a crash the
// next start still finds the request listed and stores it again.
PersistentQueue::Next PersistentQueue::GetNextItem(Item* item) {
  const uint64_t index = metadata_.read_index++;
  metadata_.currently_dispatched_items.push_back(index);
  std::vector<storage::Operation> ops{
      storage::SetOperation(std::string(kMetadataKey), MarshalPersistentMetadata(metadata_)),
      storage::GetOperation(ItemKey(index))};
  if (Error err = client_->Batch(Context::Background(), ops)) {
    // The record may well be intact: leave it and try again later.
    metadata_.read_index = index;
    metadata_.currently_dispatched_items.pop_back();
    logger_.Debug("Failed to dispatch item", log::Err(err));
    return Next::kRetryLater;
  }
  if (!Absent(ops[1].Value)) {
    ++ref_client_;  // the reader, then the consumer, holds the client
    *item = Item{index, std::move(*ops[1].Value)};
    return Next::kTaken;
  }
  logger_.Debug("Failed to dispatch item", log::Err(ErrValueNotSet()));
  // With no record to hand out, the index must still leave the dispatched list, or RequestCount
  // would keep counting it.
  if (Error e = ItemDispatchingFinish(Context::Background(), index)) {
    logger_.Error("Error deleting item from queue", log::Err(e));
  }
  return Next::kDropped;
}

void PersistentQueue::DropUndecodable(uint64_t index, const Error& err) {
  logger_.Debug("Failed to dispatch item", log::Err(err));
  // A record that does not decode stays under its key for an operator.
  if (Error e = ItemDispatchingFinish(Context::Background(), index, /*delete_record=*/false)) {
    logger_.Error("Error deleting item from queue", log::Err(e));
  }
  // Gives back the reference GetNextItem took, because no completion exists to do it.
  ReleaseClient(Context::Background(), nullptr);
}

// Apart from a shutdown error, success and failure are treated alike: the record is deleted and
// its space freed. After a shutdown error the sizes are left unchanged too, since the request is
// still stored.
void PersistentQueue::Finish(uint64_t index, int64_t items, int64_t bytes, const Error& err) {
  std::lock_guard lk(mu_);
  // Interrupted by shutdown: the index stays dispatched and the request comes again next start.
  if (!experr::IsShutdownErr(err) && client_) {
    // Clamped at zero because the tracked totals can be lower than the request's own size, for
    // instance after they were rebuilt: 50 tracked bytes less 80 gives 0, not -30.
    metadata_.bytes_size = std::max<int64_t>(0, metadata_.bytes_size - bytes);
    metadata_.items_size = std::max<int64_t>(0, metadata_.items_size - items);
    if (Error e = ItemDispatchingFinish(Context::Background(), index)) {
      logger_.Error("Error deleting item from queue", log::Err(e));
    }
    has_more_space_.Signal();
  }
  ReleaseClient(Context::Background(), nullptr);
}

// Closes the client when the last reference goes. After Start and two reads the count is 3;
// Shutdown lowers it to 2 and the two completions to 0, so the second one closes it. A close error
// goes to the caller if it asked for it, otherwise to the log.
void PersistentQueue::ReleaseClient(const Context& ctx, Error* close_err) {
  if (--ref_client_ > 0 || !client_) return;
  Error err = client_->Close(ctx);
  client_.reset();
  if (err) {
    if (close_err != nullptr) {
      *close_err = err;
    } else {
      logger_.Error("Error closing the storage client", log::Err(err));
    }
  }
}

Error PersistentQueue::ItemDispatchingFinish(const Context& ctx, uint64_t index, bool delete_record) {
  auto& d = metadata_.currently_dispatched_items;
  if (auto it = std::find(d.begin(), d.end(), index); it != d.end()) {
    *it = d.back();
    d.pop_back();
  }
  // Sizes of missing or undecodable records are unknown and cannot be subtracted, so the totals
  // may drift. Setting them to zero once nothing is left ends the drift, and doing it before
  // marshalling stores the corrected values.
  if (RequestCount() == 0) metadata_.items_size = metadata_.bytes_size = 0;
  const std::string encoded = MarshalPersistentMetadata(metadata_);
  std::vector<storage::Operation> ops{storage::SetOperation(std::string(kMetadataKey), encoded)};
  if (delete_record) ops.push_back(storage::DeleteOperation(ItemKey(index)));
  Error err = client_->Batch(ctx, ops);
  // The fallback below begins by deleting the record, so it must not run for one that is to be
  // kept.
  if (err && !delete_record) return err;
  if (!err) return Error();
  logger_.Warn("Failed updating currently dispatched items, trying to delete the item first", log::Err(err));
  // A lone delete stores no new value, so it may succeed where the combined batch did not. If the
  // metadata write then fails, the stored list still names the index, and the next start finds no
  // record for it and drops it.
  std::vector<storage::Operation> del{storage::DeleteOperation(ItemKey(index))};
  if (Error e = client_->Batch(ctx, del)) {
    return WithCause("failed deleting item from queue, got error from storage: " + e.Message(), e);
  }
  std::vector<storage::Operation> set{storage::SetOperation(std::string(kMetadataKey), encoded)};
  if (Error e = client_->Batch(ctx, set)) {
    return WithCause("failed updating currently dispatched items, but deleted item successfully: " + e.Message(), e);
  }
  return Error();
}

// Wakes waiting readers and offers, ends the retry thread, then gives up the queue's own client
// reference. A repeated call returns without error. A close error is returned only if this release
// closes the client; with requests still in progress, their completions close it later.
Error PersistentQueue::Shutdown(const Context& ctx) {
  stopping_.store(true, std::memory_order_release);
  {
    std::lock_guard lk(mu_);
    if (stopped_) return Error();
    stopped_ = true;
    has_more_elements_.notify_all();
    has_more_space_.Broadcast();
  }
  // Joined without holding mu_, because the thread may be inside Open waiting for that lock and
  // the join would then never return.
  if (storage_retry_.joinable()) {
    storage_retry_.request_stop();
    retry_cv_.notify_all();
    storage_retry_.join();
  }
  std::lock_guard lk(mu_);
  if (!client_) return Error();
  Error err;
  ReleaseClient(ctx, &err);
  return err;
}

// Counts unread and dispatched requests together, since both are still stored: read index 5, write
// index 8 and two dispatched give 5. The caller must hold mu_.
uint64_t PersistentQueue::RequestCount() const {
  return metadata_.write_index - metadata_.read_index + metadata_.currently_dispatched_items.size();
}

// Dispatched requests still take up capacity here, so space is freed when a request is finished,
// not when it is read.
int64_t PersistentQueue::SizeLocked() const {
  if (sizer_type_ == request::SizerTypeBytes) return metadata_.bytes_size;
  if (sizer_type_ == request::SizerTypeItems) return metadata_.items_size;
  return static_cast<int64_t>(RequestCount());
}

int64_t PersistentQueue::Size() const {
  std::lock_guard lk(mu_);
  return SizeLocked();
}

}  // namespace kes::exporterhelper::queue
