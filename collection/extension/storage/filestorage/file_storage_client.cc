#include "collection/extension/storage/filestorage/file_storage_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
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
  switch (op.Type) {
    case storage::OpType::Get: {
      auto v = txn.Get(op.Key);
      if (!v.ok()) return v.error();
      if (v->has_value()) {
        op.Value = storage::Bytes(**v);
      } else {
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

Error MapFull(Error err) { return IsMapFull(err) ? ErrStorageFull() : err; }

bool IsRemoveFailure(const Error& err) {
  const auto* e = errors::As<SystemError>(err);
  return e != nullptr && e->op() == "remove";
}

}  // namespace

const Error& ErrStorageFull() {
  static const Error err = NewError("the storage extension has run out of available space");
  return err;
}

const Error& ErrSkipAll() {
  static const Error err = NewError("skip everything and stop the walk");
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
  if (client->compaction_cfg_->OnRebound) {
    client->loop_ = std::jthread([c = client.get()](std::stop_token stop) { c->CompactionLoop(std::move(stop)); });
  }
  return client;
}

FileStorageClient::~FileStorageClient() { Close(Context::Background()).IgnoreError(); }

Error FileStorageClient::Batch(const Context&, std::span<storage::Operation> ops) {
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

Error FileStorageClient::Walk(const Context& ctx, const WalkFunc& fn) {
  if (Error err = ctx.Err()) return err;
  std::shared_lock lock(compaction_mutex_);
  if (closed_) return ErrStorageClosed();
  return MapFull(db_->Update([&](Txn& txn) -> Error {
    std::vector<storage::Operation> pending;
    Error err = txn.ForEach([&](std::string_view key, std::string_view value) -> Result<bool> {
      if (Error e = ctx.Err()) return e;
      WalkStep step = fn(key, value);
      const bool stop = errors::Is(step.err, ErrSkipAll());
      if (step.err && !stop) return step.err;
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
    loop_.join();
  }
  std::unique_lock lock(compaction_mutex_);
  if (closed_) return Error();
  closed_ = true;
  return db_->Close();
}

Error FileStorageClient::Compact(const std::string& compaction_dir, std::chrono::nanoseconds timeout,
                                 int64_t max_transaction_size) {
  std::string temp = compaction_dir + "/tempdbXXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return NewSystemError("createtemp", compaction_dir + "/tempdb*", errno);
  ::close(fd);
  struct RemoveTemp {
    const std::string& path;
    log::Logger& logger;
    ~RemoveTemp() {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        logger.Error("removing temporary compaction file failed",
                     log::Err(NewSystemError("remove", path, errno)));
      }
    }
  } remove_temp{temp, logger_};

  OpenOptions copy_options = db_options_;
  copy_options.Timeout = timeout;

  std::unique_lock lock(compaction_mutex_);
  if (closed_) {
    logger_.Debug("skipping compaction since database is already closed");
    return Error();
  }
  logger_.Debug("starting compaction", log::String("directory", path_), log::String("tempDirectory", temp));
  auto compacted = Database::Open(temp, copy_options);
  if (!compacted.ok()) return compacted.error();

  const auto started = std::chrono::steady_clock::now();
  const auto limit = static_cast<size_t>(max_transaction_size);
  Error copy_err = db_->View([&](Txn& source) -> Error {
    std::vector<std::pair<std::string_view, std::string_view>> chunk;
    size_t chunk_bytes = 0;
    auto flush = [&]() -> Error {
      Error err = (*compacted)->Update([&](Txn& dest) -> Error {
        for (const auto& [k, v] : chunk) {
          if (Error e = dest.Put(k, v)) return e;
        }
        return Error();
      });
      chunk.clear();
      chunk_bytes = 0;
      return err;
    };
    Error err = source.ForEach([&](std::string_view key, std::string_view value) -> Result<bool> {
      chunk.emplace_back(key, value);
      chunk_bytes += key.size() + value.size();
      if (limit > 0 && chunk_bytes >= limit) {
        if (Error e = flush()) return e;
      }
      return true;
    });
    if (err) return err;
    return chunk.empty() ? Error() : flush();
  });
  if (copy_err) {
    (*compacted)->Close().IgnoreError();
    return copy_err;
  }
  db_->Close().IgnoreError();
  (*compacted)->Close().IgnoreError();

  Error move_err = MoveFileWithFallback(temp, path_);
  auto reopened = Database::Open(path_, copy_options);
  if (!reopened.ok()) return Wrap(reopened.error(), "failed to open db after compaction");
  db_ = std::move(reopened).value();

  if (move_err) {
    if (IsRemoveFailure(move_err)) {
      logger_.Warn("failed to remove temporary db after compaction", log::String("directory", path_),
                   log::String("tempDirectory", temp), log::Err(move_err));
      return Error();
    }
    return Wrap(move_err, "failed to move compacted database, compaction aborted");
  }
  logger_.Info("finished compaction", log::String("directory", path_),
               log::Duration("elapsed", std::chrono::steady_clock::now() - started));
  return Error();
}

bool FileStorageClient::ShouldCompact() {
  Result<DbSize> size = [&]() -> Result<DbSize> {
    std::shared_lock lock(compaction_mutex_);
    return db_->Size();
  }();
  if (!size.ok()) {
    logger_.Error("failed to get db size", log::Err(size.error()));
    return false;
  }
  logger_.Debug("shouldCompact check", log::Int64("totalSizeBytes", size->total_bytes),
                log::Int64("dataSizeBytes", size->data_bytes));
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
      stop_cv_.wait_for(lock, stop, compaction_cfg_->CheckInterval, [] { return false; });
    }
    if (stop.stop_requested()) break;
    if (ShouldCompact()) {
      if (Error err = Compact(compaction_cfg_->Directory, db_options_.Timeout, compaction_cfg_->MaxTransactionSize)) {
        logger_.Error("compaction failure", log::String("directory", compaction_cfg_->Directory), log::Err(err));
      }
    }
  }
  logger_.Debug("shutting down compaction loop");
}

Error MoveFileWithFallback(const std::string& source, const std::string& destination) {
  if (::rename(source.c_str(), destination.c_str()) == 0) return Error();
  const int e = errno;
  if (e != EXDEV) return NewSystemError("rename", source + " " + destination, e);

  std::string data;
  {
    std::ifstream in(source, std::ios::binary);
    if (!in) return NewSystemError("open", source, errno);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return NewSystemError("read", source, EIO);
  }
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return NewSystemError("open", destination, errno);
  int rc;
  do {
    rc = ::ftruncate(fd, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int te = errno;
    ::close(fd);
    return NewSystemError("truncate", destination, te);
  }
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int we = errno;
      ::close(fd);
      return NewSystemError("write", destination, we);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return NewSystemError("close", destination, errno);
  if (::unlink(source.c_str()) != 0) return NewSystemError("remove", source, errno);
  return Error();
}

}  // namespace kes::filestorage
