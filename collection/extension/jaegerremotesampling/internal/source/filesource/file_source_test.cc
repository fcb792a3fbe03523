/*
 * Checks the strategies store from the outside: each test writes a document to a temporary
 * directory or serves it over HTTP, opens a store on it, and compares answers rendered as short
 * text together with the log entries observed. Reload tests drive the reload thread with a fake
 * clock in a fixed order: wait until its ticker exists, change the document, advance the clock,
 * then poll until the effect shows. Polling is needed because the reload runs on its own thread
 * after the advance. The last test reads answers from several threads while documents are being
 * replaced.
 */
#include "collection/extension/jaegerremotesampling/internal/source/filesource/file_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/text.h"
#include "core/config/confighttp/testutil_test.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::jaegerremotesampling::filesource {
namespace {

namespace pb = jaeger::api_v2;

// An answer as short text: "probabilistic 0.5", "ratelimiting 5", then, with per-operation
// sampling, " ops <default probability>: op=rate,...".
std::string Render(const pb::SamplingStrategyResponse& r) {
  std::string out = r.strategytype() == pb::RATE_LIMITING
                        ? "ratelimiting " + std::to_string(r.ratelimitingsampling().maxtracespersecond())
                        : "probabilistic " + text::FormatFloatG(r.probabilisticsampling().samplingrate());
  // Presence is tested, not the list size, so per-operation sampling without entries still shows
  // as " ops 0.5:" and differs from an answer that has none.
  if (r.has_operationsampling()) {
    out += " ops " + text::FormatFloatG(r.operationsampling().defaultsamplingprobability()) + ":";
    for (int i = 0; i < r.operationsampling().peroperationstrategies_size(); ++i) {
      const auto& op = r.operationsampling().peroperationstrategies(i);
      // Entries keep the order of the list, so expected texts such as "b=0.9,a=0.1" also pin that
      // a service's own operations come before the inherited ones.
      out += (i ? "," : " ") + op.operation() + "=" + text::FormatFloatG(op.probabilisticsampling().samplingrate());
    }
  }
  return out;
}

// Owns a fresh directory and deletes it with its contents. Declare it before a reloading store, so
// that the store, destroyed first, has stopped reading by the time the files go.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/kes_filesource_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = dir_ + "/" + name;
    // Written whole under another name, then renamed, so a reader never sees half a file.
    std::ofstream(path + ".tmp", std::ios::binary) << content;
    // The stream above is a temporary, closed at the end of its statement, so the content is
    // complete before the rename. Renaming within one directory replaces an existing file in a
    // single step.
    std::filesystem::rename(path + ".tmp", path);
    return path;
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// The outcome of opening a store: fs is set on success and err on failure. Answer dereferences fs,
// so tests assert on err first.
struct Store {
  std::unique_ptr<FileSource> fs;
  std::shared_ptr<log::ObservedLogs> logs;
  Error err;

  std::string Answer(std::string_view service) const {
    auto r = fs->GetSamplingStrategy(Context(), service);
    // Reader threads call this too, so a failure is recorded without ending the test, and the
    // empty string returned matches no expected answer.
    EXPECT_OK(r);
    return r.ok() ? Render(**r) : std::string();
  }
  size_t Logged(std::string_view msg) const { return logs->FilterMessage(msg).size(); }
};

Store Open(Options o, std::shared_ptr<const Clock> clock = SystemClock()) {
  // Observes from debug level up, because the entry for a service without its own strategy is
  // logged at debug.
  auto [core, observed] = log::NewObserver(log::Level::kDebug);
  Store s;
  s.logs = observed;
  auto fs = NewFileSource(o, log::Logger(core), std::move(clock));
  if (fs.ok()) {
    s.fs = std::move(fs).value();
  } else {
    // The error is kept instead of asserted, so that tests of failing loads can compare its
    // message.
    s.err = fs.error();
  }
  return s;
}

Store OpenDocument(const TempDir& dir, const std::string& doc, bool include = false) {
  // The empty interval is zero, so these stores load once and start no reload thread.
  return Open(Options{dir.Write("strategies.json", doc), {}, include});
}

// Has one service for each way of meeting the default's operations a and b: "own-b" has its own
// list that overlaps on b, "limited" is rate limiting without a list, and "plain" is probabilistic
// without a list.
constexpr char kDefaultOps[] = R"({
  "default_strategy": {"type": "probabilistic", "param": 0.3,
    "operation_strategies": [{"operation": "a", "type": "probabilistic", "param": 0.1},
                             {"operation": "b", "type": "probabilistic", "param": 0.2}]},
  "service_strategies": [
    {"service": "own-b", "type": "probabilistic", "param": 0.6,
     "operation_strategies": [{"operation": "b", "type": "probabilistic", "param": 0.9}]},
    {"service": "limited", "type": "ratelimiting", "param": 7},
    {"service": "plain", "type": "probabilistic", "param": 0.4}
  ]})";

// Documents and the answers they give, per service ("*" a service without its own entry), with
// the warnings they log.
TEST(FileSource, Answers) {
  struct Case {
    std::string name;
    std::string doc;
    bool include;
    std::vector<std::pair<std::string, std::string>> answers;
    size_t parse_warnings = 0;  // "Failed to parse sampling strategy"
  };
  // The two kDefaultOps cases differ in "limited" only. The excluding form gives it no operations.
  // The including form copies the default's list and keeps the probability 0.3, since a
  // rate-limiting service has no rate of its own to put there. In "service with operations", op2
  // is rate limiting and is left out, and 0.5 is the service's own rate.
  const std::vector<Case> cases = {
      {"only a rate-limiting default", R"({"default_strategy": {"type": "ratelimiting", "param": 5}})", false,
       {{"*", "ratelimiting 5"}, {"any", "ratelimiting 5"}}},
      {"service with operations",
       R"({"service_strategies": [{"service": "s", "type": "probabilistic", "param": 0.5, "operation_strategies": [
           {"operation": "op1", "type": "probabilistic", "param": 0.2},
           {"operation": "op2", "type": "ratelimiting", "param": 3}]}]})",
       false, {{"s", "probabilistic 0.5 ops 0.5: op1=0.2"}, {"*", "probabilistic 0.001"}}},
      {"default operations, excluding form", kDefaultOps, false,
       {{"own-b", "probabilistic 0.6 ops 0.6: b=0.9,a=0.1"},
        {"limited", "ratelimiting 7"},
        {"plain", "probabilistic 0.4 ops 0.4: a=0.1,b=0.2"},
        {"*", "probabilistic 0.3 ops 0.3: a=0.1,b=0.2"}}},
      {"default operations, including form", kDefaultOps, true,
       {{"own-b", "probabilistic 0.6 ops 0.6: b=0.9,a=0.1"},
        {"limited", "ratelimiting 7 ops 0.3: a=0.1,b=0.2"},
        {"plain", "probabilistic 0.4 ops 0.4: a=0.1,b=0.2"}}},
      {"a capitalised type is not recognised", R"({"default_strategy": {"type": "Probabilistic", "param": 0.5}})",
       false, {{"*", "probabilistic 0.001"}}, 1},
      {"a missing type is not recognised", R"({"service_strategies": [{"service": "s", "param": 0.5}]})", false,
       {{"s", "probabilistic 0.001"}}, 1},
      {"keys in any letter case, unknown keys ignored",
       R"({"Default_Strategy": {"TYPE": "probabilistic", "Param": 0.25, "extra": [1, 2]}, "version": 3})", false,
       {{"*", "probabilistic 0.25"}}},
      {"a later entry of a service replaces an earlier one",
       R"({"service_strategies": [{"service": "s", "type": "probabilistic", "param": 0.1}, null,
           {"service": "s", "type": "ratelimiting", "param": 2}]})",
       false, {{"s", "ratelimiting 2"}}},
      {"traces per second truncate and saturate",
       R"({"service_strategies": [{"service": "up", "type": "ratelimiting", "param": 1e12},
           {"service": "down", "type": "ratelimiting", "param": -1e12},
           {"service": "frac", "type": "ratelimiting", "param": 5.9}]})",
       false, {{"up", "ratelimiting 2147483647"}, {"down", "ratelimiting -2147483648"}, {"frac", "ratelimiting 5"}}},
      {"empty object", "{}", false, {{"*", "probabilistic 0.001"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and store for each case, so the log counts below start from zero.
    TempDir dir;
    Store s = OpenDocument(dir, c.doc, c.include);
    ASSERT_OK(s.err);
    // "*" is asked as "unknown", a name that none of the documents lists.
    for (const auto& [service, want] : c.answers) EXPECT_EQ(s.Answer(service == "*" ? "unknown" : service), want) << service;
    EXPECT_EQ(s.Logged("Failed to parse sampling strategy"), c.parse_warnings);
    // Compares two truth values: the debug entry must appear exactly when the case asks for "*". A
    // new case that asks for an unlisted service by another name needs a "*" answer as well, or
    // this check fails.
    EXPECT_EQ(s.Logged("sampling strategy not found, using default") > 0,
              std::any_of(c.answers.begin(), c.answers.end(), [](const auto& a) { return a.first == "*"; }));
  }
}

TEST(FileSource, Warnings) {
  TempDir dir;
  Store s = OpenDocument(dir,
                         R"({"service_strategies": [{"service": "s", "type": "probabilistic", "param": 0.5,
                             "operation_strategies": [{"operation": "op2", "type": "ratelimiting", "param": 3}]}]})");
  ASSERT_OK(s.err);
  // The probability in the message is the service's own 0.5, printed with six decimals, and the
  // quoted name is the operation's.
  auto skipped = s.logs->FilterMessage(
      "Operation strategies only supports probabilistic sampling at the moment,'op2' defaulting to probabilistic "
      "sampling with probability 0.500000");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].entry.level, log::Level::kWarn);
  auto warned = s.logs->FilterLevelExact(log::Level::kWarn);
  // Searches all warnings, since the skipped operation has logged one too. Only the start of the
  // message is compared.
  EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [](const log::LoggedEntry& e) {
    return e.entry.message.rfind(
               "Default operations level strategies will not be included for Ratelimiting service "
               "strategies.This behavior will be changed in future releases. Cf. ",
               0) == 0;
  }));
  // The including form leaves nothing out, so it gives no notice, and "{}" has no strategy whose
  // type could fail to parse.
  Store with = OpenDocument(dir, "{}", true);
  EXPECT_TRUE(with.logs->FilterLevelExact(log::Level::kWarn).empty());
}

TEST(FileSource, FirstLoadFailures) {
  TempDir dir;
  Store none = Open(Options{});
  ASSERT_OK(none.err);
  EXPECT_EQ(none.Answer("x"), "probabilistic 0.001");
  EXPECT_EQ(none.Logged("No sampling strategies source provided, using defaults"), 1u);

  // The odd path shows that the outer message repeats the path as configured, while the cause
  // names it in its cleaned form.
  Store missing = Open(Options{dir.path() + "//./nosuch.json"});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.Message(), "failed to read strategies file " + dir.path() + "//./nosuch.json: open " +
                                       dir.path() + "/nosuch.json: No such file or directory");

  // Empty text is not valid JSON and fails, unlike the text "null" further down, which counts as
  // no document.
  Store empty = OpenDocument(dir, "");
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err.Message().rfind("failed to unmarshal strategies: ", 0), 0u) << empty.err.Message();

  // A number inside a string is not converted, so the whole document is refused and not just this
  // strategy.
  Store wrong_type = OpenDocument(dir, R"({"default_strategy": {"type": "probabilistic", "param": "0.5"}})");
  ASSERT_TRUE(wrong_type.err);
  EXPECT_EQ(wrong_type.err.Message(),
            "failed to unmarshal strategies: json: cannot unmarshal string into field param of type float64");

  Store not_object = OpenDocument(dir, "[1]");
  ASSERT_TRUE(not_object.err);

  // Documents are read up to 16 MiB.
  Store huge = OpenDocument(dir, "{}" + std::string(kMaxDocumentBytes, ' '));
  // The text is 2 + 16777216 = 16777218 bytes, two over the limit. Trailing spaces are valid JSON,
  // so only the size can make this load fail.
  ASSERT_TRUE(huge.err);
  EXPECT_NE(huge.err.Message().find("file larger than 16777216 bytes"), std::string::npos) << huge.err.Message();

  // "null" is no document: the defaults, and no reload thread.
  auto clock = std::make_shared<FakeClock>();
  Store null_doc = Open(Options{dir.Write("null.json", "null"), std::chrono::seconds(1)}, clock);
  ASSERT_OK(null_doc.err);
  EXPECT_EQ(null_doc.Answer("x"), "probabilistic 0.001");
  EXPECT_EQ(null_doc.Logged("No sampling strategies found or URL is unavailable, using defaults"), 1u);
  EXPECT_EQ(clock->TickerCount(), 0);
}

// Waits until pred holds (the reload thread works after the fake clock's tick).
template <class Pred>
bool Eventually(Pred pred) {
  // At most 2000 waits of 5 ms, about 10 seconds, then one last check. The sleep uses real time
  // because the reload thread is a real thread, even though its ticks come from the fake clock.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A reloading store over a file: the first tick rebuilds in the first load's form; failures and
// unchanged texts keep the strategies.
TEST(FileSource, ReloadsFromAFile) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  const std::string path = dir.Write("s.json", kDefaultOps);
  Store s = Open(Options{path, std::chrono::seconds(10)}, clock);
  ASSERT_OK(s.err);
  // The thread creates its ticker some time after Open returns. Advancing the clock before that
  // could leave the tick unseen and the waits below would run out.
  ASSERT_TRUE(Eventually([&] { return clock->TickerCount() == 1; }));
  EXPECT_EQ(s.Answer("limited"), "ratelimiting 7");

  // First tick: the same text is built again, in the excluding form the first load chose.
  clock->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(Eventually([&] { return s.Logged("Updated sampling strategies:" + std::string(kDefaultOps)) == 1; }));
  // In the including form this answer would be "ratelimiting 7 ops 0.3: a=0.1,b=0.2", so the short
  // answer shows that the reload kept the first load's form.
  EXPECT_EQ(s.Answer("limited"), "ratelimiting 7");

  // A changed document is published.
  const std::string next = R"({"default_strategy": {"type": "ratelimiting", "param": 9}})";
  dir.Write("s.json", next);
  clock->Advance(std::chrono::seconds(10));
  // The new document does not list "limited", so getting the default's 9 shows that the old
  // service entries went away with the old document.
  ASSERT_TRUE(Eventually([&] { return s.Answer("limited") == "ratelimiting 9"; }));

  // A document that does not decode, and a missing file, leave it in force.
  dir.Write("s.json", "{");
  clock->Advance(std::chrono::seconds(10));
  // Answers do not change on a failed reload, so the log entry is the sign that this tick was
  // handled. Waiting for it also keeps the next file change from overtaking this one.
  ASSERT_TRUE(Eventually([&] { return s.Logged("failed to update sampling strategies") == 1; }));
  auto failed = s.logs->FilterMessage("failed to update sampling strategies");
  // The first context field holds the cause. Its prefix says "sampling strategies", where a
  // failing first load says "failed to unmarshal strategies: ".
  EXPECT_EQ(std::get<std::string>(failed[0].ContextMap().at(0).second.storage()).rfind(
                "failed to unmarshal sampling strategies: ", 0),
            0u);
  std::filesystem::remove(path);
  clock->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(Eventually([&] { return s.Logged("failed to re-load sampling strategies") == 1; }));
  EXPECT_EQ(s.Answer("limited"), "ratelimiting 9");

  // A file saying "null" is an empty document: the defaults.
  dir.Write("s.json", "null");
  clock->Advance(std::chrono::seconds(10));
  // At the first load "null" would have meant no reload thread. Here the thread is already
  // running, and the defaults replace the rate of 9.
  ASSERT_TRUE(Eventually([&] { return s.Answer("limited") == "probabilistic 0.001"; }));
  EXPECT_OK(s.fs->Close());
  // Closing a second time must succeed as well, with the thread already joined.
  EXPECT_OK(s.fs->Close());
  // Close waits for the thread, so its ticker is gone by now and no polling is needed.
  EXPECT_EQ(clock->TickerCount(), 0);
}

// A sampling server over HTTP: 200, 404 and 503 at the first load, and a 503 during reloads that
// keeps the strategies.
TEST(FileSource, DownloadsFromAURL) {
  // Guards the variables below, which the handler uses on the server's threads while the test
  // changes them.
  std::mutex mu;
  int status = 200;
  std::string body = R"({"default_strategy": {"type": "ratelimiting", "param": 5}})";
  int requests = 0;
  // Declared after the variables that its handler captures by reference, so the server is
  // destroyed before them.
  auto server = confighttp::testutil::Served::Start(
      confighttp::NewDefaultServerConfig(),
      confighttp::NewHandlerFunc([&](confighttp::ResponseWriter& w, confighttp::Request& r) {
        std::lock_guard lock(mu);
        ++requests;
        EXPECT_EQ(r.method, "GET");
        w.WriteHeader(status);
        (void)w.Write(body);
      }));
  ASSERT_TRUE(server);
  // Changes status and body under one lock, so that a request never gets the status of one step
  // with the body of another.
  auto set = [&](int st, std::string b) {
    std::lock_guard lock(mu);
    status = st;
    body = std::move(b);
  };
  const std::string url = server->URL("/strategies.json");

  set(404, "no such document");
  Store not_found = Open(Options{url});
  ASSERT_TRUE(not_found.err);
  // The response body becomes part of the error, after the status line.
  EXPECT_EQ(not_found.err.Message(), "receiving 404 Not Found while downloading strategies file: no such document");

  // Answers are read up to 16 MiB.
  set(200, "{}" + std::string(kMaxDocumentBytes, ' '));
  Store huge = Open(Options{url});
  ASSERT_TRUE(huge.err);
  // An oversized answer counts as a failed download, not as a failed decode, although the text
  // itself would be valid JSON.
  EXPECT_EQ(huge.err.Message().rfind("failed to download sampling strategies: ", 0), 0u) << huge.err.Message();
  EXPECT_NE(huge.err.Message().find("response body larger than 16777216 bytes"), std::string::npos);

  auto clock = std::make_shared<FakeClock>();
  set(503, "");
  Store unavailable = Open(Options{url, std::chrono::seconds(1)}, clock);
  ASSERT_OK(unavailable.err);
  EXPECT_EQ(unavailable.Answer("x"), "probabilistic 0.001");
  // An interval is set, yet no ticker exists, because a 503 at the first load starts no reloading.
  // The store opened next shares this clock, so the single ticker awaited there is its own.
  EXPECT_EQ(clock->TickerCount(), 0);

  set(200, R"({"default_strategy": {"type": "ratelimiting", "param": 5}})");
  Store s = Open(Options{url, std::chrono::seconds(1)}, clock);
  ASSERT_OK(s.err);
  EXPECT_EQ(s.Answer("x"), "ratelimiting 5");
  EXPECT_EQ(s.Logged("Downloading sampling strategies"), 1u);
  ASSERT_TRUE(Eventually([&] { return clock->TickerCount() == 1; }));

  set(503, "");
  clock->Advance(std::chrono::seconds(1));
  // Waits for the log entry because the answer stays the same. Only after it does the check of
  // "ratelimiting 5" say something about the 503.
  ASSERT_TRUE(Eventually([&] { return s.Logged("Sampling strategies are unavailable, keeping the current ones") == 1; }));
  EXPECT_EQ(s.Answer("x"), "ratelimiting 5");

  set(200, R"({"default_strategy": {"type": "probabilistic", "param": 0.7}})");
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return s.Answer("x") == "probabilistic 0.7"; }));
  EXPECT_OK(s.fs->Close());
}

// Answers are read from many threads while the reload thread replaces the strategies.
TEST(FileSource, ConcurrentReadsDuringReloads) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  const std::string a = R"({"default_strategy": {"type": "ratelimiting", "param": 1}})";
  const std::string b = R"({"default_strategy": {"type": "ratelimiting", "param": 2}})";
  // The store starts with document a, so the loop below begins with b to make its first round a
  // real change.
  Store s = Open(Options{dir.Write("s.json", a), std::chrono::seconds(1)}, clock);
  ASSERT_OK(s.err);
  ASSERT_TRUE(Eventually([&] { return clock->TickerCount() == 1; }));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string got = s.Answer("x");
        // Each answer must come whole from one of the two documents. Anything else counts as bad,
        // including the empty string of a failed call.
        if (got != "ratelimiting 1" && got != "ratelimiting 2") ++bad;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Even rounds write b (2) and odd rounds a (1), so the text differs from the one in force
    // every time. Waiting for the new answer before the next write makes each of the 20 documents
    // get published.
    dir.Write("s.json", i % 2 ? a : b);
    clock->Advance(std::chrono::seconds(1));
    const std::string want = i % 2 ? "ratelimiting 1" : "ratelimiting 2";
    ASSERT_TRUE(Eventually([&] { return s.Answer("x") == want; }));
  }
  stop = true;
  // The readers use s and the counters by reference, so they are joined before the result is read
  // and before those go out of scope.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kes::jaegerremotesampling::filesource
