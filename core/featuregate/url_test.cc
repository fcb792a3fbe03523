#include "core/featuregate/url.h"

#include <gtest/gtest.h>

#include <string>

namespace kes::featuregate {
namespace {

TEST(ValidateURL, Table) {
  struct Case {
    std::string url;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"https://example.com/org/repo/issues/123", ""},
      {"http://example.com:8080/path?q=1#frag", ""},
      {"https://user:pass@example.com/", ""},
      {"http://[::1]:80/x", ""},
      {"http://[fe80::1%25eth0]/", ""},
      {"http://example.com:/", ""},
      {"https://ex%41mple.com/a%20b", ""},
      {"https://b\xc3\xbc" "cher.example/", ""},
      {"mailto:someone@example.com", ""},
      {"/relative/path", ""},
      {"relative/path", ""},
      {"", ""},
      {"file:///tmp/x", ""},
      {"://example.com", "missing protocol scheme"},
      {":foo", "missing protocol scheme"},
      {"1http://example.com", "first path segment in URL cannot contain colon"},
      {"a b:c", "first path segment in URL cannot contain colon"},
      {"http://example.com/\n", "invalid control character in URL"},
      {"http://exa\x7fmple.com", "invalid control character in URL"},
      {"http://example.com/%zz", "invalid URL escape \"%zz\""},
      {"http://example.com/%4", "invalid URL escape \"%4\""},
      {"http://[::1/", "missing ']' in host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://example.com:80a/", "invalid port \":80a\" after host"},
      {"http://exa mple.com/", "invalid character \" \" in host name"},
      {"http://exa{mple.com/", "invalid character \"{\" in host name"},
      {"http://[zz::1]/", "invalid IPv6 host \"zz::1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ValidateURL(c.url).Message(), c.err);
  }
}

}  // namespace
}  // namespace kes::featuregate
