/*
 * Exercises the credential resolver against real files in a temporary directory, with an observing
 * logger and a recorded list of callback values as evidence. The file tests mostly follow one
 * pattern: write the file, Start the resolver, change the file, then poll until Value, the log or
 * the callback list shows the effect. Polling is needed because reloads happen on the watch
 * thread; checks that nothing happens use fixed sleeps instead. The fixture's mutex guards the
 * callback list, which that thread appends to.
 */
#include "collection/extension/internal/credentialsfile/credentialsfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::credentialsfile {
namespace {

using namespace std::chrono_literals;

// Returns a marker text instead of failing, so a missing or non-string field shows up in the
// caller's EXPECT_EQ output.
std::string Field(const log::LoggedEntry& e, const std::string& key) {
  for (const auto& [k, v] : e.ContextMap()) {
    if (k == key) {
      if (const auto* s = v.Get<std::string>()) return *s;
      return "<not text>";
    }
  }
  return "<absent>";
}

// Waits until pred holds (up to 5 s).
template <class P>
bool Eventually(P pred) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

class CredentialsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kes-credentialsfile-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto [core, logs] = log::NewObserver(log::Level::kDebug);
    logger_ = log::Logger(core);
    logs_ = logs;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& f = "token") const { return dir_ + "/" + f; }
  void Write(const std::string& data, const std::string& f = "token") const {
    std::ofstream(Path(f), std::ios::trunc) << data;
  }
  // The callback captures the fixture. The resolver lives in the test body, so its watch thread is
  // joined before the fixture goes.
  std::shared_ptr<ValueResolver> File(const std::string& inline_value = "") {
    auto r = NewValueResolver(inline_value, Path(), logger_, {WithOnChange([this](const std::string& v) {
                                std::lock_guard<std::mutex> lock(mu_);
                                changes_.push_back(v);
                              })});
    EXPECT_OK(r);
    return r.ok() ? *r : nullptr;
  }
  std::vector<std::string> Changes() {
    std::lock_guard<std::mutex> lock(mu_);
    return changes_;
  }

  std::string dir_;
  log::Logger logger_;
  std::shared_ptr<log::ObservedLogs> logs_;
  std::mutex mu_;
  std::vector<std::string> changes_;
};

TEST_F(CredentialsFileTest, NewValueResolver) {
  auto none = NewValueResolver("", "", logger_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no value or file path provided");

  // Counts callbacks to show that the inline form makes none, even across Start and Shutdown.
  int calls = 0;
  auto inline_value = NewValueResolver("secret", "", logger_, {WithOnChange([&](const std::string&) { ++calls; })});
  ASSERT_OK(inline_value);
  EXPECT_EQ((*inline_value)->Value(), "secret");
  EXPECT_OK((*inline_value)->Start(Context::Background()));
  EXPECT_OK((*inline_value)->Shutdown());
  EXPECT_EQ(calls, 0);

  // With both, the file wins; before Start its value is empty.
  Write("from-file");
  auto both = File("inline");
  EXPECT_EQ(both->Value(), "");
  ASSERT_OK(both->Start(Context::Background()));
  EXPECT_EQ(both->Value(), "from-file");
  EXPECT_OK(both->Shutdown());
}

TEST_F(CredentialsFileTest, StartReadsTrimmedContent) {
  // value is what Value must return after Start; a non-empty err means Start must fail with that
  // text, and then the value stays empty.
  struct Case {
    std::string name, content, value, err;
  } cases[] = {
      {"word with spaces and line end", "   word\n", "word", ""},
      {"inner space kept", "\t two words \r\n", "two words", ""},
      {"unicode white space", "\xC2\xA0token\xE3\x80\x80", "token", ""},
      {"blank", "  \n \n", "",
       "failed to read credentials file \"" + Path() + "\": credentials file \"" + Path() + "\" is empty"},
  };
  for (const auto& c : cases) {
    Write(c.content);
    auto r = File();
    Error err = r->Start(Context::Background());
    if (c.err.empty()) {
      EXPECT_OK(err) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), c.err) << c.name;
    }
    EXPECT_EQ(r->Value(), c.value) << c.name;
    EXPECT_OK(r->Shutdown());
  }
  std::remove(Path().c_str());
  auto missing = File();
  Error err = missing->Start(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to read credentials file \"" + Path() + "\": open " + Path() + ": No such file or directory");
  // One byte over the limit: 1048577 bytes of text with nothing to trim.
  Write(std::string(kMaxFileSize + 1, 'x'));
  err = File()->Start(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to read credentials file \"" + Path() + "\": credentials file \"" + Path() +
                               "\" is larger than 1048576 bytes");
}

TEST_F(CredentialsFileTest, RewriteInPlace) {
  Write("first\n");
  auto r = File();
  ASSERT_OK(r->Start(Context::Background()));
  // No polling here: the first read and its callback run inside Start, before it returns.
  EXPECT_EQ(Changes(), std::vector<std::string>{"first"});
  Write("second\n");
  ASSERT_TRUE(Eventually([&] { return r->Value() == "second"; }));
  // An empty rewrite keeps the old value and warns.
  Write("");
  ASSERT_TRUE(Eventually(
      [&] { return !logs_->FilterMessage("failed to reload credentials file, keeping last value").empty(); }));
  EXPECT_EQ(r->Value(), "second");
  auto warn = logs_->FilterMessage("failed to reload credentials file, keeping last value").front();
  EXPECT_EQ(warn.entry.level, log::Level::kWarn);
  EXPECT_EQ(Field(warn, "file"), Path());
  EXPECT_EQ(Field(warn, "error"), "credentials file \"" + Path() + "\" is empty");
  // onChange saw every good read, trimmed, once each.
  auto changes = Changes();
  // One rewrite can raise several write events, and a successful reload calls back even when the
  // value is unchanged, so "second" may appear more than once.
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes.front(), "first");
  for (size_t i = 1; i < changes.size(); ++i) EXPECT_EQ(changes[i], "second");
  EXPECT_OK(r->Shutdown());
  // After shutdown the value stays and no longer changes.
  Write("third");
  // Leaves time for a watch thread that was still running to pick up the write.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r->Value(), "second");
}

TEST_F(CredentialsFileTest, FileReplacedByRename) {
  Write("old");
  auto r = File();
  ASSERT_OK(r->Start(Context::Background()));
  Write("new", "token.tmp");
  // The rename swaps a different file in under the same path in one step, so the path never goes
  // missing and re-adding the watch must succeed, as the empty log check below confirms.
  std::filesystem::rename(Path("token.tmp"), Path());
  ASSERT_TRUE(Eventually([&] { return r->Value() == "new"; }));
  // The new file is watched in its turn.
  Write("newer");
  ASSERT_TRUE(Eventually([&] { return r->Value() == "newer"; }));
  EXPECT_TRUE(logs_->FilterMessage("failed to re-add watcher").empty());
  EXPECT_OK(r->Shutdown());
}

// A removed file keeps the last value; the watch cannot be put back at once (logged once), and the
// file is read and watched again as soon as it is made anew.
TEST_F(CredentialsFileTest, RemovedFileIsFollowedWhenMadeAnew) {
  Write("kept");
  auto r = File();
  ASSERT_OK(r->Start(Context::Background()));
  std::remove(Path().c_str());
  // The logged error shows that the watch thread has seen the removal, so the file made below is a
  // new one to it.
  ASSERT_TRUE(Eventually([&] { return !logs_->FilterMessage("failed to re-add watcher").empty(); }));
  auto e = logs_->FilterMessage("failed to re-add watcher").front();
  EXPECT_EQ(e.entry.level, log::Level::kError);
  EXPECT_EQ(Field(e, "error"), "No such file or directory");
  // Longer than two of the watcher's 200 ms waits, so retries have failed meanwhile; the count of
  // 1 at the end shows that they are not logged.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(r->Value(), "kept");
  Write("late");
  ASSERT_TRUE(Eventually([&] { return r->Value() == "late"; }));
  // A second change shows that the watch itself was restored, not just that one read was made.
  Write("later");
  ASSERT_TRUE(Eventually([&] { return r->Value() == "later"; }));
  EXPECT_EQ(logs_->FilterMessage("failed to re-add watcher").size(), 1u);
  EXPECT_TRUE(logs_->FilterMessage("failed to remove watcher").empty());
  EXPECT_OK(r->Shutdown());
}

TEST_F(CredentialsFileTest, Lifecycle) {
  Write("v");
  auto r = File();
  // Shutdown without Start, or twice, does nothing.
  EXPECT_OK(r->Shutdown());
  ASSERT_OK(r->Start(Context::Background()));
  Error again = r->Start(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "file watcher already started");
  EXPECT_OK(r->Shutdown());
  EXPECT_OK(r->Shutdown());
  // Started again after Shutdown.
  ASSERT_OK(r->Start(Context::Background()));
  EXPECT_OK(r->Shutdown());

  // Cancelling the start context ends the watching; the value stays; Start is refused until
  // Shutdown.
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_OK(r->Start(ctx));
  cancel();
  // Twice the watcher's 200 ms wait, so the loop has noticed the cancelled context before the file
  // changes.
  std::this_thread::sleep_for(400ms);
  Write("changed");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r->Value(), "v");
  // The loop has ended but its thread is not joined yet, which is what makes Start refuse.
  EXPECT_TRUE(r->Start(Context::Background()));
  EXPECT_OK(r->Shutdown());
  ASSERT_OK(r->Start(Context::Background()));
  EXPECT_EQ(r->Value(), "changed");
  EXPECT_OK(r->Shutdown());
}

TEST_F(CredentialsFileTest, AttributeChangeRereads) {
  Write("v1");
  auto r = File();
  ASSERT_OK(r->Start(Context::Background()));
  // The content stays the same, so the callback count is the visible sign of a reread.
  size_t before = Changes().size();
  chmod(Path().c_str(), 0600);
  ASSERT_TRUE(Eventually([&] { return Changes().size() > before; }));
  EXPECT_EQ(Changes().back(), "v1");
  EXPECT_OK(r->Shutdown());
}

TEST(TrimSpaceTest, Cases) {
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r"), "");
  // E2 80 A8 is U+2028 and C2 85 is U+0085; the space between a and b stays.
  EXPECT_EQ(TrimSpace("\xE2\x80\xA8 a b \xC2\x85"), "a b");
  EXPECT_EQ(TrimSpace("\xC3\xA9"), "\xC3\xA9");  // a letter, not white space
}

}  // namespace
}  // namespace kes::credentialsfile
