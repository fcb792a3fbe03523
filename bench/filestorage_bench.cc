// The file storage client against the same LMDB calls made directly: Set, Get, Delete and a mixed
// Batch, 1 KiB values, over 1000 keys. The raw side opens its environment with the client's flags
// (one file, no lock table, no sync) and runs each step in its own transaction, as the client does.
// The database lives in /dev/shm when it is writable (else TMPDIR or /tmp), so the figures are
// those of the code, not of a disk.
//
// Raw Get runs in a read transaction (Get/RawLMDB) and, as the client does, in a write
// transaction that is committed (Get/RawLMDBWriteTxn); the client's Get also copies the value
// out, as its contract asks. On a loaded machine run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true and compare medians.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "collection/extension/storage/filestorage/config.h"
#include "collection/extension/storage/filestorage/file_storage_client.h"
#include "core/base/context.h"
#include "core/log/logger.h"

namespace {

using namespace kes;

constexpr int kKeys = 1000;
constexpr size_t kValueSize = 1024;

std::string Key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "key-%04d", i % kKeys);
  return buf;
}

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < kKeys; ++i) k.push_back(Key(i));
    return k;
  }();
  return keys;
}

const std::string& Value() {
  static const std::string v = [] {
    std::string s(kValueSize, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  return v;
}

// A fresh directory for one benchmark's database, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) {
      const char* t = std::getenv("TMPDIR");
      base = t != nullptr && *t != '\0' ? t : "/tmp";
    }
    std::string tmpl = base + "/kes_filestorage_benchXXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File() const { return path_ + "/db"; }

 private:
  std::string path_;
};

void Check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
    std::abort();
  }
}

void Check(const Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    std::abort();
  }
}

// ---------------------------------------------------------------------------------------------
// Both sides behind one shape, so each benchmark body is written once.

class Client {
 public:
  Client() {
    auto c = filestorage::FileStorageClient::New(log::NewNop(), dir_.File(), filestorage::OpenOptions{},
                                                 std::make_shared<filestorage::CompactionConfig>());
    Check(c.ok() ? Error() : c.error(), "open client");
    client_ = std::move(c).value();
  }
  ~Client() { client_->Close(Context::Background()).IgnoreError(); }

  void Set(const std::string& key) { Check(client_->Set(ctx_, key, Value()), "set"); }
  void Get(const std::string& key) {
    auto v = client_->Get(ctx_, key);
    Check(v.ok() ? Error() : v.error(), "get");
    benchmark::DoNotOptimize(v->has_value() ? (*v)->data() : nullptr);
  }
  void Delete(const std::string& key) { Check(client_->Delete(ctx_, key), "delete"); }
  void Fill(int from, int to) {
    std::vector<storage::Operation> ops;
    for (int i = from; i < to; ++i) ops.push_back(storage::SetOperation(Keys()[i], Value()));
    Check(client_->Batch(ctx_, ops), "fill");
  }
  // Two sets, two gets and a delete in one transaction, on keys rotating with i.
  void Mixed(int i) {
    storage::Operation ops[] = {
        storage::SetOperation(Keys()[i % kKeys], Value()),
        storage::SetOperation(Keys()[(i + 1) % kKeys], Value()),
        storage::GetOperation(Keys()[(i + 500) % kKeys]),
        storage::GetOperation(Keys()[(i + 501) % kKeys]),
        storage::DeleteOperation(Keys()[(i + 999) % kKeys]),
    };
    Check(client_->Batch(ctx_, ops), "batch");
    benchmark::DoNotOptimize(ops[2].Value);
  }

 private:
  TempDir dir_;
  Context ctx_ = Context::Background();
  std::shared_ptr<filestorage::FileStorageClient> client_;
};

class Raw {
 public:
  explicit Raw(bool get_in_write_txn = false) : get_write_(get_in_write_txn) {
    Check(mdb_env_create(&env_), "env create");
    Check(mdb_env_set_maxdbs(env_, 1), "maxdbs");
    Check(mdb_env_set_mapsize(env_, size_t{16} << 20), "mapsize");
    Check(mdb_env_open(env_, dir_.File().c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS | MDB_NOSYNC, 0600),
          "env open");
    MDB_txn* txn = Begin(0);
    Check(mdb_dbi_open(txn, "default", MDB_CREATE, &dbi_), "dbi open");
    Check(mdb_txn_commit(txn), "commit");
  }
  ~Raw() { mdb_env_close(env_); }

  void Set(const std::string& key) {
    MDB_txn* txn = Begin(0);
    Put(txn, key);
    Check(mdb_txn_commit(txn), "commit");
  }
  void Get(const std::string& key) {
    MDB_txn* txn = Begin(get_write_ ? 0 : MDB_RDONLY);
    MDB_val k = Val(key);
    MDB_val v{};
    Check(mdb_get(txn, dbi_, &k, &v), "get");
    benchmark::DoNotOptimize(v.mv_data);
    if (get_write_) {
      Check(mdb_txn_commit(txn), "commit");
    } else {
      mdb_txn_abort(txn);
    }
  }
  void Delete(const std::string& key) {
    MDB_txn* txn = Begin(0);
    Del(txn, key);
    Check(mdb_txn_commit(txn), "commit");
  }
  void Fill(int from, int to) {
    MDB_txn* txn = Begin(0);
    for (int i = from; i < to; ++i) Put(txn, Keys()[i]);
    Check(mdb_txn_commit(txn), "commit");
  }
  void Mixed(int i) {
    MDB_txn* txn = Begin(0);
    Put(txn, Keys()[i % kKeys]);
    Put(txn, Keys()[(i + 1) % kKeys]);
    for (int j : {500, 501}) {
      MDB_val k = Val(Keys()[(i + j) % kKeys]);
      MDB_val v{};
      const int rc = mdb_get(txn, dbi_, &k, &v);
      if (rc != MDB_NOTFOUND) Check(rc, "get");
      benchmark::DoNotOptimize(v.mv_data);
    }
    Del(txn, Keys()[(i + 999) % kKeys]);
    Check(mdb_txn_commit(txn), "commit");
  }

 private:
  static MDB_val Val(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
  MDB_txn* Begin(unsigned flags) {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env_, nullptr, flags, &txn), "begin");
    return txn;
  }
  void Put(MDB_txn* txn, const std::string& key) {
    MDB_val k = Val(key);
    MDB_val v = Val(Value());
    Check(mdb_put(txn, dbi_, &k, &v, 0), "put");
  }
  void Del(MDB_txn* txn, const std::string& key) {
    MDB_val k = Val(key);
    const int rc = mdb_del(txn, dbi_, &k, nullptr);
    if (rc != MDB_NOTFOUND) Check(rc, "del");
  }

  TempDir dir_;
  bool get_write_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// ---------------------------------------------------------------------------------------------

template <class Store, class... Args>
void BM_Set(benchmark::State& state, Args... args) {
  Store s(args...);
  s.Fill(0, kKeys);
  int i = 0;
  for (auto _ : state) s.Set(Keys()[i++ % kKeys]);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kValueSize));
}

template <class Store, class... Args>
void BM_Get(benchmark::State& state, Args... args) {
  Store s(args...);
  s.Fill(0, kKeys);
  int i = 0;
  for (auto _ : state) s.Get(Keys()[i++ % kKeys]);
  state.SetItemsProcessed(state.iterations());
}

// Deletes present keys; the set is filled again (untimed) once every key is gone.
template <class Store>
void BM_Delete(benchmark::State& state) {
  Store s;
  s.Fill(0, kKeys);
  int i = 0;
  for (auto _ : state) {
    s.Delete(Keys()[i++]);
    if (i == kKeys) {
      state.PauseTiming();
      s.Fill(0, kKeys);
      i = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Store>
void BM_Batch(benchmark::State& state) {
  Store s;
  s.Fill(0, kKeys);
  int i = 0;
  for (auto _ : state) s.Mixed(i++);
  state.SetItemsProcessed(state.iterations());
}

void BM_GetRawWriteTxn(benchmark::State& state) { BM_Get<Raw>(state, true); }

BENCHMARK_TEMPLATE(BM_Set, Client)->Name("Set/Client");
BENCHMARK_TEMPLATE(BM_Set, Raw)->Name("Set/RawLMDB");
BENCHMARK_TEMPLATE(BM_Get, Client)->Name("Get/Client");
BENCHMARK_TEMPLATE(BM_Get, Raw)->Name("Get/RawLMDB");
BENCHMARK(BM_GetRawWriteTxn)->Name("Get/RawLMDBWriteTxn");
BENCHMARK_TEMPLATE(BM_Delete, Client)->Name("Delete/Client");
BENCHMARK_TEMPLATE(BM_Delete, Raw)->Name("Delete/RawLMDB");
BENCHMARK_TEMPLATE(BM_Batch, Client)->Name("Batch/Client");
BENCHMARK_TEMPLATE(BM_Batch, Raw)->Name("Batch/RawLMDB");

}  // namespace

BENCHMARK_MAIN();
