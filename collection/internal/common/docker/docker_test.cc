/*
 * Runs tables of image references through the parser and the canonical form, then checks the log
 * entry for a failed parse. Rows that should fail carry the exact message, because callers see
 * that wording. A single well-formed digest is shared by the tables, and shortened pieces of it
 * produce the digest errors.
 */
#include "collection/internal/common/docker/docker.h"

#include <gtest/gtest.h>

#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::docker {
namespace {

// Sixteen digits four times over: the 64 lower-case hex digits a sha256 digest needs.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ParseImageNameTest, Table) {
  // A non-empty err marks a row that must fail; its other columns are then not looked at.
  struct Case {
    std::string image;
    std::string repo, tag, digest, alg;
    std::string err;
  };
  // The digest rows stop at different stages. Four digits miss the grammar's minimum of 32 and
  // give the general format error. Forty pass the grammar but are not the 64 of sha256. The md5
  // row has enough digits and fails on its algorithm. The 256 letters are one over the limit for
  // names.
  const Case cases[] = {
      {"nginx", "nginx", "latest", "", "", ""},
      {"nginx:1.25", "nginx", "1.25", "", "", ""},
      {"registry.example.com:5000/team/app:1.2@sha256:" + kHex, "registry.example.com:5000/team/app", "1.2", kHex, "sha256", ""},
      {"docker.io/library/redis@sha256:" + kHex, "docker.io/library/redis", "latest", kHex, "sha256", ""},
      {"localhost/a_b__c-d.e", "localhost/a_b__c-d.e", "latest", "", "", ""},
      {"NGINX", "", "", "", "", "invalid reference format: repository name must be lowercase"},
      {"", "", "", "", "", "repository name must have at least one component"},
      {"nginx:", "", "", "", "", "invalid reference format"},
      {"@sha256:" + kHex, "", "", "", "", "invalid reference format"},
      {"nginx@sha256:abcd", "", "", "", "", "invalid reference format"},
      {"nginx@sha256:" + kHex.substr(0, 40), "", "", "", "", "invalid checksum digest length"},
      {"nginx@md5:" + kHex.substr(0, 32), "", "", "", "", "unsupported digest algorithm"},
      {std::string(256, 'a'), "", "", "", "", "repository name must not be more than 255 characters"},
  };
  for (const auto& c : cases) {
    auto r = ParseImageName(c.image);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.image;
      EXPECT_EQ(r.error().Message(), c.err) << c.image;
      continue;
    }
    ASSERT_OK(r) << c.image;
    EXPECT_EQ(r.value().Repository, c.repo);
    EXPECT_EQ(r.value().Tag, c.tag);
    EXPECT_EQ(r.value().SHA256, c.digest);
    EXPECT_EQ(r.value().Algorithm, c.alg);
  }
}

TEST(CanonicalImageRefTest, Table) {
  // Short names gain registry and library path, the legacy host is replaced, and a registry with a
  // port stays as it is. A tag is kept next to the digest.
  const std::pair<std::string, std::string> ok[] = {
      {"nginx@sha256:" + kHex, "docker.io/library/nginx@sha256:" + kHex},
      {"nginx:1.2@sha256:" + kHex, "docker.io/library/nginx:1.2@sha256:" + kHex},
      {"index.docker.io/team/app@sha256:" + kHex, "docker.io/team/app@sha256:" + kHex},
      {"quay.io:443/a/b@sha256:" + kHex, "quay.io:443/a/b@sha256:" + kHex},
  };
  for (const auto& [in, want] : ok) {
    auto r = CanonicalImageRef(in);
    ASSERT_OK(r) << in;
    EXPECT_EQ(r.value(), want);
  }
  // The first two rows parse well but lack a digest, and the next two are an identifier and a
  // digest without a name. The last two fail for their syntax and keep the more specific message.
  const std::pair<std::string, std::string> bad[] = {
      {"nginx", "not canonical image reference"},
      {"nginx:1.2", "not canonical image reference"},
      {kHex, "not canonical image reference"},
      {"sha256:" + kHex, "not canonical image reference"},
      {"team/App@sha256:" + kHex, "invalid reference format: repository name (team/App@sha256:" + kHex + ") must be lowercase"},
      {"a b", "invalid reference format"},
  };
  for (const auto& [in, want] : bad) {
    auto r = CanonicalImageRef(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Message(), want) << in;
  }
}

TEST(LogParseErrorTest, DebugEntryWithImage) {
  // The observer records at debug level; a higher threshold would drop the entry under test.
  auto [core, logs] = log::NewObserver(log::Level::kDebug);
  LogParseError(NewError("invalid reference format"), "Bad", log::Logger(core));
  // Stops the test here if nothing was logged, before the first entry is read.
  ASSERT_EQ(logs->Len(), 1);
  auto e = logs->All()[0];
  EXPECT_EQ(e.entry.message, "invalid reference format");
  EXPECT_EQ(e.entry.level, log::Level::kDebug);
  auto m = e.ContextMap();
  // The image is the one field, so the failure's text is found in the message and not repeated in
  // a field.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].first, "image");
  EXPECT_EQ(*m[0].second.Get<std::string>(), "Bad");
}

}  // namespace
}  // namespace kes::docker
