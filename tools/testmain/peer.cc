#include "tools/testmain/peer.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kes::testing {

bool InCI() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string v(ci);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true" || v == "1";
}

std::string FindProgram(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return ::access(path.c_str(), X_OK) == 0 ? path : "";
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string path = dir + "/" + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

std::string PeerCheck::Message() const {
  return (InCI() ? "missing peer (a failure under CI=true): " : "missing peer: ") + missing;
}

PeerCheck CheckProgram(std::string_view name) {
  if (!FindProgram(name).empty()) return PeerCheck{true, ""};
  return PeerCheck{false, std::string(name) + " is not installed"};
}

PeerCheck CheckPeer(bool available, std::string_view missing) {
  return available ? PeerCheck{true, ""} : PeerCheck{false, std::string(missing)};
}

void RecordSkip(std::string_view test, std::string_view reason) {
  const char* path = std::getenv("KES_TEST_SKIP_LOG");
  if (path == nullptr || *path == '\0') return;
  // Several test processes append to one file: each line goes out in one write (append mode).
  std::string line = std::string(test) + ": ";
  for (char c : reason) line.push_back(c == '\n' ? ' ' : c);
  line.push_back('\n');
  if (FILE* f = std::fopen(path, "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

namespace {

class SkipRecorder : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const ::testing::TestResult* r = info.result();
    if (r == nullptr || !r->Skipped()) return;
    std::string reason;
    for (int i = 0; i < r->total_part_count(); ++i) {
      const ::testing::TestPartResult& p = r->GetTestPartResult(i);
      if (p.skipped()) {
        reason = p.message();
        break;
      }
    }
    RecordSkip(std::string(info.test_suite_name()) + "." + info.name(), reason.empty() ? "skipped" : reason);
  }
};

}  // namespace

void InstallSkipRecorder() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipRecorder());
}

}  // namespace kes::testing
