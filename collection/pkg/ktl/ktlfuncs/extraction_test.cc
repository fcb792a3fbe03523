// ExtractPatterns, ExtractGrokPatterns, URL and UserAgent through parsed statements; the grok
// engine on a real nginx access log; the user-agent rules on uap-core's own test cases.
#include "collection/pkg/ktl/ktlfuncs/extraction.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "collection/pkg/ktl/ktlfuncs/grok.h"
#include "collection/pkg/ktl/ktlfuncs/pattern.h"
#include "collection/pkg/ktl/ktlfuncs/pattern_testutil.h"
#include "collection/pkg/ktl/ktlfuncs/user_agent.h"
#include "tools/testmain/nginx.h"
#include "tools/testmain/peer.h"

namespace kes::ktl::ktlfuncs {
namespace {

// Registers just the four converters under test. A test that needs more functions calls Build
// again with a longer list.
class ExtractionTest : public FuncsTest {
 protected:
  void SetUp() override { Build(ExtractionConverters()); }
};

// The want text takes three forms: the exact rendering of a value, "error: " plus the exact
// evaluation error, or "parse: " plus a fragment that the parse failure must contain.
struct Case {
  std::string expression, want;
};

TEST_F(ExtractionTest, ExtractPatterns) {
  Attrs().PutStr("s", "alice:box");
  Attrs().PutStr("other", "no match here");
  // Patterns held in attributes are known only at evaluation, so they exercise the dynamic path,
  // while the quoted ones in the table are literals.
  Attrs().PutStr("re", "^(?P<user>[a-z]+)");
  Attrs().PutStr("plain_re", "([a-z]+)");
  // An optional group that did not match yields "", and a failed match yields an empty map. When a
  // name is used twice the later group wins, so x is "box". A missing named group is an evaluation
  // error for literal and dynamic patterns alike, whereas bad syntax in a literal already fails
  // the parse.
  const Case cases[] = {
      {R"k(ExtractPatterns(attributes["s"], "^(?P<user>[a-z]+):(?P<host>[a-z]+)$"))k", "pcommon.Map {\"host\":\"box\",\"user\":\"alice\"}"},
      {R"k(ExtractPatterns(attributes["s"], "^(?<user>[a-z]+):(?<port>[0-9]+)?"))k", "pcommon.Map {\"port\":\"\",\"user\":\"alice\"}"},
      {R"k(ExtractPatterns(attributes["other"], "^(?P<user>[a-z]+):(?P<host>[a-z]+)$"))k", "pcommon.Map {}"},
      {R"k(ExtractPatterns(attributes["s"], attributes["re"]))k", "pcommon.Map {\"user\":\"alice\"}"},
      {R"k(ExtractPatterns(attributes["s"], "(?P<x>[a-z]+):(?P<x>[a-z]+)"))k", "pcommon.Map {\"x\":\"box\"}"},
      {R"k(ExtractPatterns(attributes["s"], "([a-z]+)"))k",
       "error: at least 1 named capture group must be supplied in the given regex"},
      {R"k(ExtractPatterns(attributes["s"], attributes["plain_re"]))k",
       "error: at least 1 named capture group must be supplied in the given regex"},
      {R"k(ExtractPatterns(attributes["absent"], "(?P<a>x)"))k", "error: expected string but got nil"},
      {R"k(ExtractPatterns(attributes["s"], "(?P<a>x"))k",
       "parse: couldn't create function: the regex pattern supplied to ExtractPatterns '\"(?P<a>x\"' is not a valid "
       "pattern: error parsing regexp: missing ): (?P<a>x"},
  };
  for (const auto& c : cases) {
    std::string got = Eval(c.expression);
    // rfind with position 0 can match only at the start, so this is a prefix test. The substr(7)
    // below drops the seven characters of "parse: ".
    if (c.want.rfind("parse: ", 0) == 0) {
      EXPECT_NE(got.find(c.want.substr(7)), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.expression;
    }
  }
}

TEST_F(ExtractionTest, ExtractGrokPatterns) {
  Attrs().PutStr("s", "GET 512");
  Attrs().PutStr("g", "%{WORD:verb} %{NUMBER:bytes:int}");
  // Without the named-only flag, nested patterns add keys of their own: NUMBER is built on
  // BASE10NUM, so that key appears beside bytes. A float and an int both print as 512 inside a
  // map, so two rows index ["n"] to show the type. An optional group or a typed field that matched
  // nothing is left out, unlike the empty string ExtractPatterns stores. The WORD row shows a
  // supplied definition replacing the library's.
  const Case cases[] = {
      {R"k(ExtractGrokPatterns(attributes["s"], "%{WORD:verb} %{NUMBER:bytes:int}"))k",
       "pcommon.Map {\"BASE10NUM\":\"512\",\"bytes\":512,\"verb\":\"GET\"}"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{WORD:http.request.method} %{NUMBER:n:float}", true))k",
       "pcommon.Map {\"http.request.method\":\"GET\",\"n\":512}"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{WORD:w} %{NUMBER:n:double}", true)["n"])k", "float64 512"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{WORD:w} %{NUMBER:n:long}", true)["n"])k", "int64 512"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{WORD:w} (?<b>1|512)%{SPACE:x:boolean}", true))k",
       "pcommon.Map {\"b\":\"512\",\"w\":\"GET\"}"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{WORD} %{NUMBER}"))k",
       "pcommon.Map {\"BASE10NUM\":\"512\",\"NUMBER\":\"512\",\"WORD\":\"GET\"}"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{WORD} %{NUMBER:n}", true))k", "pcommon.Map {\"n\":\"512\"}"},
      {R"k(ExtractGrokPatterns(attributes["s"], "^%{NUMBER:n}"))k", "pcommon.Map {}"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{WORD:w:bool}"))k",
       "error: strconv.ParseBool: parsing \"GET\": invalid syntax"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{WORD:w:int}"))k", "error: strconv.Atoi: parsing \"GET\": invalid syntax"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{WORD:w:date}"))k", "error: invalid type for w: type not specified"},
      {R"k(ExtractGrokPatterns(attributes["s"], "(?P<x>[0-9]+)(?<opt>z)?"))k", "pcommon.Map {\"x\":\"512\"}"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{MYID:id} ", false, ["MYID=[A-Z]+"]))k", "pcommon.Map {\"id\":\"GET\"}"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{WORD:id} ", false, ["WORD=[0-9]+"]))k", "pcommon.Map {}"},
      {R"k(ExtractGrokPatterns(attributes["s"], attributes["g"], true))k", "pcommon.Map {\"bytes\":512,\"verb\":\"GET\"}"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{WORD} %{NUMBER}", true))k",
       "parse: couldn't create function: at least 1 named capture group must be supplied in the given regex"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{MYID:id}", false, ["MYID"]))k",
       "parse: couldn't create function: pattern \"MYID\" supplied to ExtractGrokPatterns at index 0 has incorrect "
       "format, expecting PATTERNNAME=pattern definition"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{X:id}", false, ["X=a", "ABCDEFGHIJKLMNOPQRSTUVWXY"]))k",
       "parse: couldn't create function: pattern \"ABCDEFGHIJKLMNOPQ...\" supplied to ExtractGrokPatterns at index 1 "
       "has incorrect format, expecting PATTERNNAME=pattern definition"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{X:id}", false, ["MY:ID=x"]))k",
       "parse: couldn't create function: pattern ID \"MY:ID\" should not contain ':'"},
      {R"k(ExtractGrokPatterns(attributes["s"], "%{NOSUCH:x}"))k",
       "parse: couldn't create function: the regex pattern supplied to ExtractGrokPatterns '\"%{NOSUCH:x}\"' is not "
       "a valid pattern: pattern definition \"NOSUCH\" unknown: pattern not found"},
  };
  for (const auto& c : cases) {
    std::string got = Eval(c.expression);
    if (c.want.rfind("parse: ", 0) == 0) {
      // Only a fragment is compared, since the parser puts its own text around the factory's
      // error.
      EXPECT_NE(got.find(c.want.substr(7)), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.expression;
    }
  }
  // A dynamic pattern that fails to compile fails every run with the invalid-pattern text.
  Attrs().PutStr("g", "%{NOSUCH}");
  // The same unknown name in a literal fails the parse, as the last row of the table shows. Here
  // the statement parses and the failure appears at evaluation.
  EXPECT_EQ(Eval(R"k(ExtractGrokPatterns(attributes["s"], attributes["g"]))k"),
            "error: the regex pattern supplied to ExtractGrokPatterns '\"%{NOSUCH}\"' is not a valid pattern: pattern "
            "definition \"NOSUCH\" unknown: pattern not found");
}

// Covers three separate limits of expansion: a pattern that reaches itself, a chain that is too
// long, and output that is too large.
TEST(GrokEngineTest, ExpansionLimits) {
  grok::Engine e;
  // Adding the pattern succeeds although it refers to itself, because references are followed only
  // by Compile.
  ASSERT_OK(e.AddPattern("LOOP", "a%{LOOP}"));
  auto m = e.Compile("%{LOOP}", false);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "grok pattern expansion of \"LOOP\" is recursive");
  ASSERT_OK(e.AddPattern("D0", "d"));
  // Each D pattern is just a reference to the one before it, so the text stays tiny while the
  // number of rounds grows. This isolates the round limit from the size limit: D999 compiles and
  // D1001 does not.
  for (int i = 1; i <= 1001; ++i) {
    ASSERT_OK(e.AddPattern("D" + std::to_string(i), "%{D" + std::to_string(i - 1) + "}"));
  }
  ASSERT_OK(e.Compile("%{D999}", true));
  auto deep = e.Compile("%{D1001}", true);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "grok pattern expansion exceeded 1000 rounds");
  ASSERT_OK(e.AddPattern("B0", "x"));
  // Each B pattern names its predecessor twice. B29 would expand to 2^29 = 536870912 bytes, far
  // over the limit of 2^20 = 1048576, though its chain is only 29 steps deep and stays clear of
  // the round limit.
  for (int i = 1; i < 30; ++i) {
    ASSERT_OK(e.AddPattern("B" + std::to_string(i), "%{B" + std::to_string(i - 1) + "}%{B" + std::to_string(i - 1) + "}"));
  }
  auto big = e.Compile("%{B29}", true);  // doubles 29 times
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "grok pattern expands beyond 1048576 bytes");
  // The engine refuses the colon itself, so the rule also holds for callers that do not go through
  // ExtractGrokPatterns.
  Error colon = e.AddPattern("A:B", "x");
  ASSERT_TRUE(colon);
  EXPECT_EQ(colon.Message(), "pattern ID \"A:B\" should not contain ':'");
}

// Each library pattern covers the whole of texts of its kind and refuses a near miss.
TEST(GrokEngineTest, LibraryPatterns) {
  // The flag tells whether the pattern must cover the complete text. A false row is a near miss,
  // such as 256 as the first part of an IPv4 address.
  struct Case {
    std::string_view name, text;
    bool whole;
  } cases[] = {
      {"IP", "192.168.0.1", true},
      {"IP", "::1", true},
      {"IP", "fe80::1%eth0", true},
      {"IP", "2001:db8::ff00:42:8329", true},
      {"IP", "2001:0db8:0000:0000:0000:ff00:0042:8329", true},
      {"IP", "::ffff:10.0.0.1", true},
      {"IP", "256.1.1.1", false},
      {"IPORHOST", "api.example.com", true},
      {"HOSTPORT", "localhost:8080", true},
      {"TIMESTAMP_ISO8601", "2026-12-18T10:41:28.123Z", true},
      {"TIMESTAMP_ISO8601", "2026-12-18 10:41:28+01:00", true},
      {"HTTPDATE", "18/Dec/2026:10:41:28 +0000", true},
      {"SYSLOGTIMESTAMP", "Dec  8 10:41:28", true},
      {"LOGLEVEL", "WARN", true},
      {"URI", "https://user@h.example:8443/a/b?q=1&r=%20", true},
      {"QS", R"q("a \"quoted\" word")q", true},
      {"UUID", "123e4567-e89b-12d3-a456-426614174000", true},
      {"MAC", "00:1a:2b:3c:4d:5e", true},
      {"MAC", "001a.2b3c.4d5e", true},
      {"EMAILADDRESS", "first.last+tag@example.org", true},
      {"UNIXPATH", "/var/log/nginx/access.log", true},
      {"NUMBER", "-12.5", true},
      {"POSINT", "0", false},
  };
  grok::Engine e;
  for (const auto& c : cases) {
    auto m = e.Compile("^%{" + std::string(c.name) + ":x}$", true);
    ASSERT_OK(m);
    auto out = pcommon::NewMap();
    // A text that does not match is no error and leaves the map empty, so this holds for the false
    // rows too.
    ASSERT_OK((*m)->Match(c.text, out));
    auto [x, found] = out.Get("x");
    // The text is compared only if the key was found, so a missing x counts as not whole.
    EXPECT_EQ(found && x.Str() == c.text, c.whole) << c.name << " on " << c.text;
  }
  // SYSLOGBASE brings field names and types of its own, which is why host.hostname and an integer
  // process.pid appear without being named in this expression.
  auto syslog = e.Compile("%{SYSLOGBASE} %{GREEDYDATA:message}", true);
  ASSERT_OK(syslog);
  auto out = pcommon::NewMap();
  ASSERT_OK((*syslog)->Match("Dec 18 10:41:28 host1 sshd[1234]: Accepted publickey", out));
  EXPECT_EQ(out.Get("host.hostname").first.Str(), "host1");
  EXPECT_EQ(out.Get("process.name").first.Str(), "sshd");
  EXPECT_EQ(out.Get("process.pid").first.Int(), 1234);
  EXPECT_EQ(out.Get("message").first.Str(), "Accepted publickey");
}

TEST_F(ExtractionTest, URL) {
  // The upper-case scheme shows the lower-casing done by URL itself, and the double suffix shows
  // that only the part after the last dot, "gz", is the extension.
  Attrs().PutStr("u", "HTTPS://user:pw@h:8443/a/b/file.tar.gz?x=1#top");
  // The dot belongs to a directory and not to the last path segment, so no extension may be
  // reported.
  Attrs().PutStr("d", "http://h/dir.d/users");
  // A colon with nothing after it still means a password is given, so the key must be present with
  // an empty value.
  Attrs().PutStr("e", "http://user:@h/");
  // A text that starts with '?' is read as a bare query. Repeated keys gather into one list, and b
  // without '=' counts as one empty value.
  Attrs().PutStr("q", "?a=1&a=2&b");
  // A semicolon is not accepted as a separator between parameters and makes the whole query an
  // error.
  Attrs().PutStr("qbad", "?a=1;b=2");
  Attrs().PutStr("empty", "");
  // "%zz" is not a valid percent escape, as z is no hexadecimal digit.
  Attrs().PutStr("bad", "http://h/%zz");
  auto u = Eval(R"k(URL(attributes["u"]))k");
  // Each part is searched for separately, so neither the order of the keys nor extra keys can fail
  // the test.
  for (std::string_view part : {"\"url.scheme\":\"https\"", "\"url.domain\":\"h\"", "\"url.port\":8443",
                                "\"url.path\":\"/a/b/file.tar.gz\"", "\"url.query\":\"x=1\"", "\"url.fragment\":\"top\"",
                                "\"url.username\":\"user\"", "\"url.password\":\"pw\"", "\"url.user_info\":\"user:pw\"",
                                "\"url.extension\":\"gz\""}) {
    EXPECT_NE(u.find(part), std::string::npos) << part << " in " << u;
  }
  EXPECT_EQ(Eval(R"k(URL(attributes["d"]))k").find("url.extension"), std::string::npos);
  EXPECT_NE(Eval(R"k(URL(attributes["e"]))k").find("\"url.password\":\"\""), std::string::npos);
  auto q = Eval(R"k(URL(attributes["q"]))k");
  EXPECT_NE(q.find("{\"query\":{\"a\":[\"1\",\"2\"],\"b\":[\"\"]}}"), std::string::npos) << q;
  EXPECT_EQ(Eval(R"k(URL(attributes["empty"]))k"), "error: url cannot be empty");
  // Just the "error: " prefix is checked for this and the next input, leaving the parser's wording
  // free to change.
  EXPECT_EQ(Eval(R"k(URL(attributes["qbad"]))k").rfind("error: ", 0), 0u);
  EXPECT_EQ(Eval(R"k(URL(attributes["bad"]))k").rfind("error: ", 0), 0u);
}

TEST_F(ExtractionTest, UserAgent) {
  Attrs().PutStr("empty", "");
  Attrs().PutStr("ff", "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0");
  Attrs().PutStr("ios", "Mozilla/5.0 (iPhone; CPU iPhone OS 16_5_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
                        "Gecko) Version/16.5 Mobile/15E148 Safari/604.1");
  for (int i = 0; i < 2; ++i) {  // the second round comes from the call site's cache
    // An empty text is valid here, unlike for URL. The rules fall back to "Other", the empty
    // user_agent.version stays, and os.version is missing because an empty one is not stored.
    EXPECT_EQ(Eval(R"k(UserAgent(attributes["empty"]))k"),
              "pcommon.Map {\"os.name\":\"Other\",\"user_agent.name\":\"Other\",\"user_agent.original\":"
              "\"\",\"user_agent.version\":\"\"}");
    EXPECT_EQ(Eval(R"k(UserAgent(attributes["ff"]))k"),
              "pcommon.Map {\"os.name\":\"Ubuntu\",\"user_agent.name\":\"Firefox\",\"user_agent.original\":"
              "\"Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\",\"user_agent."
              "version\":\"121.0\"}");
    auto ios = Eval(R"k(UserAgent(attributes["ios"]))k");
    // The version is written 16_5_1 in the text. The rules split it into parts and JoinVersion
    // puts it together again with dots.
    EXPECT_NE(ios.find("\"os.name\":\"iOS\",\"os.version\":\"16.5.1\""), std::string::npos) << ios;
    EXPECT_NE(ios.find("\"user_agent.name\":\"Mobile Safari\""), std::string::npos) << ios;
    EXPECT_NE(ios.find("\"user_agent.version\":\"16.5\""), std::string::npos) << ios;
  }
  EXPECT_EQ(Eval(R"k(UserAgent(attributes["absent"]))k"), "error: expected string but got nil");
}

// An empty part after the first is skipped together with its dot, so "1", "", "3" gives "1.3". An
// empty first part does not suppress the dot of the next one, hence ".2". If all parts are empty
// the result is empty, which UserAgent relies on to leave out os.version.
TEST(UserAgentRulesTest, JoinVersion) {
  EXPECT_EQ(useragent::JoinVersion({"1", "2", "3"}), "1.2.3");
  EXPECT_EQ(useragent::JoinVersion({"1", "", "3"}), "1.3");
  EXPECT_EQ(useragent::JoinVersion({"", "2"}), ".2");
  EXPECT_EQ(useragent::JoinVersion({"", "", ""}), "");
}

// A missing key and an explicit YAML null both give "", the same value the parser leaves in a part
// it did not find. The two sides can therefore be compared as plain strings.
std::string Field(const YAML::Node& n, const char* key) {
  return n[key] && !n[key].IsNull() ? n[key].as<std::string>() : std::string();
}

// Every case of uap-core's tests for clients and operating systems.
TEST(UserAgentRulesTest, UapCoreTestCases) {
  const std::string dir = "/usr/share/uap-core/tests/";
  KES_REQUIRE_PEER_IF(std::filesystem::exists(dir + "test_ua.yaml"), "uap-core is not installed");
  const auto& parser = useragent::Parser::Default();
  // Googletest evaluates the streamed message only on failure, so front() is not called on an
  // empty list. The same holds for the last check of this test.
  EXPECT_TRUE(parser.refused().empty()) << parser.refused().front();
  size_t cases = 0;
  std::vector<std::string> failures;
  // The loop keeps the "test_cases" node alive, and yaml-cpp nodes share ownership of their
  // document, so the temporary returned by LoadFile may go away.
  for (const auto& c : YAML::LoadFile(dir + "test_ua.yaml")["test_cases"]) {
    ++cases;
    std::string ua = Field(c, "user_agent_string");
    auto got = parser.ParseClient(ua);
    // The separators keep each part in its place, so a version with only a minor part cannot
    // compare equal to one with only a major part.
    std::string want = Field(c, "family") + "|" + Field(c, "major") + "|" + Field(c, "minor") + "|" + Field(c, "patch");
    std::string have = got.family + "|" + got.major + "|" + got.minor + "|" + got.patch;
    // Mismatches are collected rather than reported one by one, so a broken rule gives one failure
    // with a count and a first example.
    if (have != want) failures.push_back(ua + ": want " + want + ", got " + have);
  }
  // Operating systems carry a fourth version part, patch_minor, which the client cases do not
  // have.
  for (const auto& c : YAML::LoadFile(dir + "test_os.yaml")["test_cases"]) {
    ++cases;
    std::string ua = Field(c, "user_agent_string");
    auto got = parser.ParseOS(ua);
    std::string want = Field(c, "family") + "|" + Field(c, "major") + "|" + Field(c, "minor") + "|" +
                       Field(c, "patch") + "|" + Field(c, "patch_minor");
    std::string have = got.family + "|" + got.major + "|" + got.minor + "|" + got.patch + "|" + got.patch_minor;
    if (have != want) failures.push_back(ua + ": want " + want + ", got " + have);
  }
  // The exact total over both files guards against a load that yields few or no cases and would
  // then pass without testing anything. It has to be updated when the installed test data changes.
  EXPECT_EQ(cases, 1881u);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
}

// nginx on loopback writes a real combined-format access log; every line goes through
// %{COMBINEDAPACHELOG}.
TEST_F(ExtractionTest, GrokCombinedLogOfRealNginx) {
  KES_REQUIRE_PEER("nginx");
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/kes-nginx-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  {
    // The inner block ends the life of this object before the directory it was started in is
    // removed at the end of the test.
    kes::testing::NginxLog nginx;
    nginx.Start(dir);
    // A fatal assertion inside Start returns only from Start, so the test has to check for it and
    // leave by itself.
    if (HasFatalFailure()) return;
    nginx.Send("GET /api/users?id=7&x=%20y HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/7.88.1\r\nReferer: "
               "http://example.test/start\r\nConnection: close\r\n\r\n");
    // This request has no Referer, and its agent contains double quotes. nginx logs those as \x22,
    // so the quoted field of the log line stays in one piece and the expected agent below has the
    // escaped form.
    nginx.Send("POST /missing HTTP/1.0\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) \"quoted\"\r\n\r\n");
    nginx.Send("HEAD / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // Not a valid request line, so nginx answers 400 and the entry has no method, URL or version
    // to extract.
    nginx.Send("BROKEN\r\n\r\n");
    // Five lines are expected for four requests, because the log begins with a GET for /ready that
    // is not sent by this test body.
    nginx.WaitForLines(5);
    nginx.Stop();
    auto lines = nginx.Lines();
    // Fatal, because the loop below uses the line index to read the five entries of want.
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    // Parsed once and evaluated for each line. With both anchors the pattern must account for the
    // complete line, so a field it cannot read gives an empty map instead of a partial result.
    auto statement = parser_->ParseValueExpression(R"k(ExtractGrokPatterns(attributes["line"], "^%{COMBINEDAPACHELOG}$", true))k");
    ASSERT_OK(statement);
    struct Want {
      std::string method, url, version;
      int64_t status;
      std::string referrer, agent;
    } want[] = {
        {"GET", "/ready", "1.0", 200, "", ""},
        {"GET", "/api/users?id=7&x=%20y", "1.1", 200, "http://example.test/start", "curl/7.88.1"},
        {"POST", "/missing", "1.0", 404, "", "Mozilla/5.0 (X11; Linux x86_64) \\x22quoted\\x22"},
        {"HEAD", "/", "1.1", 200, "", ""},
        {"", "", "", 400, "", ""},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
      Attrs().PutStr("line", lines[i]);
      K k(span_.view());
      auto v = statement->Eval(Context(), k);
      ASSERT_OK(v);
      pcommon::Map m = v->AsPMap();
      // A missing field reads as "", so the expectations need not tell an absent referrer or agent
      // from an empty one.
      auto str = [&](const char* key) {
        auto [e, ok] = m.Get(key);
        return ok ? std::string(e.Str()) : std::string();
      };
      // A field that is missing or not an integer gives -1. The status check and the check for at
      // least 0 bytes therefore also prove that the values were converted to integers.
      auto num = [&](const char* key) {
        auto [e, ok] = m.Get(key);
        return ok && e.Type() == pcommon::ValueType::Int ? e.Int() : -1;
      };
      // Adds the log line to the message of a failing check in this iteration.
      SCOPED_TRACE(lines[i]);
      EXPECT_EQ(str("source.address"), "127.0.0.1");
      EXPECT_FALSE(str("timestamp").empty());
      EXPECT_EQ(str("http.request.method"), want[i].method);
      EXPECT_EQ(str("url.original"), want[i].url);
      EXPECT_EQ(str("http.version"), want[i].version);
      EXPECT_EQ(num("http.response.status_code"), want[i].status);
      EXPECT_GE(num("http.response.body.bytes"), 0);
      EXPECT_EQ(str("http.request.referrer"), want[i].referrer);
      EXPECT_EQ(str("user_agent.original"), want[i].agent);
    }
  }
  std::filesystem::remove_all(dir);
}

// One statement per function, each compiled once and run from 16 threads on spans of their own;
// the dynamic patterns and user agents rotate so the call sites' caches add, hit and evict.
TEST_F(ExtractionTest, ConcurrentEvaluation) {
  // The statements below also use editors and converters for patterns, so the fixture is rebuilt
  // with all three sets before anything is parsed.
  std::vector<dyn::FactoryPtr> fs = ExtractionConverters();
  for (auto& f : PatternEditors()) fs.push_back(f);
  for (auto& f : PatternConverters()) fs.push_back(f);
  Build(fs);
  // Order matters, since the statements run in sequence on one span. The o1 to o6 results are
  // computed from s, re and ua before the replace_all statements at the end may rewrite the
  // attributes.
  const std::string statements[] = {
      R"k(set(attributes["o1"], ExtractPatterns(attributes["s"], attributes["re"])))k",
      R"k(set(attributes["o2"], ExtractGrokPatterns(attributes["s"], attributes["grok"])))k",
      R"k(set(attributes["o3"], ExtractGrokPatterns(attributes["s"], "%{WORD:w} %{INT:n:int}")))k",
      R"k(set(attributes["o4"], URL(attributes["url"])))k",
      R"k(set(attributes["o5"], UserAgent(attributes["ua"])))k",
      R"k(set(attributes["o6"], IsMatch(attributes["s"], attributes["re"])))k",
      R"k(replace_pattern(attributes["p1"], attributes["re"], "<$1>"))k",
      R"k(replace_all_patterns(attributes, "value", attributes["re"], "x"))k",
      R"k(replace_match(attributes["p2"], attributes["glob"], "g", Upper, "h:%s"))k",
      R"k(replace_all_matches(attributes, attributes["glob"], "g"))k",
  };
  // All threads execute these same parsed statements, so they also share the compile caches and
  // the user-agent cache inside them.
  std::vector<Statement<K>> parsed;
  for (const auto& s : statements) {
    auto p = parser_->ParseStatement(s);
    ASSERT_OK(p);
    parsed.push_back(std::move(*p));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // Everything else is captured by reference and stays valid until the joins below.
    threads.emplace_back([&, t] {
      ptrace::OwnedSpan span = ptrace::NewSpan();
      for (int i = 0; i < 60; ++i) {
        auto a = span.view().Attributes();
        // Drops the outputs of the previous round and the inputs that its replace statements
        // changed, so that each round starts from known values.
        a.Clear();
        // The sum i + t runs from 0 to 74, so threads meet the same texts at different times and
        // can be served from entries that another thread added.
        const std::string n = std::to_string((i + t) % 200);
        a.PutStr("s", "word" + n + " " + n);
        // The number is part of the pattern, so each n needs its own compiled expression. For n =
        // 5 it is "(?P<w>[a-z]+)5", which matches "word5" and captures "word".
        a.PutStr("re", "(?P<w>[a-z]+)" + n);
        a.PutStr("grok", "%{WORD:w}" + n + " %{INT:n:int}");
        a.PutStr("glob", "word" + n + "*");
        a.PutStr("url", "http://h/" + n + ".txt?x=" + n);
        a.PutStr("ua", "Mozilla/5.0 (X11; Linux x86_64; rv:" + n + ".0) Gecko/20100101 Firefox/" + n + ".0");
        a.PutStr("p1", "word" + n);
        a.PutStr("p2", "word" + n + "!");
        K k(span.view());
        for (const auto& s : parsed) {
          if (s.Execute(Context(), k).err) failures.fetch_add(1);
        }
        auto [o5, ok] = a.Get("o5");
        // The expected version comes from this round's own number, for example "5.0" for n = 5. A
        // result that belongs to another text would show a different version and be counted.
        if (!ok || o5.Map().Get("user_agent.version").first.Str() != n + ".0") failures.fetch_add(1);
        // For n = 5, replace_pattern turns "word5" into "<word>". The later replace_all statements
        // leave that alone, because both re and glob require the number, which is gone.
        if (a.Get("p1").first.Str() != "<word>") failures.fetch_add(1);
      }
    });
  }
  // All threads must end before the counter is read and before the statements they refer to are
  // destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
