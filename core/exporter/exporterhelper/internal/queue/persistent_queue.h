// The persistent store of the sending queue: every request is kept in a storage extension's
// key-value store, so that requests not yet read and requests read but not finished survive a
// restart and are delivered again.
//
// Keys: "qmv0" holds the metadata record (persistent_metadata.h); each request is stored under its
// index in decimal. "ri", "wi" and "di" are the older layout, read once for migration and deleted.
//
// Safety rules beyond the plain algorithm: a storage error while reading leaves the record where
// it is and is retried; a failed store rolls its index and sizes back; a request larger than the
// whole capacity is refused at once; offers after shutdown are refused.
//
// Start never fails the exporter over the storage's state (only a missing or wrong storage
// extension, which is a configuration fault, fails it):
// - Transient storage errors at start are retried a few times. When the storage still cannot be
//   opened or read, the queue starts without it: it reports a recoverable error status, refuses
//   offers with ErrStorageUnavailable (retryable), and one thread of its own retries the storage
//   until it answers (then reports StatusOK) or the queue shuts down.
// - A record that cannot be read is never overwritten or deleted; it stays under its key for an
//   operator. Unreadable metadata is copied to "qmv0.unreadable.<n>" (the first free n) before a
//   new record replaces it. What can be salvaged of it (the indexes, written first) locates the
//   stored requests; otherwise the keys from 0 on are probed (up to kMaxRecoveryScan, stopping
//   after kRecoveryScanGap absent keys in a row) and the readable requests found are stored again
//   past the probed range, so new requests take keys never used before.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/exporter/exporterhelper/internal/queue/cond.h"
#include "core/exporter/exporterhelper/internal/queue/persistent_metadata.h"
#include "core/exporter/exporterhelper/internal/queue/queue.h"
#include "core/extension/xextension/storage/storage.h"
#include "core/log/logger.h"

namespace kes::exporterhelper::queue {

// "no storage client extension found"
const Error& ErrNoStorageClient();
// "requested extension is not a storage extension"
const Error& ErrWrongExtensionType();
// "the persistent queue's storage is not available": offers while the storage is being retried;
// the sender may try again later.
const Error& ErrStorageUnavailable();

// Bounds of the probe for stored requests when the metadata tells nothing.
inline constexpr uint64_t kMaxRecoveryScan = uint64_t{1} << 16;
inline constexpr uint64_t kRecoveryScanGap = 1024;

// The storage client of the extension named id, for the owner and signal.
Result<std::shared_ptr<storage::Client>> ToStorageClient(const Context& ctx, const component::ID& storage_id,
                                                         const std::shared_ptr<component::Host>& host,
                                                         const component::ID& owner, pipeline::Signal signal);

class PersistentQueue final : public ReadableQueue, public std::enable_shared_from_this<PersistentQueue> {
 public:
  // Opens nothing; Start opens the storage client.
  explicit PersistentQueue(const Settings& settings);

  int64_t Capacity() const override { return capacity_; }
  Error Offer(const Context& ctx, const request::RequestPtr& req) override;
  // Hands out stored requests in order; once stopped, reports false even if requests remain (they
  // stay stored for the next start).
  ReadResult Read(const Context& ctx) override;
  Error Shutdown(const Context& ctx) override;
  int64_t Size() const override;
  // Opens the client, loads or migrates the metadata and stores again the requests left
  // unfinished by the last run.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;

  // How long a reader waits before trying again after a storage error (tests shorten it).
  void SetReadRetryDelay(std::chrono::milliseconds d) { read_retry_delay_ = d; }
  // Start's attempts at the storage and the first pause between them (doubled after each), and
  // the pause of the background retries that follow. Call before Start.
  void SetStorageRetry(int start_attempts, std::chrono::milliseconds start_delay,
                       std::chrono::milliseconds background_delay) {
    start_attempts_ = start_attempts;
    start_retry_delay_ = start_delay;
    background_retry_delay_ = background_delay;
  }

 private:
  class IndexDone;
  enum class Next { kTaken, kDropped, kRetryLater };
  // A record taken for a reader, still encoded: it is decoded once mu_ is released.
  struct Item {
    uint64_t index = 0;
    storage::Bytes encoded;
  };

  // Opens a client and loads the queue from it; an error leaves no client behind.
  Error Open(const Context& ctx, const std::shared_ptr<storage::Extension>& ext);
  void RetryStorage(std::stop_token stop, std::shared_ptr<storage::Extension> ext,
                    std::weak_ptr<component::Host> host);

  // Everything below runs with mu_ held.
  Error InitClient(const Context& ctx, std::shared_ptr<storage::Client> client);
  Error MigrateLegacy(const Context& ctx);
  Error RecoverUnreadableMetadata(const Context& ctx, const storage::Bytes& stored, const Error& cause);
  Result<std::string> FreeQuarantineKey(const Context& ctx);
  // The indexes in [from, to) whose keys hold a value; with stop_after_gap, the probe ends after
  // that many absent keys in a row. *end is where the probe stopped.
  Result<std::vector<uint64_t>> ProbeRecords(const Context& ctx, uint64_t from, uint64_t to, uint64_t stop_after_gap,
                                             uint64_t* end);
  // Stores the readable ones of the given records again at the end of the queue and deletes
  // them from their old keys; with add_sizes their sizes are counted in (they were not yet).
  void Redeliver(const Context& ctx, const std::vector<uint64_t>& indexes, bool add_sizes = false);
  Error PutInternal(const Context& ctx, std::string encoded);
  // kTaken: the record is dispatched and the reader holds the client (ref_client_) until it
  // decodes the record and either hands it out or drops it (DropUndecodable).
  Next GetNextItem(Item* item);
  void DropUndecodable(uint64_t index, const Error& err);
  // Ends the dispatch of index; delete_record false keeps a record that could not be read.
  Error ItemDispatchingFinish(const Context& ctx, uint64_t index, bool delete_record = true);
  void Finish(uint64_t index, int64_t items, int64_t bytes, const Error& err);
  void ReleaseClient(const Context& ctx, Error* close_err);
  int64_t SizeLocked() const;
  uint64_t RequestCount() const;

  log::Logger logger_;
  std::shared_ptr<const queue::Encoding> encoding_;
  const int64_t capacity_;
  const request::SizerType sizer_type_;
  const request::Sizer& active_sizer_;
  const std::optional<component::ID> storage_id_;
  const component::ID id_;
  const pipeline::Signal signal_;
  const bool block_on_overflow_;
  std::chrono::milliseconds read_retry_delay_{1000};
  int start_attempts_ = 3;
  std::chrono::milliseconds start_retry_delay_{200};
  std::chrono::milliseconds background_retry_delay_{5000};

  mutable std::mutex mu_;
  std::condition_variable has_more_elements_;
  Cond has_more_space_;
  std::shared_ptr<storage::Client> client_;
  PersistentMetadata metadata_;
  int64_t ref_client_ = 0;
  bool stopped_ = false;
  // Set by Shutdown before it takes mu_: a reader that walks a long run of missing records (after
  // metadata was recovered) holds mu_ between them, and stops at the next one instead of making
  // Shutdown wait for the whole run.
  std::atomic<bool> stopping_{false};

  // Wakes the storage retry thread on shutdown.
  std::mutex retry_mu_;
  std::condition_variable_any retry_cv_;
  // Last member: stopped and joined before anything it uses goes away.
  std::jthread storage_retry_;
};

}  // namespace kes::exporterhelper::queue
