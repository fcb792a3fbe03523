// What a test does when a peer it talks to (a program such as promtool or chromium, a Python
// module such as grpcio) is missing, decided in one place: under CI (CI=true) the test fails, so
// that a broken machine never passes silently; elsewhere it is skipped, with the reason in the
// output. Skips for a machine too slow for what a test measures are marked as such.
//
//   KES_REQUIRE_PEER("promtool");                           // a program on PATH
//   KES_REQUIRE_PEER_IF(python_ok_, "python3-grpcio is not installed");
//   KES_REQUIRE_PEER_CHECK(PythonPeer());                   // a PeerCheck made elsewhere
//   KES_SKIP_ON_TIMING("the pushes spanned more than one sampling interval");
//
// The macros return from the calling function (a test body, SetUp, or a void helper whose caller
// then checks IsSkipped()/HasFatalFailure()). Every skipped test is also listed in the file named
// by KES_TEST_SKIP_LOG when that is set (tools/run-tests.sh prints it at the end).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kes::testing {

// True when the tests run under CI: the environment variable CI is "true" (any case) or "1".
bool InCI();

// The full path of the executable `name` (searched on PATH unless it holds a '/'); empty when
// there is none.
std::string FindProgram(std::string_view name);

// Whether a peer is there, and if not, what is missing.
struct PeerCheck {
  bool available = false;
  std::string missing;  // e.g. "promtool is not installed"
  std::string Message() const;
};

// A program on PATH.
PeerCheck CheckProgram(std::string_view name);
// Any other peer: available, or missing for the reason given.
PeerCheck CheckPeer(bool available, std::string_view missing);

// Appends "<suite>.<test>: <reason>" to the KES_TEST_SKIP_LOG file, when set. The test main calls
// it for every skipped test; scripts write the same file themselves.
void RecordSkip(std::string_view test, std::string_view reason);

// Installs the listener that records skipped tests (called once by the test main).
void InstallSkipRecorder();

}  // namespace kes::testing

#define KES_REQUIRE_PEER_CHECK(check)                                           \
  if (const ::kes::testing::PeerCheck kes_peer_check_ = (check); kes_peer_check_.available) { \
  } else if (::kes::testing::InCI())                                              \
    FAIL() << kes_peer_check_.Message();                                          \
  else                                                                            \
    GTEST_SKIP() << kes_peer_check_.Message()

#define KES_REQUIRE_PEER(program) KES_REQUIRE_PEER_CHECK(::kes::testing::CheckProgram(program))
#define KES_REQUIRE_PEER_IF(available, missing) \
  KES_REQUIRE_PEER_CHECK(::kes::testing::CheckPeer((available), (missing)))

// A test that cannot judge its result on a machine that stalled: skipped (also under CI), marked
// "timing:" in the output and in the skip log.
#define KES_SKIP_ON_TIMING(why) GTEST_SKIP() << "timing: " << (why)
