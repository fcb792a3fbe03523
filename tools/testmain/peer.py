"""What a test script does when a peer it talks to (a program, a Python module) is missing: under
CI (CI=true) the test fails, elsewhere it is skipped (exit code 77); the same rule as the C++
tests' KES_REQUIRE_PEER (tools/testmain/peer.h). Skips are listed in KES_TEST_SKIP_LOG when set."""
import os
import shutil

SKIP = 77
FAIL = 1


class MissingPeer(Exception):
    """A peer the test cannot run without is not there."""


def in_ci():
    return os.environ.get("CI", "").lower() in ("true", "1")


def require_program(name):
    """The full path of the program; raises MissingPeer when it is not on PATH."""
    path = shutil.which(name)
    if not path:
        raise MissingPeer(name + " is not installed")
    return path


def record_skip(test, reason):
    path = os.environ.get("KES_TEST_SKIP_LOG")
    if path:
        with open(path, "a") as f:
            f.write("%s: %s\n" % (test, reason.replace("\n", " ")))


def missing_peer_exit(test, peer_error, log=print):
    """Reports the missing peer and returns the exit code: FAIL under CI, SKIP elsewhere."""
    if in_ci():
        log("FAILED: missing peer (a failure under CI=true): %s" % peer_error)
        return FAIL
    log("SKIPPED: missing peer: %s" % peer_error)
    record_skip(test, "missing peer: %s" % peer_error)
    return SKIP
