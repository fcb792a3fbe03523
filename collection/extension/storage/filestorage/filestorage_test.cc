// The file storage extension: configuration checks, file naming, the client's operations on real
// database files, size limits, walks, compaction, corrupt files, locking and concurrent use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "collection/extension/storage/filestorage/config.h"
#include "collection/extension/storage/filestorage/database_probe.h"
#include "collection/extension/storage/filestorage/factory.h"
#include "collection/extension/storage/filestorage/file_storage.h"
#include "core/confmap/confmap.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filestorage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A fresh directory per instance, removed with its contents by the destructor. Tests declare it
// first so that it is destroyed last, after the clients that hold files in it.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "filestorage-XXXXXX").string();
    // mkdtemp writes the generated name into t's own buffer, which is why t is a modifiable string
    // and not a temporary.
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Turns YAML into a Config without validating it, so that tests can pass bad values on to Validate
// themselves.
Config Decode(const std::string& yaml) {
  Config cfg;
  auto v = confmap::ParseYAML(yaml);
  EXPECT_OK(v) << yaml;
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  EXPECT_OK(conf.Unmarshal(cfg)) << yaml;
  return cfg;
}

// Reports a failure and returns null, because gtest's ASSERT macros cannot be used in a function
// that returns a value.
std::shared_ptr<LocalFileStorage> NewStorage(Config cfg, log::Logger logger = log::Logger(log::NewNopCore())) {
  auto ext = LocalFileStorage::New(std::move(logger), std::make_shared<const Config>(std::move(cfg)));
  EXPECT_OK(ext);
  return ext.ok() ? *ext : nullptr;
}

// The component is fixed as the exporter "otlp", so two calls with the same name and directory
// address the same file. Tests use this to reopen a database after Close. The cast gives them
// Walk, Compact, ShouldCompact and path, which FileStorageClient declares beyond its overrides.
std::shared_ptr<FileStorageClient> NewClient(LocalFileStorage& ext, std::string_view name = "") {
  auto c = ext.GetClient(Context(), component::KindExporter, component::MustNewID("otlp"), name);
  EXPECT_OK(c);
  return c.ok() ? std::dynamic_pointer_cast<FileStorageClient>(*c) : nullptr;
}

// ---- configuration -------------------------------------------------------------------------------

TEST(ConfigTest, DefaultsAndDecoding) {
  auto def = confmap::ConfigAs<Config>(*CreateDefaultConfig());
  EXPECT_EQ(def.Directory, "/var/lib/kescol/file_storage");
  EXPECT_EQ(def.Timeout, std::chrono::seconds(1));
  EXPECT_EQ(def.MaxSize, 0);
  EXPECT_FALSE(def.Fsync);
  EXPECT_FALSE(def.CreateDirectory);
  EXPECT_EQ(def.DirectoryPermissions, "0700");
  EXPECT_FALSE(def.Recreate);
  EXPECT_EQ(def.Compaction.Directory, "/var/lib/kescol/file_storage");
  EXPECT_EQ(def.Compaction.ReboundNeededThresholdMiB, 100);
  EXPECT_EQ(def.Compaction.ReboundTriggerThresholdMiB, 10);
  EXPECT_EQ(def.Compaction.MaxTransactionSize, 65536);
  EXPECT_EQ(def.Compaction.CheckInterval, std::chrono::seconds(5));
  EXPECT_EQ(NewFactory()->Type().String(), "file_storage");
  EXPECT_EQ(NewFactory()->Stability(), component::StabilityLevelBeta);

  // Durations are written as text with a unit, both at the top level and inside the compaction
  // map.
  Config c = Decode("directory: /tmp\ntimeout: 2s\nfsync: true\ncompaction: {on_start: true, check_interval: 1m}");
  EXPECT_EQ(c.Directory, "/tmp");
  EXPECT_EQ(c.Timeout, std::chrono::seconds(2));
  EXPECT_TRUE(c.Fsync);
  EXPECT_TRUE(c.Compaction.OnStart);
  EXPECT_EQ(c.Compaction.CheckInterval, std::chrono::minutes(1));
}

TEST(ConfigTest, Validation) {
  TempDir dir;
  // A regular file serves two cases: used as the directory itself it is found but is no directory,
  // while a path below it fails with a different error than a missing entry and so gets the other
  // message.
  std::ofstream(dir / "file") << "x";
  const std::string d = dir.path();
  struct Case {
    std::string yaml;
    std::string want;  // empty: valid
  };
  // The size cases depend on the rebound thresholds. 52428800 is 50 MiB, below the default needed
  // threshold of 100. 5242880 is 5 MiB: there the needed threshold is lowered to 1 so that it
  // passes, and the default trigger threshold of 10 is the one that fails. For permissions, "1777"
  // is octal but sets a bit above 0777, and "0759" contains a digit that is not octal, which
  // matters only when create_directory is on.
  const std::vector<Case> cases = {
      {"directory: " + d + "\ncompaction: {directory: " + d + "}", ""},
      {"directory: " + d + "/missing", "directory must exist: stat " + d +
                                           "/missing: No such file or directory. You can enable the "
                                           "create_directory option to automatically create it"},
      {"directory: " + d + "/missing\ncreate_directory: true", ""},
      {"directory: " + d + "/file", d + "/file is not a directory"},
      {"directory: " + d + "/file/sub", "problem accessing configured directory: " + d + "/file/sub, err: "},
      // The compaction directory is checked only when compaction is on.
      {"directory: " + d + "\ncompaction: {directory: " + d + "/missing}", ""},
      {"directory: " + d + "\ncompaction: {on_start: true}", "directory must exist"},
      {"directory: " + d + "\ncompaction: {directory: " + d + ", max_transaction_size: -1}",
       "max transaction size for compaction cannot be less than 0"},
      {"directory: " + d + "\nmax_size: -1", "max size cannot be less than 0"},
      {"directory: " + d + "\nmax_size: 52428800\ncompaction: {directory: " + d + ", on_rebound: true}",
       "compaction rebound needed threshold cannot be greater than max size"},
      {"directory: " + d +
           "\nmax_size: 5242880\ncompaction: {directory: " + d +
           ", on_rebound: true, rebound_needed_threshold_mib: 1}",
       "compaction rebound trigger threshold cannot be greater than max size"},
      {"directory: " + d + "\ncompaction: {directory: " + d + ", on_rebound: true}", ""},
      {"directory: " + d + "\ncompaction: {directory: " + d + ", on_rebound: true, check_interval: 0s}",
       "compaction check interval must be positive when rebound compaction is set"},
      {"directory: " + d + "\ncreate_directory: true\ndirectory_permissions: \"0777\"", ""},
      {"directory: " + d + "\ncreate_directory: true\ndirectory_permissions: \"1777\"",
       "directory_permissions contain invalid bits for file access"},
      {"directory: " + d + "\ncreate_directory: true\ndirectory_permissions: \"0759\"",
       "directory_permissions value must be a valid octal representation"},
      {"directory: " + d + "\ndirectory_permissions: \"0759\"", ""},
  };
  for (const auto& c : cases) {
    // Decoding has to succeed even for the invalid cases; the error under test comes from
    // Validate.
    Config cfg = Decode(c.yaml);
    Error err = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_OK(err) << c.yaml;
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.want)) << c.yaml;
    }
  }
}

TEST(ExtensionTest, CreatesDirectoriesWithTheirPermissions) {
  TempDir dir;
  Config cfg;
  // Neither "a" nor "a/b" exists yet, so the parent has to be created as well.
  cfg.Directory = dir / "a/b";
  cfg.Compaction.Directory = dir / "compaction";
  cfg.Compaction.OnStart = true;
  cfg.CreateDirectory = true;
  ASSERT_OK(cfg.Validate());
  auto ext = NewStorage(cfg);
  ASSERT_NE(ext, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(cfg.Directory.c_str(), &st), 0);
  // mkdir clears the bits of the process umask, so the expected mode does too. The umask can be
  // read only by setting it, hence the lambda sets 0, keeps the old value and puts it back at
  // once. For a umask of 022 the result is 0700 & ~022 = 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_TRUE(fs::is_directory(cfg.Compaction.Directory));
  // Database files are readable by their owner only.
  auto client = NewClient(*ext);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(::stat(client->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_OK(client->Close(Context()));
}

// ---- naming --------------------------------------------------------------------------------------

TEST(NamingTest, SanitizeAndKinds) {
  // The escape uses at least four hex digits, not exactly four: a space becomes "~0020", while a
  // code point above U+FFFF needs five, as in "~1F600". The two bytes C3 A9 are one code point and
  // give one escape, and the lone byte FF is invalid UTF-8 and becomes the replacement character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"receiver_file_log_", "receiver_file_log_"},
      {"a b/c", "a~0020b~002Fc"},
      {"caf\xC3\xA9", "caf~00E9"},
      {"\xF0\x9F\x98\x80", "~1F600"},
      {"x\xFFy", "x~FFFDy"},
      {"A.z-9_", "A.z-9_"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Sanitize(in), want) << in;
  EXPECT_EQ(KindText(component::KindReceiver), "receiver");
  EXPECT_EQ(KindText(component::KindConnector), "connector");
  EXPECT_EQ(KindText(component::Kind("Other")), "other");
  using namespace std::chrono;
  // Single-digit parts show the zero padding: month 3 is written as 03, second 6 as 06 and
  // millisecond 7 as 007.
  const auto t = sys_days{year{2024} / 3 / 7} + hours(4) + minutes(5) + seconds(6) + milliseconds(7);
  EXPECT_EQ(BackupName("/d/f", t), "/d/f.20240307T040506.007Z.backup");
}

TEST(NamingTest, ClientFiles) {
  TempDir dir;
  Config cfg;
  cfg.Directory = dir.path();
  auto [core, logs] = log::NewObserver();
  auto ext = NewStorage(cfg, log::Logger(core));
  // The ID has a type but no name of its own, so the client name "x" follows two underscores in
  // "receiver_file_log__x", with the empty component name between them.
  const auto id = component::MustNewID("file_log");
  for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
           {"", "receiver_file_log_"}, {"x", "receiver_file_log__x"}, {"a b", "receiver_file_log__a~0020b"}}) {
    auto c = ext->GetClient(Context(), component::KindReceiver, id, name);
    ASSERT_OK(c);
    EXPECT_TRUE(fs::exists(dir / file)) << file;
    EXPECT_OK((*c)->Close(Context()));
  }
  // A name too long for the file system is replaced by its SHA-256.
  auto c = ext->GetClient(Context(), component::KindReceiver, id, std::string(300, 'n'));
  ASSERT_OK(c);
  EXPECT_OK((*c)->Close(Context()));
  // Exactly one message also shows that the shorter names before it were used as they are.
  EXPECT_EQ(logs->FilterMessage("filename too long, using hashed filename instead").size(), 1u);
  // The hashed file is recognised by its length alone: a SHA-256 in hex has 64 characters, and the
  // names created earlier in this test are all shorter.
  bool hashed = false;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().size() == 64) hashed = true;
  }
  EXPECT_TRUE(hashed);
}

// ---- operations ----------------------------------------------------------------------------------

TEST(ClientTest, OperationsSurviveReopening) {
  TempDir dir;
  Config cfg;
  cfg.Directory = dir.path();
  auto ext = NewStorage(cfg);
  auto client = NewClient(*ext);
  // A key that was never set is a successful Get without a value, and deleting it succeeds as
  // well.
  auto missing = client->Get(Context(), "nope");
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_OK(client->Delete(Context(), "nope"));
  EXPECT_OK(client->Set(Context(), "k1", "v1"));
  // The explicit length of 4 keeps the leading NUL; built from the literal alone, the string would
  // be empty.
  EXPECT_OK(client->Set(Context(), "k2", std::string("\0bin", 4)));
  EXPECT_OK(client->Set(Context(), "k3", "gone"));
  EXPECT_OK(client->Delete(Context(), "k3"));

  // A failing operation undoes the whole batch.
  std::vector<storage::Operation> bad = {storage::SetOperation("k1", "changed"),
                                         storage::Operation{"k4", std::nullopt, static_cast<storage::OpType>(3)}};
  // The first operation has already changed k1 inside the transaction when the second, whose type
  // matches no case, fails. That k1 reads "v1" after reopening shows that the change was rolled
  // back.
  EXPECT_EQ(client->Batch(Context(), bad).Message(), "wrong operation type");
  EXPECT_OK(client->Close(Context()));
  EXPECT_OK(client->Close(Context()));
  // The two errors differ because Set reaches the closed database through Batch, while Walk checks
  // the client's own closed flag first.
  EXPECT_EQ(client->Set(Context(), "k", "v").Message(), "database not open");
  EXPECT_EQ(client->Walk(Context(), [](auto, auto) { return WalkStep{}; }), ErrStorageClosed());

  client = NewClient(*ext);
  std::vector<storage::Operation> gets = {storage::GetOperation("k1"), storage::GetOperation("k2"),
                                          storage::GetOperation("k3")};
  ASSERT_OK(client->Batch(Context(), gets));
  // Batch writes the results into the operations passed in, at the same positions.
  EXPECT_EQ(gets[0].Value, "v1");
  EXPECT_EQ(gets[1].Value, std::string("\0bin", 4));
  EXPECT_FALSE(gets[2].Value.has_value());
  EXPECT_OK(client->Close(Context()));
}

TEST(ClientTest, SecondOpenerWaitsForTheLock) {
  TempDir dir;
  Config cfg;
  cfg.Directory = dir.path();
  // The second opener waits this long before it gives up, so a short timeout keeps the test fast.
  cfg.Timeout = std::chrono::milliseconds(100);
  auto ext = NewStorage(cfg);
  auto first = NewClient(*ext);
  // Same component and client name, hence the same file, which the first client still holds
  // locked.
  auto second = ext->GetClient(Context(), component::KindExporter, component::MustNewID("otlp"), "");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "timeout");
  EXPECT_OK(first->Close(Context()));
  // Closing the first client releases the lock, so the same request now succeeds.
  auto third = NewClient(*ext);
  ASSERT_NE(third, nullptr);
  EXPECT_OK(third->Close(Context()));
}

TEST(ClientTest, SizeLimit) {
  TempDir dir;
  Config cfg;
  cfg.Directory = dir.path();
  cfg.MaxSize = 1 << 20;
  auto ext = NewStorage(cfg);
  auto client = NewClient(*ext);
  ASSERT_OK(client->Set(Context(), "small", "kept"));
  Error err;
  // The loop asks for 64 values of 64 KiB, 4 MiB in all, against a limit of 1 MiB. Sixteen of them
  // would fill the limit without any overhead, so an error must come well before the end, and the
  // loop stops at the first one.
  for (int i = 0; i < 64 && !err; ++i) err = client->Set(Context(), "big" + std::to_string(i), std::string(64 << 10, 'x'));
  EXPECT_EQ(err, ErrStorageFull());
  // Get runs in a write transaction too, so this also shows that the client can still begin and
  // finish transactions after running out of space.
  auto v = client->Get(Context(), "small");
  ASSERT_OK(v);
  EXPECT_EQ(*v, "kept");
  EXPECT_OK(client->Close(Context()));

  // Without a limit the file grows as needed.
  cfg.MaxSize = 0;
  ext = NewStorage(cfg);
  client = NewClient(*ext, "unlimited");
  // 64 values of 1 MiB need at least 64 MiB, so the map has to grow while the client is in use.
  for (int i = 0; i < 64; ++i) ASSERT_OK(client->Set(Context(), "big" + std::to_string(i), std::string(1 << 20, 'y')));
  EXPECT_OK(client->Close(Context()));
}

TEST(ClientTest, Walk) {
  TempDir dir;
  Config cfg;
  cfg.Directory = dir.path();
  auto ext = NewStorage(cfg);
  auto client = NewClient(*ext);
  // Each key is one letter and its value that letter twice, so the callback can check the value
  // from the key alone.
  for (char c = 'a'; c <= 'e'; ++c) ASSERT_OK(client->Set(Context(), std::string(1, c), std::string(2, c)));

  // Stops after three entries; their operations are applied.
  std::vector<std::string> seen;
  ASSERT_OK(client->Walk(Context(), [&](std::string_view k, std::string_view v) {
    seen.emplace_back(k);
    EXPECT_EQ(v, std::string(2, k[0]));
    WalkStep step{{storage::DeleteOperation(std::string(k))}, {}};
    // The third step carries both a delete and ErrSkipAll. The delete still counts, which is why
    // "c" is gone below while "d" remains.
    if (seen.size() == 3) step.err = ErrSkipAll();
    return step;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  for (const char* k : {"a", "b", "c"}) EXPECT_FALSE(client->Get(Context(), k)->has_value());
  EXPECT_TRUE(client->Get(Context(), "d")->has_value());

  // Any other failure undoes everything.
  EXPECT_EQ(client->Walk(Context(),
                         [](std::string_view k, std::string_view) {
                           return WalkStep{{storage::DeleteOperation(std::string(k))},
                                           k == "e" ? NewError("boom") : Error()};
                         })
                .Message(),
            "boom");
  // The walk had collected a delete for "d" before "e" failed, and that delete must not have been
  // applied.
  EXPECT_TRUE(client->Get(Context(), "d")->has_value());

  // A cancelled context stops the walk.
  auto [ctx, cancel] = WithCancel(Context());
  // The context is cancelled before the walk begins, so Walk returns the context's error without
  // visiting an entry.
  cancel();
  EXPECT_TRUE(client->Walk(ctx, [](auto, auto) { return WalkStep{}; }));
  EXPECT_OK(client->Close(Context()));
}

TEST(ClientTest, ConcurrentUse) {
  TempDir dir;
  Config cfg;
  cfg.Directory = dir.path();
  cfg.Compaction.Directory = dir.path();
  auto ext = NewStorage(cfg);
  auto client = NewClient(*ext);
  std::vector<std::thread> threads;
  // The threads count their failures here, and the main thread checks the total once after joining
  // them.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The thread number in the key keeps the threads' keys apart: thread 2 writes "2-0" to
        // "2-199". No other thread touches them, so the Get right after a Set must return exactly
        // what was set, even if a compaction swaps the file in between.
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        if (client->Set(Context(), key, key)) ++failures;
        auto v = client->Get(Context(), key);
        if (!v.ok() || *v != key) ++failures;
      }
    });
  }
  // Compactions run between the operations.
  for (int i = 0; i < 5; ++i) EXPECT_OK(client->Compact(dir.path(), cfg.Timeout, 1024));
  // All writers must be done before the entries are counted.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  int n = 0;
  ASSERT_OK(client->Walk(Context(), [&](auto, auto) {
    ++n;
    return WalkStep{};
  }));
  // 4 threads with 200 distinct keys each; a write lost during a file swap would lower the count.
  EXPECT_EQ(n, 800);
  EXPECT_OK(client->Close(Context()));
}

// ---- compaction ----------------------------------------------------------------------------------

TEST(CompactionTest, ShrinksTheFileAndKeepsTheData) {
  TempDir dir;
  fs::create_directory(dir / "compaction");
  Config cfg;
  cfg.Directory = dir / "";
  cfg.Compaction.Directory = dir / "compaction";
  auto ext = NewStorage(cfg);
  auto client = NewClient(*ext);
  // 400 values of 8192 bytes are about 3.2 MB, of which the deletes below leave one.
  for (int i = 0; i < 400; ++i) ASSERT_OK(client->Set(Context(), "k" + std::to_string(i), std::string(8192, 'z')));
  for (int i = 1; i < 400; ++i) ASSERT_OK(client->Delete(Context(), "k" + std::to_string(i)));
  // LMDB keeps freed pages in the file for reuse, so the deletes have not made it smaller and this
  // is still close to its full size.
  const auto before = fs::file_size(client->path());
  ASSERT_OK(client->Compact(cfg.Compaction.Directory, cfg.Timeout, cfg.Compaction.MaxTransactionSize));
  EXPECT_LT(fs::file_size(client->path()), before / 10);
  EXPECT_EQ(client->Get(Context(), "k0")->value_or(""), std::string(8192, 'z'));
  // The copy was renamed out of this directory, so nothing may be left behind in it.
  EXPECT_TRUE(fs::is_empty(cfg.Compaction.Directory));
  EXPECT_OK(client->Close(Context()));
  // After Close compaction is skipped.
  EXPECT_OK(client->Compact(cfg.Compaction.Directory, cfg.Timeout, 0));
}

TEST(CompactionTest, ReboundCheck) {
  TempDir dir;
  Config cfg;
  cfg.Directory = dir.path();
  cfg.Compaction.Directory = dir.path();
  cfg.Compaction.OnRebound = true;
  // A short interval lets the background thread notice the shrunken data quickly.
  cfg.Compaction.CheckInterval = std::chrono::milliseconds(20);
  cfg.Compaction.ReboundNeededThresholdMiB = 2;
  cfg.Compaction.ReboundTriggerThresholdMiB = 1;
  auto [core, logs] = log::NewObserver();
  auto ext = NewStorage(cfg, log::Logger(core));
  auto client = NewClient(*ext);
  for (int i = 0; i < 40; ++i) ASSERT_OK(client->Set(Context(), "k" + std::to_string(i), std::string(100000, 'r')));
  // 4 MB of data in a 4 MB file: no compaction.
  EXPECT_FALSE(client->ShouldCompact());
  // One value of 100000 bytes remains, far below the 1 MiB trigger, while the file stays above the
  // 2 MiB needed threshold. The background thread may start compacting while these deletes are
  // still running.
  for (int i = 1; i < 40; ++i) ASSERT_OK(client->Delete(Context(), "k" + std::to_string(i)));
  // Waits for the background thread's own compaction, at most 200 rounds of 20 ms or about 4
  // seconds, and leaves early once the message is logged.
  for (int i = 0; i < 200 && logs->FilterMessage("finished compaction").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(logs->FilterMessage("finished compaction").empty());
  EXPECT_LT(fs::file_size(client->path()), 1u << 20);
  EXPECT_EQ(client->Get(Context(), "k0")->value_or("").size(), 100000u);
  EXPECT_OK(client->Close(Context()));
  // Close joins the thread, so its last message is certain to be logged by now.
  EXPECT_EQ(logs->FilterMessage("shutting down compaction loop").size(), 1u);
}

TEST(CompactionTest, CleanupOnStartRemovesTemporaryFiles) {
  TempDir dir;
  Config cfg;
  cfg.Directory = dir.path();
  cfg.Compaction.Directory = dir.path();
  cfg.Compaction.CleanupOnStart = true;
  std::ofstream(dir / "tempdb123") << "left over";
  // A file without the "tempdb" prefix must survive the cleanup.
  std::ofstream(dir / "keep") << "x";
  auto ext = NewStorage(cfg);
  ASSERT_OK(ext->Start(Context(), nullptr));
  EXPECT_FALSE(fs::exists(dir / "tempdb123"));
  EXPECT_TRUE(fs::exists(dir / "keep"));
  ASSERT_OK(ext->Shutdown(Context()));

  // With a compaction directory of its own, the database directory is cleaned too: an interrupted
  // compaction across file systems leaves its file beside the databases.
  fs::create_directory(dir / "c");
  // The storage holds its own configuration, so the changed directory takes effect in the new
  // instance made below.
  cfg.Compaction.Directory = dir / "c";
  std::ofstream(dir / "c/tempdb1") << "left over";
  std::ofstream(dir / "tempdb2") << "left over";
  ext = NewStorage(cfg);
  ASSERT_OK(ext->Start(Context(), nullptr));
  EXPECT_FALSE(fs::exists(dir / "c/tempdb1"));
  EXPECT_FALSE(fs::exists(dir / "tempdb2"));
  EXPECT_TRUE(fs::exists(dir / "keep"));
  ASSERT_OK(ext->Shutdown(Context()));
}

// The compaction directory on another file system (/dev/shm is a tmpfs): the copy is streamed to a
// temporary file beside the database and renamed over it; the old file is never rewritten in place.
TEST(CompactionTest, AcrossFileSystems) {
  TempDir dir;
  std::string shm_template = "/dev/shm/filestorage-XXXXXX";
  ASSERT_NE(::mkdtemp(shm_template.data()), nullptr);
  const std::string shm = shm_template;
  // A failed ASSERT returns from the test at once, so the directory outside dir is removed by a
  // destructor and not by a statement at the end.
  struct RemoveShm {
    std::string path;
    ~RemoveShm() { fs::remove_all(path); }
  } remove_shm{shm};
  struct stat a {}, b {};
  ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(shm.c_str(), &b), 0);
  // With both directories on one device the rename would succeed and the streaming path would not
  // be tested, so the test fails here and does not pass without having checked it.
  ASSERT_NE(a.st_dev, b.st_dev) << "the test needs /dev/shm on another file system than " << dir.path();

  Config cfg;
  cfg.Directory = dir.path();
  cfg.Compaction.Directory = shm;
  auto [core, logs] = log::NewObserver();
  auto ext = NewStorage(cfg, log::Logger(core));
  auto client = NewClient(*ext);
  for (int i = 0; i < 300; ++i) ASSERT_OK(client->Set(Context(), "k" + std::to_string(i), std::string(8192, 'c')));
  // Ten of 300 equal values remain, about a thirtieth of the data, which leaves room for page
  // overhead under the limit of a tenth checked below.
  for (int i = 10; i < 300; ++i) ASSERT_OK(client->Delete(Context(), "k" + std::to_string(i)));
  struct stat before {};
  ASSERT_EQ(::stat(client->path().c_str(), &before), 0);
  ASSERT_OK(client->Compact(shm, cfg.Timeout, cfg.Compaction.MaxTransactionSize));
  struct stat after {};
  ASSERT_EQ(::stat(client->path().c_str(), &after), 0);
  // The old file still exists while the new one is created, so they cannot share an inode number.
  // A different number therefore proves that the name was moved to another file.
  EXPECT_NE(before.st_ino, after.st_ino) << "the database file was rewritten in place";
  EXPECT_LT(after.st_size, before.st_size / 10);
  // The mode comes from the temporary file, not from the database it replaced, so it is checked
  // again after the swap.
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(logs->FilterMessage("compaction copies across file systems").size(), 1u);
  EXPECT_TRUE(fs::is_empty(shm));
  // The temporary file beside the database has taken over the database's name, so none with the
  // prefix may remain here either.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tempdb")) << e.path();
  }
  // The data is there, the file stays writable and reopens.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(client->Get(Context(), "k" + std::to_string(i))->value_or(""), std::string(8192, 'c'));
  // k10 is the first key deleted, so it marks the boundary between kept and removed entries.
  EXPECT_FALSE(client->Get(Context(), "k10")->has_value());
  ASSERT_OK(client->Set(Context(), "new", "v"));
  EXPECT_OK(client->Close(Context()));
  // Reopening reads the file under its final name from scratch, which shows that the streamed copy
  // is a complete database.
  client = NewClient(*ext);
  EXPECT_EQ(client->Get(Context(), "new")->value_or(""), "v");
  EXPECT_EQ(client->Get(Context(), "k9")->value_or("").size(), 8192u);
  EXPECT_OK(client->Close(Context()));
}

// A compaction that cannot be written leaves the database as it was, open and in use.
TEST(CompactionTest, FailedCopyKeepsTheDatabase) {
  TempDir dir;
  fs::create_directory(dir / "c");
  Config cfg;
  cfg.Directory = dir.path();
  cfg.Compaction.Directory = dir / "c";
  auto ext = NewStorage(cfg);
  auto client = NewClient(*ext);
  // 50 values of 8192 bytes are 400 KiB, so even a compacted copy is far larger than the 64 KiB
  // allowed below.
  for (int i = 0; i < 50; ++i) ASSERT_OK(client->Set(Context(), "k" + std::to_string(i), std::string(8192, 'f')));
  // Files may not grow beyond 64 KiB while the copy is made (the write fails with EFBIG).
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. When it is ignored, the
  // write fails with an error that Compact can return.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
  // restored without privileges.
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = client->Compact(cfg.Compaction.Directory, cfg.Timeout, 0);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // The failure comes while the copy is being written, before the rename and before db_ is
  // replaced. The limit has been lifted again by now, so the writes that follow test the database
  // and not the limit.
  EXPECT_TRUE(err);
  // The partial copy is removed when Compact returns, by the destructor of its temporary file.
  EXPECT_TRUE(fs::is_empty(cfg.Compaction.Directory));
  EXPECT_EQ(client->Get(Context(), "k49")->value_or("").size(), 8192u);
  ASSERT_OK(client->Set(Context(), "after", "v"));
  EXPECT_OK(client->Close(Context()));
  client = NewClient(*ext);
  EXPECT_EQ(client->Get(Context(), "after")->value_or(""), "v");
  EXPECT_OK(client->Close(Context()));
}

// ---- damaged files -------------------------------------------------------------------------------

TEST(RecreateTest, DamagedFile) {
  for (bool recreate : {false, true}) {
    TempDir dir;
    Config cfg;
    cfg.Directory = dir.path();
    cfg.Recreate = recreate;
    // Written under the name the exporter "otlp" gets, so GetClient finds it in place of a
    // database. 20000 equal bytes do not form an LMDB file.
    std::ofstream(dir / "exporter_otlp_") << std::string(20000, '\x5a');
    auto [core, logs] = log::NewObserver();
    auto ext = NewStorage(cfg, log::Logger(core));
    auto c = ext->GetClient(Context(), component::KindExporter, component::MustNewID("otlp"), "");
    int backups = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      // extension() gives the part after the last dot, so the dots in the timestamp do not matter.
      if (e.path().extension() == ".backup") ++backups;
    }
    if (!recreate) {
      EXPECT_FALSE(c.ok());
      EXPECT_EQ(backups, 0);
      // Without recreate the file must stay where it was and keep its size.
      EXPECT_EQ(fs::file_size(dir / "exporter_otlp_"), 20000u);
      continue;
    }
    ASSERT_OK(c);
    EXPECT_EQ(backups, 1);
    // The client works on the new, empty file and finds none of the old content.
    EXPECT_FALSE((*c)->Get(Context(), "k")->has_value());
    EXPECT_EQ(logs->FilterMessage("Database corruption detected, recreating database file").size(), 1u);
    EXPECT_EQ(logs->FilterMessage("Corrupted database file renamed").size(), 1u);
    EXPECT_OK((*c)->Close(Context()));
  }
}

// Damaged files LMDB would follow out of its mapping (a crash) are refused by the probe before
// they are mapped: with recreate off GetClient fails naming the file and leaves it alone; with
// recreate on the file becomes a backup and the client starts empty.
TEST(RecreateTest, DamagedDatabaseFiles) {
  // A real database: a tree of several levels, values on overflow pages and free pages.
  auto make = [](const std::string& dir) {
    Config cfg;
    cfg.Directory = dir;
    auto ext = NewStorage(cfg);
    auto client = NewClient(*ext);
    // About 120 KB of values spread over many 4 KiB pages, which forces a tree with branch pages.
    // The padded numbers make key order follow i.
    for (int i = 0; i < 400; ++i) ASSERT_OK(client->Set(Context(), fmt::format("key-{:04d}", i), std::string(300, 'd')));
    ASSERT_OK(client->Set(Context(), "big", std::string(20000, 'b')));
    // Removes 134 keys spread evenly over the range, 0, 3, 6 and so on up to 399, so that the
    // damage hits a database that has been reworked and not just filled.
    for (int i = 0; i < 400; i += 3) ASSERT_OK(client->Delete(Context(), fmt::format("key-{:04d}", i)));
    ASSERT_OK(client->Close(Context()));
  };
  // Overwrites bytes in place. A negative offset counts from the end, so -4096 with 4096 bytes
  // covers exactly the last page.
  auto patch = [](const std::string& file, int64_t offset, const std::string& bytes) {
    // Opening for input as well as output keeps the existing content; output alone would truncate
    // the file.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset < 0 ? static_cast<int64_t>(fs::file_size(file)) + offset : offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"truncated", [](const std::string& f) { fs::resize_file(f, 3 * 4096); }, "beyond the end of the file"},
      {"last page overwritten", [&](const std::string& f) { patch(f, -4096, std::string(4096, '\xff')); }, ""},
      {"bad magic in both meta pages",
       [&](const std::string& f) {
         // A page starts with a 16-byte header and the meta data follows it. LMDB keeps two meta
         // pages, at 0 and 4096, and both are damaged so that neither can stand in for the other.
         patch(f, 16, "XXXX");
         patch(f, 4096 + 16, "XXXX");
       },
       "wrong magic"},
      {"bad page size", [&](const std::string& f) { patch(f, 40, std::string("\x00\x00\x01\x00", 4)); },
       "invalid page size"},
      {"node offsets outside the page",
       [&](const std::string& f) {
         // Starts at page 2 to leave the two meta pages intact, so the damage can be found only by
         // looking into the pages after them.
         for (int64_t page = 2; page * 4096 < static_cast<int64_t>(fs::file_size(f)); ++page) {
           patch(f, page * 4096 + 16, std::string("\xfe\x0f", 2));
         }
       },
       ""},
  };
  for (const auto& c : cases) {
    for (bool recreate : {false, true}) {
      SCOPED_TRACE(c.name + (recreate ? ", recreate" : ""));
      // Each combination gets its own directory and database, since a run with recreate renames
      // the damaged file.
      TempDir dir;
      make(dir.path());
      const std::string file = dir / "exporter_otlp_";
      c.damage(file);
      // Taken after the damage, because truncation changes the size; the comparison below is with
      // the file as GetClient found it.
      const auto size = fs::file_size(file);
      Config cfg;
      cfg.Directory = dir.path();
      cfg.Recreate = recreate;
      auto ext = NewStorage(cfg);
      auto got = ext->GetClient(Context(), component::KindExporter, component::MustNewID("otlp"), "");
      int backups = 0;
      for (const auto& e : fs::directory_iterator(dir.path())) backups += e.path().extension() == ".backup";
      if (!recreate) {
        ASSERT_FALSE(got.ok());
        EXPECT_THAT(got.error().Message(), HasSubstr("database file " + file + " is damaged: "));
        EXPECT_THAT(got.error().Message(), HasSubstr(c.reason));
        // The type matters besides the text: callers can tell a damaged file from other failures
        // to open by looking for this error in the chain.
        EXPECT_NE(errors::As<DamagedFileError>(got.error()), nullptr);
        EXPECT_EQ(backups, 0);
        EXPECT_EQ(fs::file_size(file), size);
        continue;
      }
      ASSERT_OK(got);
      EXPECT_EQ(backups, 1);
      // "big" was in the database before the damage, so its absence shows that the client started
      // on a new file.
      EXPECT_FALSE((*got)->Get(Context(), "big")->has_value());
      EXPECT_OK((*got)->Close(Context()));
    }
  }
}

}  // namespace
}  // namespace kes::filestorage
