/*
 * Wraps one LMDB file, guarded between processes by an flock and within the object by a mutex.
 * Opening goes in a fixed order: lock the file, probe it, map it, then open the "default" table,
 * so LMDB never maps a file the probe has refused. The operations take the mutex, check that the
 * environment is still open and run in a transaction of their own, which callbacks reach through
 * Txn. Closing unmaps first and gives up the lock last.
 */
#include "collection/extension/storage/filestorage/lmdb_database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "collection/extension/storage/filestorage/database_probe.h"

namespace kes::filestorage {

namespace {

constexpr size_t kInitialMapSize = size_t{16} << 20;
constexpr auto kLockPollInterval = std::chrono::milliseconds(50);

Error Lmdb(int rc) { return rc == 0 ? Error() : MakeError<LmdbError>(rc); }

// MDB_val has no const form, hence the cast; LMDB only reads the bytes of the keys and values
// passed in here.
MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
// The view points into LMDB's own memory: it holds until the transaction ends or, in a write
// transaction, until the next write. Copy whatever must live longer.
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// Takes the exclusive lock of fd, polling until timeout (0: no limit).
Error LockFile(int fd, const std::string& path, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Error();
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return NewSystemError("flock", path, e);
    // Checked after a failed attempt, so even a tiny timeout gets one try. With 120 ms, attempts
    // come at about 0, 50, 100 and 150 ms, and the last one gives up.
    if (timeout > std::chrono::nanoseconds::zero() && std::chrono::steady_clock::now() >= deadline) {
      return ErrLockTimeout();
    }
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

}  // namespace

LmdbError::LmdbError(int code) : code_(code) {}
std::string LmdbError::Message() const { return mdb_strerror(code_); }

SystemError::SystemError(std::string op, std::string path, int errnum)
    : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}
std::string SystemError::Message() const { return op_ + " " + path_ + ": " + std::strerror(errnum_); }

Error NewSystemError(std::string op, std::string path, int errnum) {
  return MakeError<SystemError>(std::move(op), std::move(path), errnum);
}

// Matches SystemError alone: an errno that LMDB itself returned is carried as an LmdbError and
// gives false.
bool IsErrno(const Error& err, int errnum) {
  const auto* e = errors::As<SystemError>(err);
  return e != nullptr && e->errnum() == errnum;
}

bool IsCorruption(const Error& err) {
  if (errors::As<DamagedFileError>(err) != nullptr) return true;
  const auto* e = errors::As<LmdbError>(err);
  if (e == nullptr) return false;
  switch (e->code()) {
    case MDB_INVALID:
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    // A file in another LMDB format version counts as corruption too.
    case MDB_VERSION_MISMATCH:
      return true;
    default:
      return false;
  }
}

bool IsMapFull(const Error& err) {
  const auto* e = errors::As<LmdbError>(err);
  return e != nullptr && e->code() == MDB_MAP_FULL;
}

const Error& ErrDatabaseNotOpen() {
  static const Error err = NewError("database not open");
  return err;
}

const Error& ErrLockTimeout() {
  static const Error err = NewError("timeout");
  return err;
}

Result<std::optional<std::string_view>> Txn::Get(std::string_view key) {
  MDB_val k = Val(key);
  MDB_val v{};
  const int rc = mdb_get(txn_, dbi_, &k, &v);
  // A missing key is an empty optional, not an error; a key stored with an empty value gives a
  // present, zero-length view.
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
  if (rc != 0) return Lmdb(rc);
  return std::optional<std::string_view>(View(v));
}

Error Txn::Put(std::string_view key, std::string_view value) {
  MDB_val k = Val(key);
  MDB_val v = Val(value);
  // With flags 0 an existing value is overwritten.
  return Lmdb(mdb_put(txn_, dbi_, &k, &v, 0));
}

Error Txn::Delete(std::string_view key) {
  MDB_val k = Val(key);
  const int rc = mdb_del(txn_, dbi_, &k, nullptr);
  // Deleting an absent key succeeds, so callers need not look first.
  return rc == MDB_NOTFOUND ? Error() : Lmdb(rc);
}

// Walks in key order until the end, a failure or fn returning false; false stops the walk without
// an error.
Error Txn::ForEach(const std::function<Result<bool>(std::string_view key, std::string_view value)>& fn) {
  MDB_cursor* cur = nullptr;
  if (Error err = Lmdb(mdb_cursor_open(txn_, dbi_, &cur))) return err;
  MDB_val k{};
  MDB_val v{};
  Error result;
  // On an empty table MDB_FIRST already reports MDB_NOTFOUND, so fn is not called and the result
  // is no error.
  for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    if (rc == MDB_NOTFOUND) break;
    if (rc != 0) {
      result = Lmdb(rc);
      break;
    }
    auto more = fn(View(k), View(v));
    if (!more.ok()) {
      result = more.error();
      break;
    }
    if (!*more) break;
  }
  // All exits from the loop lead here, because the cursor must be closed before the transaction
  // that Update or View ends.
  mdb_cursor_close(cur);
  return result;
}

Result<std::unique_ptr<Database>> Database::Open(const std::string& path, const OpenOptions& opts) {
  // No O_TRUNC: the lock is not held yet, and another process may be using the contents.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return NewSystemError("open", path, errno);
  if (Error err = LockFile(fd, path, opts.Timeout)) {
    ::close(fd);
    return err;
  }
  return OpenLocked(path, opts, fd);
}

// Expects locked_fd to hold the lock already and path to name that same file, since LMDB opens by
// path. Takes ownership of the descriptor: it is closed on failure as well, so the caller must not
// close it.
Result<std::unique_ptr<Database>> Database::OpenLocked(const std::string& path, const OpenOptions& opts,
                                                       int locked_fd) {
  std::unique_ptr<Database> db(new Database(path, opts));
  db->lock_fd_ = locked_fd;
  if (Error err = db->OpenFile()) {
    db->Close().IgnoreError();
    return err;
  }
  return db;
}

Error Database::OpenFile() {
  struct stat st {};
  if (::fstat(lock_fd_, &st) != 0) return NewSystemError("stat", path_, errno);
  // LMDB follows whatever the file says; it may map only a file that passed the probe.
  if (Error err = ProbeDatabaseFile(lock_fd_)) {
    // Other probe failures pass unwrapped, so that they are not reported as damage.
    if (errors::As<DamagedFileError>(err) == nullptr) return err;
    return WithCause("database file " + path_ + " is damaged: " + err.Message(), err);
  }

  if (Error err = Lmdb(mdb_env_create(&env_))) {
    env_ = nullptr;
    return err;
  }
  // Room for the one named table, "default"; LMDB accepts this setting only before mdb_env_open.
  if (Error err = Lmdb(mdb_env_set_maxdbs(env_, 1))) return err;
  // MaxSize, when set, decides alone. Otherwise the map is twice the file but at least 16 MiB: a 5
  // MiB file gets 16, a 12 MiB file 24.
  size_t map_size = kInitialMapSize;
  if (opts_.MaxSize > 0) {
    map_size = static_cast<size_t>(opts_.MaxSize);
  } else if (static_cast<size_t>(st.st_size) * 2 > map_size) {
    map_size = static_cast<size_t>(st.st_size) * 2;
  }
  if (Error err = Lmdb(mdb_env_set_mapsize(env_, map_size))) return err;
  // MDB_NOLOCK turns off LMDB's own locking; the flock and mu_ take its place, which is why even
  // reads must hold mu_.
  unsigned flags = MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS;
  // Without syncs, a system crash can lose recent commits or damage the file.
  if (!opts_.Fsync) flags |= MDB_NOSYNC;
  if (Error err = Lmdb(mdb_env_open(env_, path_.c_str(), flags, 0600))) {
    if (IsCorruption(err)) return WithCause("database file " + path_ + " is damaged: " + err.Message(), err);
    return err;
  }

  // A write transaction, because MDB_CREATE may add the table. The commit is what makes dbi_
  // usable in later transactions.
  MDB_txn* txn = nullptr;
  if (Error err = Lmdb(mdb_txn_begin(env_, nullptr, 0, &txn))) return err;
  if (Error err = Lmdb(mdb_dbi_open(txn, "default", MDB_CREATE, &dbi_))) {
    mdb_txn_abort(txn);
    if (IsCorruption(err)) return WithCause("database file " + path_ + " is damaged: " + err.Message(), err);
    return err;
  }
  return Lmdb(mdb_txn_commit(txn));
}

Database::~Database() { Close().IgnoreError(); }

// May be called repeatedly: released members are reset, even when closing the descriptor fails, so
// a second call does nothing.
Error Database::Close() {
  std::lock_guard lock(mu_);
  if (env_ != nullptr) {
    mdb_env_close(env_);
    env_ = nullptr;
  }
  Error err;
  if (lock_fd_ >= 0) {
    if (::close(lock_fd_) != 0) err = NewSystemError("close", path_, errno);
    lock_fd_ = -1;
  }
  return err;
}

Error Database::UpdateOnce(const std::function<Error(Txn&)>& fn) {
  MDB_txn* txn = nullptr;
  if (Error err = Lmdb(mdb_txn_begin(env_, nullptr, 0, &txn))) return err;
  Txn t(txn, dbi_);
  if (Error err = fn(t)) {
    mdb_txn_abort(txn);
    return err;
  }
  // The commit frees the transaction even when it fails, so no abort may follow.
  return Lmdb(mdb_txn_commit(txn));
}

// fn runs again from the start after the map grows, so its effects outside the transaction must
// bear repeating. mu_ stays held throughout.
Error Database::Update(const std::function<Error(Txn&)>& fn) {
  std::lock_guard lock(mu_);
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  for (;;) {
    Error err = UpdateOnce(fn);
    // A configured MaxSize is a hard limit, and the full map is reported to the caller. Otherwise
    // the map doubles until the write fits: one needing 40 MiB fails at 16 and 32 and passes at
    // 64.
    if (!IsMapFull(err) || opts_.MaxSize > 0) return err;
    // No transaction is open: the map may grow.
    MDB_envinfo info{};
    if (Error e = Lmdb(mdb_env_info(env_, &info))) return e;
    if (Error e = Lmdb(mdb_env_set_mapsize(env_, info.me_mapsize * 2))) return e;
  }
}

Error Database::View(const std::function<Error(Txn&)>& fn) {
  std::lock_guard lock(mu_);
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  MDB_txn* txn = nullptr;
  if (Error err = Lmdb(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn))) return err;
  Txn t(txn, dbi_);
  Error err = fn(t);
  // Nothing was written, so aborting is the normal end of a read; views obtained in fn are invalid
  // from here on.
  mdb_txn_abort(txn);
  return err;
}

// Leaves out free pages, so the copy can be smaller than the source. The caller keeps ownership of
// fd.
Error Database::CopyCompacted(int fd) {
  std::lock_guard lock(mu_);
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  if (Error err = Lmdb(mdb_env_copyfd2(env_, fd, MDB_CP_COMPACT))) return err;
  if (::fsync(fd) != 0) return NewSystemError("sync", path_ + " (compacted copy)", errno);
  return Error();
}

// Moves nothing on disk; the environment and the lock stay with the files already open.
void Database::Renamed(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
}

Result<DbSize> Database::Size() {
  std::lock_guard lock(mu_);
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  MDB_txn* txn = nullptr;
  if (Error err = Lmdb(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn))) return err;
  MDB_envinfo info{};
  MDB_stat stat{};
  Error err = Lmdb(mdb_env_info(env_, &info));
  if (!err) err = Lmdb(mdb_env_stat(env_, &stat));
  // The free-page database (handle 0) holds, per transaction, a list of freed page numbers whose
  // first element is its length.
  int64_t free_pages = 0;
  MDB_cursor* cur = nullptr;
  if (!err) err = Lmdb(mdb_cursor_open(txn, 0, &cur));
  if (!err) {
    MDB_val k{};
    MDB_val v{};
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc != MDB_NOTFOUND;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      if (rc != 0) {
        err = Lmdb(rc);
        break;
      }
      if (v.mv_size >= sizeof(size_t)) {
        size_t n = 0;
        // Copied out rather than read through a cast, so the value's alignment does not matter.
        std::memcpy(&n, v.mv_data, sizeof(n));
        free_pages += static_cast<int64_t>(n);
      }
    }
    mdb_cursor_close(cur);
  }
  mdb_txn_abort(txn);
  if (err) return err;
  DbSize size;
  // Page numbers start at 0, hence the +1. With 4096-byte pages, last page 99 and free lists of 3
  // and 7 pages, the total is 409600 bytes and the data 368640.
  size.total_bytes = static_cast<int64_t>(stat.ms_psize) * static_cast<int64_t>(info.me_last_pgno + 1);
  size.data_bytes = size.total_bytes - free_pages * static_cast<int64_t>(stat.ms_psize);
  return size;
}

}  // namespace kes::filestorage
