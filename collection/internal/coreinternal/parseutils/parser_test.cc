/*
 * Pins down the results and exact error messages of the parseutils functions. CSV reading and
 * splitting run through tables in which a non-empty err marks a case that must fail, and key-value
 * pairs and URIs are compared as whole maps. Whole-map comparison also catches attributes that
 * should be absent. The URI tests cover the bare query in both modes, then the semantic-convention
 * keys, then the legacy keys.
 */
#include "collection/internal/coreinternal/parseutils/parser.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::parseutils {
namespace {

using Fields = std::vector<std::string>;

// An empty err means the row must parse into want; otherwise the message must match in full,
// position included. In a,b"c,d the stray quote is at byte 3, hence column 4.
TEST(ReadCSVRowTest, Table) {
  struct Case {
    std::string_view row;
    char delim;
    bool lazy;
    Fields want;
    std::string_view err;
  };
  const Case cases[] = {
      {"a,b,c", ',', false, {"a", "b", "c"}, ""},
      {"a,\"b\nc\",d", ',', false, {"a", "b\nc", "d"}, ""},
      {"a\tb", '\t', false, {"a", "b"}, ""},
      {"aa,b\nb,cc,d\nd,ee", ',', false, {"aa", "b\nb", "cc", "d\nd", "ee"}, ""},
      {" a , b ", ',', false, {" a ", " b "}, ""},  // no trimming
      {"a,\"b\"\"c\",", ',', false, {"a", "b\"c", ""}, ""},
      {"a,b\n\nc", ',', false, {"a", "b\nc"}, ""},  // blank lines skipped
      {"a;b", ';', false, {"a", "b"}, ""},
      {"", ',', false, {}, "no csv lines found"},
      {"\n\n", ',', false, {}, "no csv lines found"},
      {"a,b\"c,d", ',', false, {}, "read csv line: parse error on line 1, column 4: bare \" in non-quoted-field"},
      {"a,b\"c,d", ',', true, {"a", "b\"c", "d"}, ""},
      {"x\na,\"b\"c,d", ',', false, {}, "read csv line: parse error on line 2, column 6: extraneous or missing \" in quoted-field"},
      {"a,\"bc", ',', false, {}, "read csv line: parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
      {"a,\"bc", ',', true, {"a", "bc"}, ""},
      {"a,\"b\"c,d", ',', true, {"a", "b\"c,d"}, ""},  // a lone quote is kept and the field stays quoted
  };
  for (const auto& c : cases) {
    auto r = ReadCSVRow(c.row, c.delim, c.lazy);
    if (!c.err.empty()) {
      // The assertion ends the test if the row parsed, so r.error() is read only from a failed
      // result.
      ASSERT_FALSE(r.ok()) << c.row;
      EXPECT_EQ(r.error().Message(), c.err) << c.row;
      continue;
    }
    ASSERT_OK(r) << c.row;
    EXPECT_EQ(r.value(), c.want) << c.row;
  }
}

TEST(MapCSVHeadersTest, Table) {
  // The header a occurs twice, and the expected map keeps "3", the later field, over "1".
  auto m = MapCSVHeaders({"a", "b", "a"}, {"1", "2", "3"});
  ASSERT_OK(m);
  EXPECT_EQ(m.value(), (pcommon::RawMap{{"a", "3"}, {"b", "2"}}));
  auto bad = MapCSVHeaders({"a", "b", "c"}, {"1", "2"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "wrong number of fields: expected 3, found 2");
}

// The cases cover dropped empty items, a two-character delimiter, quotes in the middle of an item,
// and a quote character of the other kind. In a\"b c the escaped quote opens nothing, so the space
// after b still splits.
TEST(SplitStringTest, Table) {
  struct Case {
    std::string_view in, delim;
    Fields want;
    std::string_view err;
  };
  const Case cases[] = {
      {",a,,b,", ",", {"a", "b"}, ""},
      {"k=\"x y\" z", " ", {"k=x y", "z"}, ""},
      {"a\\\"b c", " ", {"a\\\"b", "c"}, ""},
      {"a&&b", "&&", {"a", "b"}, ""},
      {"ab\"c,d\"e", ",", {"abc,de"}, ""},
      {"'it\"s' x", " ", {"it\"s", "x"}, ""},
      {"a\\,b", ",", {"a\\", "b"}, ""},  // a backslash does not protect a delimiter
      {"", ",", {}, ""},
      {"a \"b", " ", {}, "never reached the end of a quoted value"},
  };
  for (const auto& c : cases) {
    auto r = SplitString(c.in, c.delim);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_OK(r) << c.in;
    // Items are compared in order, with the quotes gone but the backslashes still there.
    EXPECT_EQ(r.value(), c.want) << c.in;
  }
}

TEST(ParseKeyValuePairsTest, GoodPairsKeptFailuresJoined) {
  // " k = v " checks the trimming, and the later "k=w" must replace its value. The two items
  // without "=" must not keep the good ones out of the map.
  auto r = ParseKeyValuePairs({" k = v ", "k2=a=b", "bad", "k=w", "also\tbad"}, "=");
  EXPECT_EQ(r.Map, (pcommon::RawMap{{"k", "w"}, {"k2", "a=b"}}));
  ASSERT_TRUE(r.Err);
  // The failures come in input order. The tab in the second item appears as \t because the item is
  // quoted for the message.
  EXPECT_EQ(r.Err.Message(), "cannot split \"bad\" into 2 items, got 1 item(s); cannot split \"also\\tbad\" into 2 items, got 1 item(s)");
  // With no failing item the joined error must be unset.
  EXPECT_FALSE(ParseKeyValuePairs({"a=1"}, "=").Err);
}

// Builds the list value that query keys carry, even for a single entry.
pcommon::RawValue Strings(std::initializer_list<const char*> v) {
  pcommon::RawSlice s;
  for (const char* x : v) s.emplace_back(x);
  return pcommon::RawValue(std::move(s));
}

TEST(ParseURITest, QueryOnly) {
  // A value starting with "?" returns before semconv is looked at, so both modes must agree.
  for (bool semconv : {true, false}) {
    auto r = ParseURI("?a=1&a=2&b=&c+d=%41", semconv);
    ASSERT_OK(r);
    // Repeated keys gather in order, "b=" keeps an empty string, and "c+d=%41" is unescaped on
    // both sides to "c d" and "A".
    EXPECT_EQ(r.value(), (pcommon::RawMap{{"query", pcommon::RawMap{{"a", Strings({"1", "2"})},
                                                                     {"b", Strings({""})},
                                                                     {"c d", Strings({"A"})}}}}));
    auto empty = ParseURI("?", semconv);
    ASSERT_OK(empty);
    // A lone "?" yields no query key at all instead of an empty map under it.
    EXPECT_TRUE(empty.value().empty());
    auto bad = ParseURI("?a=%zz", semconv);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "invalid URL escape \"%zz\"");
  }
}

// One URI with every part present, compared as a whole map. The port must be an integer here,
// while the legacy test expects text.
TEST(ParseURITest, SemanticConventions) {
  auto r = ParseURI("https://user:pw@example.com:8443/dir/file.tar.gz?x=1#top", true);
  ASSERT_OK(r);
  EXPECT_EQ(r.value(), (pcommon::RawMap{
                           {"url.original", "https://user:pw@example.com:8443/dir/file.tar.gz?x=1#top"},
                           {"url.domain", "example.com"},
                           {"url.scheme", "https"},
                           {"url.path", "/dir/file.tar.gz"},
                           {"url.port", int64_t{8443}},
                           {"url.fragment", "top"},
                           {"url.user_info", "user:pw"},
                           {"url.username", "user"},
                           {"url.password", "pw"},
                           {"url.query", "x=1"},
                           {"url.extension", "gz"},
                       }));
  auto v6 = ParseURI("http://[::1]:80/a%20b", true);
  ASSERT_OK(v6);
  // The brackets around an IPv6 address are not part of url.domain.
  EXPECT_EQ(std::get<std::string>(v6.value().at("url.domain")), "::1");
  EXPECT_EQ(std::get<std::string>(v6.value().at("url.path")), "/a b");
  auto rel = ParseURI("/a.b/c", true);
  ASSERT_OK(rel);
  // A relative reference has no host, yet the key must exist, or at() would throw.
  EXPECT_EQ(std::get<std::string>(rel.value().at("url.domain")), "");
  // The extension comes from the last path segment only.
  struct ExtCase {
    const char* uri;
    const char* ext;  // null: no extension
  } ext_cases[] = {
      {"/a.b/c", nullptr}, {"/dir/", nullptr},          {"/dir.d/", nullptr},      {"/a.b/c.txt", "txt"},
      {"/file.", nullptr}, {"/.profile", "profile"},    {"http://h.example/x", nullptr},
      {"/a/b.tar.gz", "gz"},
  };
  // A null ext asserts that the key is absent, which differs from an empty extension. "/file."
  // must have none, while "/dir.d/" shows that a dot in an earlier segment does not count.
  for (const ExtCase& c : ext_cases) {
    auto r = ParseURI(c.uri, true);
    ASSERT_OK(r) << c.uri;
    if (c.ext == nullptr) {
      EXPECT_FALSE(r.value().contains("url.extension")) << c.uri;
    } else {
      ASSERT_TRUE(r.value().contains("url.extension")) << c.uri;
      EXPECT_EQ(std::get<std::string>(r.value().at("url.extension")), c.ext) << c.uri;
    }
  }
  auto empty_pw = ParseURI("ftp://u:@h/", true);
  ASSERT_OK(empty_pw);
  // The colon in "u:@" announces a password, so the key exists with an empty value.
  EXPECT_EQ(std::get<std::string>(empty_pw.value().at("url.password")), "");
  // This port is made of digits only but exceeds int64, so the failure comes from the number
  // conversion. The space in the next host breaks the URI grammar itself.
  EXPECT_FALSE(ParseURI("http://h:99999999999999999999/", true).ok());
  EXPECT_FALSE(ParseURI("http://a b/", true).ok());
}

TEST(ParseURITest, Legacy) {
  // The item "y=%zz" cannot be unescaped. It must vanish from the query while x survives and the
  // call still succeeds.
  auto r = ParseURI("https://user:pw@example.com:8443/dir/file.tar.gz?x=1&y=%zz", false);
  ASSERT_OK(r);
  EXPECT_EQ(r.value(), (pcommon::RawMap{
                           {"scheme", "https"},
                           {"user", "user"},
                           {"host", "example.com"},
                           {"port", "8443"},
                           {"path", "/dir/file.tar.gz"},
                           {"query", pcommon::RawMap{{"x", Strings({"1"})}}},
                       }));
  auto path = ParseURI("/a%20b?k=v", false);
  ASSERT_OK(path);
  // The path keeps its "%20", unlike url.path, which is decoded. Scheme, user, host and port must
  // be absent because they are empty.
  EXPECT_EQ(path.value(), (pcommon::RawMap{{"path", "/a%20b"}, {"query", pcommon::RawMap{{"k", Strings({"v"})}}}}));
  // Without a leading "/" the value must carry a scheme, and this one has none.
  EXPECT_FALSE(ParseURI("relative/path", false).ok());
  // No fragment in a request URI: "#" stays in the path (escaped) or the query.
  auto hash = ParseURI("/a#b?q=1#2", false);
  ASSERT_OK(hash);
  EXPECT_EQ(hash.value(), (pcommon::RawMap{{"path", "/a%23b"}, {"query", pcommon::RawMap{{"q", Strings({"1#2"})}}}}));
}

}  // namespace
}  // namespace kes::parseutils
