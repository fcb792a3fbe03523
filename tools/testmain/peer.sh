# Sourced by test scripts: what a test does when a peer it talks to is missing. Under CI (CI=true)
# the test fails (exit 1), elsewhere it is skipped (exit 77); the same rule as the C++ tests'
# KES_REQUIRE_PEER (tools/testmain/peer.h). Skips are listed in KES_TEST_SKIP_LOG when set.
#   kes_require_peer <program> [<test name>]    returns when the program is on PATH
#   kes_missing_peer <test name> <what is missing>

kes_in_ci() {
  case "${CI:-}" in
    [Tt][Rr][Uu][Ee] | 1) return 0 ;;
    *) return 1 ;;
  esac
}

kes_missing_peer() {
  local test=$1
  shift
  if kes_in_ci; then
    echo "FAILED: missing peer (a failure under CI=true): $*"
    exit 1
  fi
  echo "SKIPPED: missing peer: $*"
  if [ -n "${KES_TEST_SKIP_LOG:-}" ]; then
    echo "$test: missing peer: $*" >>"$KES_TEST_SKIP_LOG"
  fi
  exit 77
}

kes_require_peer() {
  command -v "$1" >/dev/null 2>&1 || kes_missing_peer "${2:-$(basename "$0")}" "$1 is not installed"
}
