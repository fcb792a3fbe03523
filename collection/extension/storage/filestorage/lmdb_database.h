// One database file of the file storage: an LMDB environment kept in a single file (no lock file
// beside it), holding the named database "default", locked exclusively (flock) by the process
// that opened it.
//
// LMDB runs without its own lock table (MDB_NOLOCK): this class lets one transaction run at a time
// (mu_), which is all the client needs, since its operations are write transactions anyway.
// Commits go to the file through write(2) at once; they survive the end of the process (SIGKILL
// included) and, with Fsync, a crash of the machine as well.
#pragma once

#include <lmdb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::filestorage {

// An LMDB failure, with its code.
class LmdbError final : public ErrorNode {
 public:
  explicit LmdbError(int code);
  std::string Message() const override;
  int code() const { return code_; }

 private:
  int code_;
};

// Whether err says the file is damaged: refused by the probe (database_probe.h) or by LMDB
// (bad header, wrong version, missing or corrupt pages).
bool IsCorruption(const Error& err);
// Whether err says the file reached its size limit.
bool IsMapFull(const Error& err);
// "database not open": any use of a closed database.
const Error& ErrDatabaseNotOpen();
// "timeout": the file's lock was not obtained in time.
const Error& ErrLockTimeout();

struct OpenOptions {
  // Wait for the exclusive lock this long; 0 waits without limit.
  std::chrono::nanoseconds Timeout{};
  // Size limit in bytes; 0: the map grows as needed.
  int64_t MaxSize = 0;
  bool Fsync = false;
};

// A transaction on the "default" database, valid only inside Update or View.
class Txn {
 public:
  Txn(MDB_txn* txn, MDB_dbi dbi) : txn_(txn), dbi_(dbi) {}
  // The stored bytes (the database's own, valid until the transaction ends), or none.
  Result<std::optional<std::string_view>> Get(std::string_view key);
  Error Put(std::string_view key, std::string_view value);
  // Deleting a missing key succeeds.
  Error Delete(std::string_view key);
  // Visits every entry in ascending byte order of the keys until fn returns false or fails.
  Error ForEach(const std::function<Result<bool>(std::string_view key, std::string_view value)>& fn);

 private:
  MDB_txn* txn_;
  MDB_dbi dbi_;
};

// Page counts of the file: total = page size x pages up to the high-water mark; data = total minus
// the free pages.
struct DbSize {
  int64_t total_bytes = 0;
  int64_t data_bytes = 0;
};

class Database {
 public:
  // Creates the file (mode 0600) when missing, takes its exclusive lock (waiting up to Timeout),
  // checks it (ProbeDatabaseFile: a damaged file fails with "database file <path> is damaged:
  // <reason>" before LMDB maps it), opens it and creates "default" when missing. ENAMETOOLONG and
  // other system failures come back as SystemError.
  static Result<std::unique_ptr<Database>> Open(const std::string& path, const OpenOptions& opts);
  // The same on a file whose exclusive lock the caller already holds through locked_fd, which the
  // database takes over (and closes, also when opening fails).
  static Result<std::unique_ptr<Database>> OpenLocked(const std::string& path, const OpenOptions& opts,
                                                      int locked_fd);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Releases the file and its lock. Later calls fail with ErrDatabaseNotOpen; a second Close
  // succeeds.
  Error Close();

  // Runs fn in one write transaction and commits when it succeeds (aborts otherwise). Without a
  // size limit, a transaction that fills the map is run again after the map has grown.
  Error Update(const std::function<Error(Txn&)>& fn);
  // Runs fn in a read transaction.
  Error View(const std::function<Error(Txn&)>& fn);
  Result<DbSize> Size();
  // Writes a compacted copy (free pages left out, pages renumbered) to fd, from its current
  // offset, and syncs fd. The database stays open and unchanged.
  Error CopyCompacted(int fd);
  // The file was renamed to path (the name used in messages from now on).
  void Renamed(std::string path);

 private:
  Database(std::string path, OpenOptions opts) : path_(std::move(path)), opts_(opts) {}
  Error OpenFile();
  Error UpdateOnce(const std::function<Error(Txn&)>& fn);

  std::string path_;  // guarded by mu_
  const OpenOptions opts_;
  std::mutex mu_;
  int lock_fd_ = -1;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// A failed system call on a path: "<op> <path>: <reason>", with errno kept.
class SystemError final : public ErrorNode {
 public:
  SystemError(std::string op, std::string path, int errnum);
  std::string Message() const override;
  const std::string& op() const { return op_; }
  int errnum() const { return errnum_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
};

Error NewSystemError(std::string op, std::string path, int errnum);
// Whether err is a SystemError with the given errno.
bool IsErrno(const Error& err, int errnum);

}  // namespace kes::filestorage
