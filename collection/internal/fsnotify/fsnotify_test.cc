/*
 * Exercises a Watcher against real files in a temporary directory made afresh for each test. A
 * test adds its watch before changing files, then Collect merges the operations reported for each
 * path. Merging is needed because one change may yield several events, spread over more than one
 * Read.
 */
#include "collection/internal/fsnotify/fsnotify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tools/testmain/status_matchers.h"

namespace kes::fsnotify {
namespace {

using namespace std::chrono_literals;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kes-fsnotify-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array.
    dir_ = mkdtemp(tmpl);
    auto w = Watcher::New();
    ASSERT_OK(w);
    w_ = std::move(*w);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& f) const { return dir_ + "/" + f; }
  void Write(const std::string& f, const std::string& data, bool append = false) const {
    // The temporary stream closes at the end of the statement, so the data is written out before
    // Write returns.
    std::ofstream(Path(f), append ? std::ios::app : std::ios::trunc) << data;
  }
  // The union of operations seen per path until every expected path has shown up (or 2 s passed).
  std::map<std::string, uint32_t> Collect(size_t paths) {
    std::map<std::string, uint32_t> seen;
    auto until = std::chrono::steady_clock::now() + 2s;
    while (seen.size() < paths && std::chrono::steady_clock::now() < until) {
      auto b = w_->Read(100ms);
      if (!b.ok()) break;
      for (const auto& e : b->events) seen[e.name] |= e.op;
    }
    // Whatever else the same changes caused.
    for (int i = 0; i < 3; ++i) {
      auto b = w_->Read(20ms);
      if (!b.ok()) break;
      for (const auto& e : b->events) seen[e.name] |= e.op;
    }
    return seen;
  }

  std::string dir_;
  std::unique_ptr<Watcher> w_;
};

TEST_F(WatcherTest, WatchedFile) {
  Write("f", "one");
  ASSERT_OK(w_->Add(Path("f")));
  Write("f", "two", /*append=*/true);
  auto seen = Collect(1);
  // Equality holds because an append only modifies the file, and the watch does not ask for open
  // or close events.
  EXPECT_EQ(seen[Path("f")], static_cast<uint32_t>(kWrite));

  chmod(Path("f").c_str(), 0600);
  seen = Collect(1);
  EXPECT_EQ(seen[Path("f")], static_cast<uint32_t>(kChmod));

  std::remove(Path("f").c_str());
  seen = Collect(1);
  // Only the bit is tested, since unlinking also changes the link count and so may add kChmod.
  EXPECT_TRUE(seen[Path("f")] & kRemove);
  // The kernel dropped the watch with the file.
  EXPECT_EQ(w_->Remove(Path("f")), ErrNonExistentWatch());
}

TEST_F(WatcherTest, WatchedDirectory) {
  Write("a", "x");
  ASSERT_OK(w_->Add(dir_));
  Write("b", "new");
  Write("a", "y", /*append=*/true);
  // A rename within the directory yields two events, kRename for a and kCreate for c; with b that
  // makes the three paths awaited.
  std::filesystem::rename(Path("a"), Path("c"));
  auto seen = Collect(3);
  EXPECT_TRUE(seen[Path("b")] & kCreate);
  EXPECT_TRUE(seen[Path("b")] & kWrite);
  EXPECT_TRUE(seen[Path("a")] & kWrite);
  EXPECT_TRUE(seen[Path("a")] & kRename);
  EXPECT_TRUE(seen[Path("c")] & kCreate);
  std::remove(Path("b").c_str());
  seen = Collect(1);
  EXPECT_TRUE(seen[Path("b")] & kRemove);
}

TEST_F(WatcherTest, AddRemoveWakeClose) {
  Error err = w_->Add(Path("missing"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "No such file or directory");
  EXPECT_EQ(w_->Remove(Path("missing")), ErrNonExistentWatch());
  Write("f", "x");
  ASSERT_OK(w_->Add(Path("f")));
  EXPECT_OK(w_->Remove(Path("f")));
  Write("f", "y", /*append=*/true);
  // Nothing is expected, so Collect waits out its full 2 s here.
  EXPECT_TRUE(Collect(1).empty());

  // Wake ends a long wait at once.
  std::jthread waker([this] {
    std::this_thread::sleep_for(50ms);
    w_->Wake();
  });
  // The order of Wake and Read does not matter: the eventfd keeps the signal, so an early Wake
  // still ends the 10 s wait well inside the 5 s limit.
  auto start = std::chrono::steady_clock::now();
  auto b = w_->Read(10s);
  ASSERT_OK(b);
  EXPECT_TRUE(b->events.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  waker.join();

  w_->Close();
  EXPECT_EQ(w_->Read(1ms).error(), ErrClosed());
  EXPECT_EQ(w_->Add(Path("f")), ErrClosed());
}

}  // namespace
}  // namespace kes::fsnotify
