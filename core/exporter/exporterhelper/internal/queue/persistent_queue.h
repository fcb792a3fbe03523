// The persistent store of the sending queue: every request is kept in a storage extension's
// key-value store, so that requests not yet read and requests read but not finished survive a
// restart and are delivered again.
//
// Keys: "qmv0" holds the metadata record (persistent_metadata.h); each request is stored under its
// index in decimal. "ri", "wi" and "di" are the older layout, read once for migration and deleted.
//
// Safety rules beyond the plain algorithm: a storage error while reading leaves the record where
// it is and is retried; metadata that cannot be read makes Start fail rather than start over at
// index 0 (which would overwrite stored records); a failed store rolls its index and sizes back;
// a request larger than the whole capacity is refused at once; offers after shutdown are refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

 private:
  class IndexDone;
  enum class Next { kTaken, kDropped, kRetryLater };
  struct Item {
    uint64_t index = 0;
    Context ctx;
    request::RequestPtr req;
  };

  // Everything below runs with mu_ held.
  Error InitClient(const Context& ctx, std::shared_ptr<storage::Client> client);
  Error MigrateLegacy(const Context& ctx);
  void Redeliver(const Context& ctx, const std::vector<uint64_t>& indexes);
  Error PutInternal(const Context& ctx, const std::string& encoded);
  Next GetNextItem(Item* item);
  Error ItemDispatchingFinish(const Context& ctx, uint64_t index);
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

  mutable std::mutex mu_;
  std::condition_variable has_more_elements_;
  Cond has_more_space_;
  std::shared_ptr<storage::Client> client_;
  PersistentMetadata metadata_;
  int64_t ref_client_ = 0;
  bool stopped_ = false;
};

}  // namespace kes::exporterhelper::queue
