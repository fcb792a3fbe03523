/*
 * Runs a component's key-value operations as LMDB transactions and replaces the database file with
 * a compacted copy while the client stays open. Get, Set and Delete each become a one-element
 * Batch, so they share its locking and error mapping. Transactions hold compaction_mutex_ shared,
 * and Compact holds it exclusively while it copies, opens the copy, renames it into place and
 * swaps db_. When rebound compaction is on, a thread measures the file at each interval and calls
 * Compact, and Close must end that thread before it takes the lock.
 */
#include "collection/extension/storage/filestorage/file_storage_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <utility>

namespace kes::filestorage {

namespace {

Error WrongOperationType() {
  static const Error err = NewError("wrong operation type");
  return err;
}

// Applies one operation inside a write transaction.
Error Apply(Txn& txn, storage::Operation& op) {
  // There is no default case: a Type outside the enum matches nothing and reaches the error after
  // the switch, which makes the transaction fail.
  switch (op.Type) {
    case storage::OpType::Get: {
      auto v = txn.Get(op.Key);
      if (!v.ok()) return v.error();
      if (v->has_value()) {
        // The result goes back through the caller's own operation. It is built as a Bytes of its
        // own because memory LMDB hands out is valid no longer than the transaction.
        op.Value = storage::Bytes(**v);
      } else {
        // A missing key is not an error. Clearing Value also drops whatever the caller had left in
        // it.
        op.Value.reset();
      }
      return Error();
    }
    case storage::OpType::Set:
      return txn.Put(op.Key, op.Value ? std::string_view(*op.Value) : std::string_view());
    case storage::OpType::Delete:
      return txn.Delete(op.Key);
  }
  return WrongOperationType();
}

// Turns the database's map-full error into the one callers compare against and passes anything
// else through unchanged.
Error MapFull(Error err) { return IsMapFull(err) ? ErrStorageFull() : err; }

}  // namespace

const Error& ErrStorageFull() {
  static const Error err = NewError("the storage extension has run out of available space");
  return err;
}

const Error& ErrStorageClosed() {
  static const Error err = NewError("storage is closed");
  return err;
}

FileStorageClient::FileStorageClient(log::Logger logger, std::string path, OpenOptions options,
                                     std::shared_ptr<const CompactionConfig> compaction, std::unique_ptr<Database> db)
    : logger_(std::move(logger)),
      path_(std::move(path)),
      db_(std::move(db)),
      db_options_(options),
      compaction_cfg_(std::move(compaction)) {}

Result<std::shared_ptr<FileStorageClient>> FileStorageClient::New(log::Logger logger, const std::string& path,
                                                                  const OpenOptions& options,
                                                                  std::shared_ptr<const CompactionConfig> compaction) {
  auto db = Database::Open(path, options);
  if (!db.ok()) return db.error();
  std::shared_ptr<FileStorageClient> client(
      new FileStorageClient(std::move(logger), path, options, std::move(compaction), std::move(db).value()));
  // The thread starts once the client is fully built. It gets a raw pointer because a shared_ptr
  // would keep the client alive for as long as the loop runs, and the destructor that stops the
  // loop would not be reached.
  if (client->compaction_cfg_->OnRebound) {
    client->loop_ = std::jthread([c = client.get()](std::stop_token stop) { c->CompactionLoop(std::move(stop)); });
  }
  return client;
}

FileStorageClient::~FileStorageClient() { Close(Context::Background()).IgnoreError(); }

Error FileStorageClient::Batch(const Context&, std::span<storage::Operation> ops) {
  // The shared lock keeps db_ from being swapped during the transaction. closed_ is not checked
  // here: after Close db_ still points to the closed database, and Update itself reports that.
  std::shared_lock lock(compaction_mutex_);
  return MapFull(db_->Update([&](Txn& txn) -> Error {
    for (storage::Operation& op : ops) {
      if (Error err = Apply(txn, op)) return err;
    }
    return Error();
  }));
}

Result<std::optional<storage::Bytes>> FileStorageClient::Get(const Context& ctx, std::string_view key) {
  storage::Operation op = storage::GetOperation(std::string(key));
  // Even a read runs as a write transaction, so it waits its turn behind other writers.
  if (Error err = Batch(ctx, std::span<storage::Operation>(&op, 1))) return err;
  return std::move(op.Value);
}

Error FileStorageClient::Set(const Context& ctx, std::string_view key, storage::Bytes value) {
  storage::Operation op = storage::SetOperation(std::string(key), std::move(value));
  return Batch(ctx, std::span<storage::Operation>(&op, 1));
}

Error FileStorageClient::Delete(const Context& ctx, std::string_view key) {
  storage::Operation op = storage::DeleteOperation(std::string(key));
  return Batch(ctx, std::span<storage::Operation>(&op, 1));
}

// fn runs with the lock held and the write transaction open. It must return its changes in
// step.ops and not call this client, since a second lock or write transaction on the same thread
// can deadlock.
Error FileStorageClient::Walk(const Context& ctx, const WalkFunc& fn) {
  if (Error err = ctx.Err()) return err;
  std::shared_lock lock(compaction_mutex_);
  if (closed_) return ErrStorageClosed();
  return MapFull(db_->Update([&](Txn& txn) -> Error {
    // Changes are held back until the traversal ends, so they cannot disturb the position in the
    // tree or show up in later entries.
    std::vector<storage::Operation> pending;
    Error err = txn.ForEach([&](std::string_view key, std::string_view value) -> Result<bool> {
      if (Error e = ctx.Err()) return e;
      WalkStep step = fn(key, value);
      const bool stop = errors::Is(step.err, ErrSkipAll());
      if (step.err && !stop) return step.err;
      // The operations are taken before the stop is acted on, so the entry that returns ErrSkipAll
      // still has its own changes applied.
      std::move(step.ops.begin(), step.ops.end(), std::back_inserter(pending));
      return !stop;
    });
    if (err) return err;
    for (storage::Operation& op : pending) {
      if (Error e = Apply(txn, op)) return e;
    }
    return Error();
  }));
}

Error FileStorageClient::Close(const Context&) {
  if (loop_.joinable()) {
    {
      std::lock_guard lock(stop_mu_);
      loop_.request_stop();
    }
    stop_cv_.notify_all();
    // The loop may be inside Compact, waiting for compaction_mutex_. Joining while holding that
    // lock would deadlock, so the lock is taken afterwards.
    loop_.join();
  }
  std::unique_lock lock(compaction_mutex_);
  if (closed_) return Error();
  closed_ = true;
  return db_->Close();
}

namespace {

// Works on the text alone: "/d/f" gives "/d", "/f" gives "/" and "f" gives ".".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A temporary file "tempdb*" in dir, open for reading and writing; removed (when it still has its
// name) by the destructor, whose failure is logged.
class TempFile {
 public:
  explicit TempFile(const log::Logger& logger) : logger_(logger) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      logger_.Error("removing temporary compaction file failed", log::Err(NewSystemError("remove", path_, errno)));
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Error Create(const std::string& dir) {
    std::string name = dir + "/tempdbXXXXXX";
    // mkostemp replaces the X's in name and creates the file with mode 0600, which becomes the
    // database file's mode once it is renamed into place.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return NewSystemError("createtemp", dir + "/tempdb*", errno);
    fd_ = fd;
    path_ = std::move(name);
    return Error();
  }
  // This name now belongs to other's file (renamed over it): takes other's descriptor.
  void TakeOver(TempFile& other) {
    // Our own descriptor refers to the empty file that the rename displaced. Clearing other's
    // descriptor and path keeps its destructor from closing or removing what now belongs here.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    other.path_.clear();
  }
  // The name no longer belongs to this file.
  void Forget() { path_.clear(); }
  // Hands the descriptor over.
  int Release() { return std::exchange(fd_, -1); }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  const log::Logger& logger_;
  int fd_ = -1;
  std::string path_;
};

// A rename survives a crash for sure only after the directory holding the name has been synced.
Error SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return NewSystemError("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = NewSystemError("sync", dir, errno);
  ::close(fd);
  return err;
}

}  // namespace

Error CopyFileData(int from, const std::string& from_path, int to, const std::string& to_path) {
  // The copy was written through this same descriptor, which leaves the offset at the end, so
  // reading has to go back to the start.
  if (::lseek(from, 0, SEEK_SET) < 0) return NewSystemError("seek", from_path, errno);
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewSystemError("read", from_path, errno);
    }
    if (n == 0) break;
    size_t off = 0;
    // write may take fewer bytes than asked: if 1000 of 4096 are written, the next round sends the
    // remaining 3072 from offset 1000 plus those already sent, until off reaches n.
    while (off < static_cast<size_t>(n)) {
      const ssize_t w = ::write(to, buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return NewSystemError("write", to_path, errno);
      }
      off += static_cast<size_t>(w);
    }
  }
  if (::fsync(to) != 0) return NewSystemError("sync", to_path, errno);
  return Error();
}

Error FileStorageClient::Compact(const std::string& compaction_dir, std::chrono::nanoseconds timeout,
                                 int64_t /*max_transaction_size*/) {
  // LMDB makes the copy in one read transaction, so the transaction size plays no part.
  TempFile copy(logger_);
  // The temporary file is made before the lock is taken, so an unusable compaction directory fails
  // without holding up any operation.
  if (Error err = copy.Create(compaction_dir)) return err;
  TempFile beside(logger_);

  OpenOptions copy_options = db_options_;
  copy_options.Timeout = timeout;

  std::unique_lock lock(compaction_mutex_);
  if (closed_) {
    logger_.Debug("skipping compaction since database is already closed");
    return Error();
  }
  logger_.Debug("starting compaction", log::String("directory", path_), log::String("tempDirectory", copy.path()));
  const auto started = std::chrono::steady_clock::now();
  if (Error err = db_->CopyCompacted(copy.fd())) return err;

  // The compacted file takes the database's name by a rename inside the database's directory, so
  // the name always holds a complete file, the old or the new one; the database file itself is
  // never rewritten. A copy made elsewhere is first renamed beside the database or, on another
  // file system, streamed into a temporary file there and synced.
  const std::string db_dir = DirectoryOf(path_);
  TempFile* final_file = &copy;
  // The comparison is textual. A compaction directory given as "/d/" yields "/d//tempdb..." and so
  // "/d/", which differs from "/d"; the copy then takes the extra rename, which still works within
  // one directory.
  if (DirectoryOf(copy.path()) != db_dir) {
    if (Error err = beside.Create(db_dir)) return err;
    if (::rename(copy.path().c_str(), beside.path().c_str()) == 0) {
      beside.TakeOver(copy);
    } else if (errno == EXDEV) {
      logger_.Debug("compaction copies across file systems", log::String("tempDirectory", copy.path()),
                    log::String("file", beside.path()));
      if (Error err = CopyFileData(copy.fd(), copy.path(), beside.fd(), beside.path())) return err;
    } else {
      return Wrap(NewSystemError("rename", copy.path() + " " + beside.path(), errno),
                  "failed to move compacted database, compaction aborted");
    }
    final_file = &beside;
  }

  // The compacted file is opened (probed, locked, mapped) before it replaces the database: when
  // that fails, the database stays in use as it was.
  if (::flock(final_file->fd(), LOCK_EX | LOCK_NB) != 0) {
    return Wrap(NewSystemError("flock", final_file->path(), errno), "failed to open db after compaction");
  }
  auto reopened = Database::OpenLocked(final_file->path(), copy_options, final_file->Release());
  if (!reopened.ok()) return Wrap(reopened.error(), "failed to open db after compaction");
  if (::rename(final_file->path().c_str(), path_.c_str()) != 0) {
    Error err = NewSystemError("rename", final_file->path() + " " + path_, errno);
    (*reopened)->Close().IgnoreError();
    return Wrap(err, "failed to move compacted database, compaction aborted");
  }
  final_file->Forget();
  (*reopened)->Renamed(path_);
  // The new file already has the name at this point, so a failed sync is logged and the swap goes
  // on.
  if (Error err = SyncDirectory(db_dir)) {
    logger_.Warn("syncing the database directory after compaction failed", log::Err(err));
  }
  db_->Close().IgnoreError();
  db_ = std::move(reopened).value();
  logger_.Info("finished compaction", log::String("directory", path_),
               log::Duration("elapsed", std::chrono::steady_clock::now() - started));
  return Error();
}

bool FileStorageClient::ShouldCompact() {
  Result<DbSize> size = [&]() -> Result<DbSize> {
    // The lock covers the size reading alone and is released before Compact asks for it
    // exclusively.
    std::shared_lock lock(compaction_mutex_);
    return db_->Size();
  }();
  if (!size.ok()) {
    logger_.Error("failed to get db size", log::Err(size.error()));
    return false;
  }
  logger_.Debug("shouldCompact check", log::Int64("totalSizeBytes", size->total_bytes),
                log::Int64("dataSizeBytes", size->data_bytes));
  // Shifting by 20 turns MiB into bytes. With thresholds of 10 and 100, 8 MiB of data in a 150 MiB
  // file is compacted, while 12 MiB in that file or 8 MiB in a 50 MiB file is not. Sizes equal to
  // a threshold qualify.
  if (size->data_bytes > (compaction_cfg_->ReboundTriggerThresholdMiB << 20) ||
      size->total_bytes < (compaction_cfg_->ReboundNeededThresholdMiB << 20)) {
    return false;
  }
  logger_.Debug("shouldCompact returns true", log::Int64("totalSizeBytes", size->total_bytes),
                log::Int64("dataSizeBytes", size->data_bytes));
  return true;
}

void FileStorageClient::CompactionLoop(std::stop_token stop) {
  logger_.Debug("starting compaction loop", log::Duration("compaction_check_interval", compaction_cfg_->CheckInterval));
  for (;;) {
    {
      std::unique_lock lock(stop_mu_);
      // The predicate is constantly false, so the wait ends at the interval or on a stop request
      // and not on a spurious wake-up. The first check therefore comes one interval after the
      // start.
      stop_cv_.wait_for(lock, stop, compaction_cfg_->CheckInterval, [] { return false; });
    }
    if (stop.stop_requested()) break;
    if (ShouldCompact()) {
      // A failed compaction leaves the loop running, and the next check tries again.
      if (Error err = Compact(compaction_cfg_->Directory, db_options_.Timeout, compaction_cfg_->MaxTransactionSize)) {
        logger_.Error("compaction failure", log::String("directory", compaction_cfg_->Directory), log::Err(err));
      }
    }
  }
  logger_.Debug("shutting down compaction loop");
}

}  // namespace kes::filestorage
