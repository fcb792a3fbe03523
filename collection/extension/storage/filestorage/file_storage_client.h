// The storage client of one component: a key-value store in one database file, with batches in
// one transaction, a walk over every entry, compaction into a fresh file and, when configured, a
// background thread that compacts the file once its data has shrunk well below its size.
//
// Threads: Get, Set, Delete, Batch and Walk may be called from any number of threads; they hold
// the compaction lock shared (the database runs one transaction at a time). Compact holds it
// exclusively, so no operation sees the file while it is replaced. The rebound thread is owned by
// the client, started at creation and joined by Close before Close takes the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collection/extension/storage/filestorage/config.h"
#include "collection/extension/storage/filestorage/lmdb_database.h"
#include "core/extension/xextension/storage/storage.h"
#include "core/log/logger.h"

namespace kes::filestorage {

// "the storage extension has run out of available space": a write would grow the file beyond
// max_size; the whole batch is undone.
const Error& ErrStorageFull();
// The walk contract of the storage extensions.
using storage::ErrSkipAll;
using storage::WalkFunc;
using storage::WalkStep;
// "storage is closed"
const Error& ErrStorageClosed();


class FileStorageClient final : public storage::Client {
 public:
  // Opens (or creates) the file and, with rebound compaction on, starts the background thread.
  static Result<std::shared_ptr<FileStorageClient>> New(log::Logger logger, const std::string& path,
                                                        const OpenOptions& options,
                                                        std::shared_ptr<const CompactionConfig> compaction);
  ~FileStorageClient() override;

  // All operations in one write transaction, in order; the first failure undoes them all.
  // On a closed client: "database not open".
  Error Batch(const Context& ctx, std::span<storage::Operation> ops) override;
  // Stops the background thread, then closes the file. A second Close succeeds.
  Error Close(const Context& ctx) override;
  Error Delete(const Context& ctx, std::string_view key) override;
  Result<std::optional<storage::Bytes>> Get(const Context& ctx, std::string_view key) override;
  Error Set(const Context& ctx, std::string_view key, storage::Bytes value) override;
  // Visits every entry in key order, then applies the operations the callback returned, all in one
  // transaction.
  Error Walk(const Context& ctx, const WalkFunc& fn);

  // Writes a compacted copy (LMDB's, synced) into a temporary file in compaction_dir, opens it
  // and renames it over the database file (through a synced temporary file beside the database
  // when compaction_dir is on another file system). Any failure leaves the database as it was,
  // open and in use. max_transaction_size is not used: the copy is one read transaction.
  Error Compact(const std::string& compaction_dir, std::chrono::nanoseconds timeout, int64_t max_transaction_size);
  // The rebound check: data at most the trigger threshold in a file of at least the needed one.
  bool ShouldCompact();

  const std::string& path() const { return path_; }

 private:
  FileStorageClient(log::Logger logger, std::string path, OpenOptions options,
                    std::shared_ptr<const CompactionConfig> compaction, std::unique_ptr<Database> db);
  void CompactionLoop(std::stop_token stop);

  log::Logger logger_;
  const std::string path_;
  std::shared_mutex compaction_mutex_;
  std::unique_ptr<Database> db_;  // guarded by compaction_mutex_ (replaced under the exclusive lock)
  const OpenOptions db_options_;
  const std::shared_ptr<const CompactionConfig> compaction_cfg_;
  std::mutex stop_mu_;
  std::condition_variable_any stop_cv_;
  std::jthread loop_;
  bool closed_ = false;  // guarded by compaction_mutex_
};

// Streams the whole of from (from its start) to to, at to's current offset, then syncs to.
Error CopyFileData(int from, const std::string& from_path, int to, const std::string& to_path);

}  // namespace kes::filestorage
