/*
 * Checks that the sampler, the logger builder, the fan-out syncer and the swappable core behave as
 * their callers rely on. The sampler and swap tests read entries back from in-memory observers, a
 * pair of the core to log through and the record of what reached it. The builder tests log to
 * temporary files or stderr and compare the text. Sampler entries carry explicit times, so a tick
 * of ten seconds passes without waiting.
 */
#include "core/internal/telemetrysdk/logcore/logcore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/log/observer.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::logcore {
namespace {

using namespace std::chrono_literals;

// Stream buffer iterators keep whitespace and newlines. A file that can't be opened reads as an
// empty string, so a check that some text is absent needs a second one that other text is present.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Declared before the logger in each test, so the logger is destroyed first and the file is
// removed last.
struct TempFile {
  std::string path;
  TempFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kes-logcore-XXXXXX").string();
    // mkstemp creates the file and replaces the X's in the buffer itself, so the name is valid
    // only after this call. The descriptor is closed because the logger opens the path on its own.
    int fd = ::mkstemp(tmpl.data());
    ::close(fd);
    path = tmpl;
  }
  ~TempFile() { std::filesystem::remove(path); }
};

// Checks an entry with the given time through core and writes it when accepted.
void LogAt(const std::shared_ptr<log::Core>& core, log::Level l, std::string msg, std::chrono::nanoseconds at) {
  // The cast is needed where the system clock ticks more coarsely than nanoseconds.
  log::Entry e{l, std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(at)),
               "", std::move(msg)};
  // A sampler that drops the entry leaves ce empty, and nothing is written.
  log::CheckedEntry ce(e);
  core->Check(e, ce);
  if (!ce.empty()) (void)ce.Write({});
}

TEST(SamplerTest, FirstEntriesThenEveryNth) {
  struct Case {
    std::string name;
    uint64_t first, thereafter;
    int entries;
    size_t want;
  };
  const Case cases[] = {
      {"defaults", 10, 100, 250, 12},  // 1..10, 110, 210
      {"only first", 3, 0, 50, 3},
      {"every other", 1, 2, 7, 4},  // 1, 3, 5, 7
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto obs = log::NewObserver(log::Level::kDebug);
    // A new sampler for each case starts its counts at zero. All entries of a case carry the time
    // 1s, so they fall into one tick.
    auto core = NewSampler(obs.first, 10s, c.first, c.thereafter);
    for (int i = 0; i < c.entries; ++i) LogAt(core, log::Level::kInfo, "same", 1s);
    EXPECT_EQ(obs.second->Len(), c.want);
  }
}

TEST(SamplerTest, CountsPerLevelAndMessageAndTick) {
  auto obs = log::NewObserver(log::Level::kInfo);
  auto core = NewSampler(obs.first, 10s, 2, 0);
  for (int i = 0; i < 5; ++i) {
    LogAt(core, log::Level::kInfo, "a", 1s);
    LogAt(core, log::Level::kWarn, "a", 1s);
    LogAt(core, log::Level::kInfo, "b", 1s);
    LogAt(core, log::Level::kDebug, "a", 1s);  // below the level: neither written nor counted
  }
  // Info "a", warn "a" and info "b" are counted apart and pass two entries each: 3 * 2 = 6.
  EXPECT_EQ(obs.second->Len(), 6u);
  // A derived core shares the counts.
  LogAt(core->With(std::vector<log::Field>{log::String("k", "v")}), log::Level::kInfo, "a", 2s);
  // The tick began at 1s and lasts until 11s, so at 2s this is the sixth info "a" of the same tick
  // and is dropped.
  EXPECT_EQ(obs.second->Len(), 6u);
  // The next tick starts counting again.
  LogAt(core, log::Level::kInfo, "a", 12s);
  LogAt(core, log::Level::kInfo, "a", 12s);
  LogAt(core, log::Level::kInfo, "a", 12s);
  // 12s lies past the end at 11s, so counting restarts: two of the three entries pass, 6 + 2 = 8.
  EXPECT_EQ(obs.second->Len(), 8u);
}

TEST(BuildTest, JSONToFileWithInitialFieldsAndOptions) {
  TempFile f;
  LoggerConfig cfg;
  // The logger and cfg share this level object, which is why setting it after Build still changes
  // what the logger accepts.
  cfg.level = std::make_shared<log::AtomicLevel>(log::Level::kInfo);
  cfg.encoding = "json";
  cfg.output_paths = {f.path};
  cfg.error_output_paths = {"stderr"};
  cfg.initial_fields = {{"zone", "eu"}, {"app", "kescol"}};
  // The options apply in the order given and after the initial fields, which fixes the field order
  // expected below.
  auto logger = Build(cfg, {Fields({log::String("from_option", "1")}), WrapCore([](std::shared_ptr<log::Core> c) {
                              return c->With(std::vector<log::Field>{log::Int("wrapped", 2)});
                            })});
  ASSERT_OK(logger) << logger.error().Message();
  logger->Debug("Dropped");
  logger->Info("Kept", log::String("k", "v"));
  cfg.level->Set(log::Level::kDebug);
  logger->Debug("Now kept");
  logger->Sync().IgnoreError();
  std::string out = ReadAll(f.path);
  EXPECT_EQ(out.find("Dropped"), std::string::npos);
  // Initial fields come out sorted by key, app before zone although zone was given first. Then
  // follow the option's field, the wrapped core's field and last the field of the call itself.
  EXPECT_NE(out.find("\"msg\":\"Kept\",\"app\":\"kescol\",\"zone\":\"eu\",\"from_option\":\"1\",\"wrapped\":2,\"k\":\"v\"}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Now kept"), std::string::npos);
}

// The caller of every entry, stack traces from error on (warn on in development mode), each
// switched off by its own setting.
TEST(BuildTest, CallerAndStacktrace) {
  struct Case {
    std::string name;
    bool development, disable_caller, disable_stacktrace;
    bool caller;       // entries carry the caller
    bool warn_stack;   // the warn entry carries a stack trace
    bool error_stack;  // the error entry does
  };
  const std::vector<Case> cases = {
      {"production", false, false, false, true, false, true},
      {"development", true, false, false, true, true, true},
      {"development without caller", true, true, false, false, true, true},
      {"development without stack traces", true, false, true, true, false, false},
      {"production without either", false, true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f;
    LoggerConfig cfg;
    cfg.level = std::make_shared<log::AtomicLevel>(log::Level::kInfo);
    cfg.encoding = "json";
    cfg.output_paths = {f.path};
    cfg.development = c.development;
    cfg.disable_caller = c.disable_caller;
    cfg.disable_stacktrace = c.disable_stacktrace;
    auto logger = Build(cfg);
    ASSERT_OK(logger) << logger.error().Message();
    // Holds the line of the Info call. The three log calls must stay on consecutive lines right
    // below, since the caller check adds 0, 1 and 2 to this number.
    const int line = __LINE__ + 1;
    logger->Info("Plain");
    logger->Warn("Warned");
    logger->Error("Failed");
    std::string out = ReadAll(f.path);
    std::vector<std::string> lines;
    // Cuts the output at each newline. Text after the last newline would not be counted, so an
    // unfinished line shows up as a wrong number of lines.
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      lines.push_back(out.substr(pos, nl - pos));
    }
    ASSERT_EQ(lines.size(), 3u) << out;
    for (int i = 0; i < 3; ++i) {
      const std::string want = "\"caller\":\"logcore/logcore_test.cc:" + std::to_string(line + i) + "\"";
      // Comparing presence with c.caller also proves that the caller is missing where it is
      // switched off.
      EXPECT_EQ(lines[i].find(want) != std::string::npos, c.caller) << lines[i];
    }
    EXPECT_EQ(lines[0].find("\"stacktrace\""), std::string::npos) << "never at info level";
    // Pairs the index of the warn and error lines with what the case expects of them.
    for (auto [i, want] : {std::pair{1, c.warn_stack}, std::pair{2, c.error_stack}}) {
      const std::string& l = lines[static_cast<size_t>(i)];
      const auto at = l.find("\"stacktrace\":\"");
      // A mismatch has to end the test here, because the substr below needs a valid position.
      ASSERT_EQ(at != std::string::npos, want) << l;
      if (!want) continue;
      // The trace starts at the log call: the test's own function and file, not the logger's.
      const std::string trace = l.substr(at);
      // GoogleTest turns the suite and test names into a class whose TestBody holds the code, and
      // that is the function the trace must name.
      EXPECT_NE(trace.find("BuildTest_CallerAndStacktrace_Test::TestBody"), std::string::npos) << trace;
      EXPECT_NE(trace.find("logcore_test.cc:"), std::string::npos) << trace;
      EXPECT_EQ(trace.find("kes::log::Logger::"), std::string::npos) << trace;
    }
  }
}

// The evidence a person reads: a development-mode console line with its caller, and the stack
// trace on the lines after it.
TEST(BuildTest, DevelopmentConsoleLineCarriesCallerAndStacktrace) {
  TempFile f;
  LoggerConfig cfg;
  cfg.level = std::make_shared<log::AtomicLevel>(log::Level::kInfo);
  cfg.encoding = "console";
  cfg.output_paths = {f.path};
  cfg.development = true;
  auto logger = Build(cfg);
  ASSERT_OK(logger);
  // The log call must stay on the next line, as its number is expected in both the head line and
  // the trace.
  const int line = __LINE__ + 1;
  logger->Named("svc").Warn("Disk almost full", log::Int("percent", 97));
  const std::string out = ReadAll(f.path);
  std::cout << out;
  const std::string head = out.substr(0, out.find('\n'));
  // Tabs separate level, logger name, caller, message and the fields as JSON. The match starts at
  // the tab before the level, so the time in front is left unchecked.
  EXPECT_NE(head.find("\twarn\tsvc\tlogcore/logcore_test.cc:" + std::to_string(line) +
                      "\tDisk almost full\t{\"percent\":97}"),
            std::string::npos)
      << head;
  // Skips the newline that ends the head line.
  const std::string trace = out.substr(head.size() + 1);
  // Requiring the trace to start with the test function shows that no logger frames come before
  // it. The file position follows on its own line after a tab.
  EXPECT_TRUE(trace.starts_with("kes::logcore::(anonymous namespace)::BuildTest_DevelopmentConsoleLineCarriesCallerAndStacktrace_Test::TestBody()\n\t"))
      << trace;
  // The newline after the number keeps a longer line number with the same first digits from
  // matching.
  EXPECT_NE(trace.find("logcore_test.cc:" + std::to_string(line) + "\n"), std::string::npos) << trace;
}

// In development mode an entry at dpanic level stops the process once it is written.
TEST(BuildDeathTest, DevelopmentDPanicAborts) {
  LoggerConfig cfg;
  cfg.level = std::make_shared<log::AtomicLevel>(log::Level::kInfo);
  cfg.output_paths = {"stderr"};
  cfg.development = true;
  auto dev = Build(cfg);
  ASSERT_OK(dev);
  // The statement runs in a child process, and its stderr is matched against the pattern. The
  // parent survives and goes on with the second logger.
  EXPECT_DEATH(dev->Log(log::Level::kDPanic, "Invariant broken", {}), "panic: Invariant broken");
  cfg.development = false;
  auto prod = Build(cfg);
  ASSERT_OK(prod);
  prod->Log(log::Level::kDPanic, "Invariant broken", {});  // written, and the process goes on
}

TEST(BuildTest, Failures) {
  // A configuration that builds as it stands, so each case fails for the one thing its edit
  // changes.
  LoggerConfig base;
  base.level = std::make_shared<log::AtomicLevel>();
  base.output_paths = {"stderr"};
  struct Case {
    std::string name;
    std::function<void(LoggerConfig&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"no level", [](LoggerConfig& c) { c.level = nullptr; }, "missing Level"},
      {"encoding", [](LoggerConfig& c) { c.encoding = "xml"; }, "no encoder registered for name \"xml\""},
      {"output", [](LoggerConfig& c) { c.output_paths = {"/no/such/dir/log"}; },
       "couldn't open sink \"/no/such/dir/log\": open /no/such/dir/log: No such file or directory"},
      {"error output", [](LoggerConfig& c) { c.error_output_paths = {"file:///no/such/dir/err"}; },
       "couldn't open sink \"file:///no/such/dir/err\": open /no/such/dir/err: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so changes don't add up from case to case.
    LoggerConfig cfg = base;
    c.edit(cfg);
    auto l = Build(cfg);
    ASSERT_FALSE(l.ok()) << c.name;
    EXPECT_EQ(l.error().Message(), c.want);
  }
}

TEST(BuildTest, WriteFailuresGoToTheErrorOutput) {
  KES_REQUIRE_PEER_IF(::access("/dev/full", W_OK) == 0, "/dev/full is not writable");
  TempFile errs;
  LoggerConfig cfg;
  cfg.level = std::make_shared<log::AtomicLevel>();
  // /dev/full can be opened but refuses each write with ENOSPC, so Build succeeds and the failure
  // comes with the entry.
  cfg.output_paths = {"/dev/full"};
  cfg.error_output_paths = {errs.path};
  auto logger = Build(cfg);
  ASSERT_OK(logger);
  logger->Info("Lost");
  // Only the end of the line is compared, from the space before "write error" on.
  EXPECT_NE(ReadAll(errs.path).find(" write error: write: No space left on device\n"), std::string::npos)
      << ReadAll(errs.path);
}

TEST(MultiWriteSyncerTest, WritesAndSyncsEveryDestination) {
  auto a = std::make_shared<log::BufferSyncer>();
  auto b = std::make_shared<log::BufferSyncer>();
  auto both = NewMultiWriteSyncer({a, b});
  // An Error tests true when it holds a failure, so false means that the write succeeded.
  EXPECT_FALSE(both->Write("x\n"));
  EXPECT_OK(both->Sync());
  for (const auto& out : {a, b}) {
    EXPECT_EQ(out->String(), "x\n");
    EXPECT_EQ(out->Syncs(), 1);
  }
  // One destination needs no fan-out.
  EXPECT_EQ(NewMultiWriteSyncer({a}), a);
}

TEST(SwappableCoreTest, LoggersDerivedBeforeASwapFollowIt) {
  auto first = log::NewObserver(log::Level::kDebug);
  auto second = log::NewObserver(log::Level::kInfo);
  auto swappable = std::make_shared<SwappableCore>(first.first);
  log::Logger root(swappable);
  log::Logger derived = root.With(log::String("provider", "env"));
  // Carries both the provider field and n, to show that fields gathered over several steps survive
  // the swap.
  log::Logger deeper = derived.Named("sub").With(log::Int("n", 1));

  // Logging before the swap makes the derived core build and cache its view of the first delegate,
  // so the entries after the swap also prove that the cache is renewed.
  derived.Debug("Before");
  EXPECT_EQ(first.second->Len(), 1u);

  swappable->SetCore(second.first);
  derived.Warn("After", log::String("name", "HOME"));
  deeper.Info("Deeper");
  // The first observer accepted debug and the second starts at info, so the level follows the swap
  // as well.
  deeper.Debug("Below the new level");
  root.Error("Root");
  EXPECT_EQ(first.second->Len(), 1u) << "nothing reaches the old core after the swap";
  auto entries = second.second->TakeAll();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].entry.message, "After");
  // The provider field was added before the swap and is applied again to the new delegate.
  EXPECT_EQ(log::FieldsToMap(entries[0].context),
            (log::Value::Map{{"provider", "env"}, {"name", "HOME"}}));
  EXPECT_EQ(entries[1].entry.logger_name, "sub");
  EXPECT_EQ(log::FieldsToMap(entries[1].context), (log::Value::Map{{"provider", "env"}, {"n", int64_t{1}}}));
  // Fields given to derived loggers must not leak into the root.
  EXPECT_TRUE(log::FieldsToMap(entries[2].context).empty());
}

TEST(SwappableCoreTest, ConcurrentSwapsAndWrites) {
  auto a = log::NewObserver(log::Level::kDebug);
  auto b = log::NewObserver(log::Level::kDebug);
  auto swappable = std::make_shared<SwappableCore>(a.first);
  // The field matters: a core without fields skips the cache and its mutex, which this test is
  // meant to load.
  log::Logger derived = log::Logger(swappable).With(log::String("k", "v"));
  constexpr int kWriters = 4, kEntries = 500;
  {
    // The threads join at the end of this block, so the counts below are read after the last
    // write.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < kEntries; ++i) derived.Info("Entry");
      });
    }
    for (int i = 0; i < 200; ++i) swappable->SetCore(i % 2 ? a.first : b.first);
  }
  // Which observer gets an entry depends on timing, but none may be lost or doubled: 4 * 500 =
  // 2000 in total.
  EXPECT_EQ(a.second->Len() + b.second->Len(), static_cast<size_t>(kWriters * kEntries));
}

}  // namespace
}  // namespace kes::logcore
