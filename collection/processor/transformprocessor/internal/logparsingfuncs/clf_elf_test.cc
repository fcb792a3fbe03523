// ParseCLF and ParseELF: line matching, escapes, numbers, directives, data lines and warnings;
// the four converters inside log-context statements (argument checks when parsed, run-time errors
// leaving the record unchanged); and ParseCLF on the access log of a real nginx.
#include "collection/processor/transformprocessor/internal/logparsingfuncs/clf_elf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"
#include "collection/processor/transformprocessor/internal/logparsingfuncs/cef_leef.h"
#include "collection/processor/transformprocessor/internal/logparsingfuncs/logparsing_testutil.h"
#include "core/log/observer.h"
#include "core/pdata/plog/logs.h"
#include "tools/testmain/nginx.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::transformprocessor::logparsingfuncs {
namespace {

using testutil::Show;

// Show renders a success as a map and a failure as "error: ...", so one column covers both
// outcomes, key order included. The request is cut at its first two spaces: "GET /a b HTTP/1.1"
// gives method GET, URI /a and protocol "b HTTP/1.1", while "GET /x" has one space and yields none
// of the three keys. A byte count of "-" leaves clf.bytes out of the map, but a status of "-" is
// an error.
TEST(ParseCLFTest, Lines) {
  constexpr auto kCommon = CLFFormat::kCommon;
  constexpr auto kCombined = CLFFormat::kCombined;
  // The wanted text carries Show's own escaping on top of the parser's decoding. The agent \x4a\x4
  // decodes to J followed by a literal \x4, because the second escape lacks a hex digit, and Show
  // then prints that backslash doubled. Unknown escapes such as \q keep their backslash too.
  struct Case {
    std::string line;
    CLFFormat format;
    std::string want;
  } cases[] = {
      {R"(127.0.0.1 user-identifier frank [10/Oct/2000:13:55:36 -0700] "GET /apache_pb.gif HTTP/1.0" 200 2326)", kCommon,
       R"({clf.remote_host:"127.0.0.1" clf.rfc931:"user-identifier" clf.auth_user:"frank" )"
       R"(clf.timestamp:"10/Oct/2000:13:55:36 -0700" clf.request:"GET /apache_pb.gif HTTP/1.0" clf.method:"GET" )"
       R"(clf.request_uri:"/apache_pb.gif" clf.protocol:"HTTP/1.0" clf.status:200 clf.bytes:2326})"},
      {"  10.1.1.1 - - [d] \"GET / HTTP/1.1\" 304 -  \n", kCommon,
       R"({clf.remote_host:"10.1.1.1" clf.rfc931:"-" clf.auth_user:"-" clf.timestamp:"d" clf.request:"GET / HTTP/1.1" )"
       R"(clf.method:"GET" clf.request_uri:"/" clf.protocol:"HTTP/1.1" clf.status:304})"},
      {R"(h - - [t] "-" 400 0)", kCommon,
       R"({clf.remote_host:"h" clf.rfc931:"-" clf.auth_user:"-" clf.timestamp:"t" clf.request:"-" clf.status:400 clf.bytes:0})"},
      {R"(h - - [t] "GET /x" 200 5)", kCommon,
       R"({clf.remote_host:"h" clf.rfc931:"-" clf.auth_user:"-" clf.timestamp:"t" clf.request:"GET /x" clf.status:200 clf.bytes:5})"},
      {R"(h - - [t] "GET /a b HTTP/1.1" 200 5)", kCommon,
       R"({clf.remote_host:"h" clf.rfc931:"-" clf.auth_user:"-" clf.timestamp:"t" clf.request:"GET /a b HTTP/1.1" )"
       R"(clf.method:"GET" clf.request_uri:"/a" clf.protocol:"b HTTP/1.1" clf.status:200 clf.bytes:5})"},
      {R"(h - - [t] "GET /q?s=\"x\"\\ HTTP/1.1" -1 +7)", kCommon,
       R"({clf.remote_host:"h" clf.rfc931:"-" clf.auth_user:"-" clf.timestamp:"t" clf.request:"GET /q?s=\"x\"\\ HTTP/1.1" )"
       R"(clf.method:"GET" clf.request_uri:"/q?s=\"x\"\\" clf.protocol:"HTTP/1.1" clf.status:-1 clf.bytes:7})"},
      {R"(h - - [t] "" 200 1)", kCommon,
       R"({clf.remote_host:"h" clf.rfc931:"-" clf.auth_user:"-" clf.timestamp:"t" clf.request:"" clf.status:200 clf.bytes:1})"},
      // Combined: referer and agent, with escapes.
      {R"(1.2.3.4 - bob [t] "POST /login HTTP/2.0" 302 0 "https://ex.test/?a=\"b\"" "Mozilla/5.0 \x28X11\x29 \x4a\x4")", kCombined,
       R"({clf.remote_host:"1.2.3.4" clf.rfc931:"-" clf.auth_user:"bob" clf.timestamp:"t" clf.request:"POST /login HTTP/2.0" )"
       R"(clf.method:"POST" clf.request_uri:"/login" clf.protocol:"HTTP/2.0" clf.status:302 clf.bytes:0 )"
       R"(clf.referer:"https://ex.test/?a=\"b\"" clf.user_agent:"Mozilla/5.0 (X11) J\\x4"})"},
      {R"(h - - [t] "-" 400 - "-" "\b\f\n\r\t\v\x\xg1\q\\")", kCombined,
       R"({clf.remote_host:"h" clf.rfc931:"-" clf.auth_user:"-" clf.timestamp:"t" clf.request:"-" clf.status:400 )"
       R"(clf.referer:"-" clf.user_agent:"\b\f\n\r\t\v\\x\\xg1\\q\\"})"},
      {"h - - [t] \"GET /\xff\xfe HTTP/1.1\" 200 1", kCommon,
       "{clf.remote_host:\"h\" clf.rfc931:\"-\" clf.auth_user:\"-\" clf.timestamp:\"t\" clf.request:\"GET /\\xff\\xfe "
       "HTTP/1.1\" clf.method:\"GET\" clf.request_uri:\"/\\xff\\xfe\" clf.protocol:\"HTTP/1.1\" clf.status:200 clf.bytes:1}"},
      // Refusals.
      {R"(h - - [t] "GET / HTTP/1.1" 200 1 "-" "curl")", kCommon,
       R"(error: invalid CLF message: does not match expected "clf" format)"},
      {R"(h - - [t] "GET / HTTP/1.1" 200 1)", kCombined,
       R"(error: invalid CLF message: does not match expected "combined" format)"},
      {R"(h  - - [t] "GET / HTTP/1.1" 200 1)", kCommon,
       R"(error: invalid CLF message: does not match expected "clf" format)"},
      {R"(h - - [] "GET / HTTP/1.1" 200 1)", kCommon,
       R"(error: invalid CLF message: does not match expected "clf" format)"},
      {R"(h - - [t] "GET "/" HTTP/1.1" 200 1)", kCommon,
       R"(error: invalid CLF message: does not match expected "clf" format)"},
      {R"(h - - [t] "GET / HTTP/1.1\" 200 1)", kCommon,
       R"(error: invalid CLF message: does not match expected "clf" format)"},
      {"h - - [t] \"GET\" 200 1\nh - - [t] \"GET\" 200 1", kCommon,
       R"(error: invalid CLF message: does not match expected "clf" format)"},
      {R"(h - - [t] "-" - 1)", kCommon, R"(error: invalid status code "-": parsing "-": invalid syntax)"},
      {R"(h - - [t] "-" 99999999999999999999 1)", kCommon,
       R"(error: invalid status code "99999999999999999999": parsing "99999999999999999999": value out of range)"},
      {R"(h - - [t] "-" 200 12k)", kCommon, R"(error: invalid bytes value "12k": parsing "12k": invalid syntax)"},
      {" \t\n", kCommon, R"(error: invalid CLF message: does not match expected "clf" format)"},
      {"", kCommon, "error: cannot parse empty CLF message"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed line
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(Show(ParseCLFText(c.line, c.format)), c.want) << c.line;
}

// An entry's message and fields as "message{key=value ...}".
std::string ShowEntry(const log::LoggedEntry& e) {
  // The brace is appended before the loop, so out is never empty when back() is called, even for
  // an entry without a message.
  std::string out = e.entry.message + "{";
  for (const auto& f : e.context) {
    // The last character is still the opening brace only before the first field, so spaces come
    // between fields and not ahead of them.
    if (out.back() != '{') out += ' ';
    out += f.Key() + "=";
    // get_if returns null when the payload holds another type, so at most one of these two lines
    // adds text. A field of a third type would show as its key and "=" with nothing after it,
    // which makes a comparison fail visibly.
    if (const auto* s = std::get_if<std::string>(&f.payload())) out += *s;
    if (const auto* i = std::get_if<int64_t>(&f.payload())) out += std::to_string(*i);
  }
  return out + "}";
}

// The rows fix when each check happens. Data before a usable fields directive fails at that line,
// while a missing version is reported only once the whole text is read, which is why #Version may
// come last. A colon-less directive is ignored unless its name starts with "fields" in any case,
// as "#  fieldsX" shows; that one is an error.
TEST(ParseELFTest, Documents) {
  // A repeated field name overwrites its earlier value: fields "c a c" with values "3 4 5" set c
  // to 3, a to 4, then c to 5, giving {c:"5" a:"4"}, while elf.fields still lists all three names.
  // Repeated directives behave alike, so the second remark replaces the text of the first but
  // keeps its place.
  struct Case {
    std::string document;
    std::string want;
    // Rows that leave this out demand that no warning is logged, and that includes the rows that
    // end in an error.
    std::vector<std::string> warnings = {};
  } cases[] = {
      {"#Version: 1.0\n#Date: 12-Jan-1996 00:00:00\n#Fields: time cs-method cs-uri\n00:34:23 GET /foo/bar.html\n"
       "12:21:16 GET /foo/bar.html\n",
       R"({elf.entries:[{time:"00:34:23" cs-method:"GET" cs-uri:"/foo/bar.html"} {time:"12:21:16" cs-method:"GET" )"
       R"(cs-uri:"/foo/bar.html"}] elf.version:"1.0" elf.date:"12-Jan-1996 00:00:00" elf.fields:["time" "cs-method" "cs-uri"]})"},
      // Directive names in any case, values with colons, every stored directive in first-seen order.
      {"#REMARK: r1\n#software: S 1.0\n#FIELDS:\ta  \t b\n#Start-Date: 2024-01-01 00:00:00\n#End-Date: x\n"
       "#Remark: r2: with colon\n#VERSION:1.0\n1 2\n",
       R"({elf.entries:[{a:"1" b:"2"}] elf.remark:"r2: with colon" elf.software:"S 1.0" elf.start_date:"2024-01-01 00:00:00" )"
       R"(elf.end_date:"x" elf.version:"1.0" elf.fields:["a" "b"]})"},
      // The version directive may come last; other directives and colon-less ones are ignored.
      {"#Fields: a\nx\n#Other: 1\n#no colon here\n# \n#Version: 2.0", R"({elf.entries:[{a:"x"}] elf.version:"2.0" elf.fields:["a"]})"},
      // Quoted values: doubled quotes, empty, glued to the next value, quotes inside plain values.
      {"#Version: 1.0\n#Fields: a b c d\n\"say \"\"hi\"\"\" \"\" \"x\"y a\"b\"\n",
       R"({elf.entries:[{a:"say \"hi\"" b:"" c:"x" d:"y"}] elf.version:"1.0" elf.fields:["a" "b" "c" "d"]})",
       {"ELF data line has more values than fields; dropping extra values{field_count=4 value_count=5}"}},
      // Fewer values: "-" and one warning per missing field.
      {"#Version: 1.0\n#Fields: a b c\n1\n", R"({elf.entries:[{a:"1" b:"-" c:"-"}] elf.version:"1.0" elf.fields:["a" "b" "c"]})",
       {"ELF data line has fewer values than fields; substituting '-'{field=b field_count=3 value_count=1}",
        "ELF data line has fewer values than fields; substituting '-'{field=c field_count=3 value_count=1}"}},
      // Line ends: CR, CRLF, mixed, blank and white-space lines; spaces and tabs between values.
      {"#Version: 1.0\r#Fields: a b\r\n\r\n  \t \n 1\t 2 \r\n3 4\n\r5 6", R"({elf.entries:[{a:"1" b:"2"} {a:"3" b:"4"} )"
       R"({a:"5" b:"6"}] elf.version:"1.0" elf.fields:["a" "b"]})"},
      // A later fields directive names the later entries; a repeated field name keeps its first place.
      {"#Version: 1.0\n#Fields: a b\n1 2\n#Fields: c a c\n3 4 5\n",
       R"({elf.entries:[{a:"1" b:"2"} {c:"5" a:"4"}] elf.version:"1.0" elf.fields:["c" "a" "c"]})"},
      {"#Version: 1.0\n#Fields: a\n-\n", R"({elf.entries:[{a:"-"}] elf.version:"1.0" elf.fields:["a"]})"},
      {"#Version: 1.0\n", R"({elf.entries:[] elf.version:"1.0" elf.fields:[]})"},
      // Refusals.
      {"#Fields: a\n1\n", "error: invalid ELF: missing #Version directive"},
      {"#Version: 1.0\n1 2\n#Fields: a b\n", "error: invalid ELF: data entry found before #Fields directive"},
      {"#Version: 1.0\n#Fields:\n1\n", "error: invalid ELF: data entry found before #Fields directive"},
      {"#Version: 1.0\n#Fields a b\n", R"(error: invalid ELF: malformed #Fields directive "#Fields a b": directive "#Fields a b" has no colon separator)"},
      {"#Version: 1.0\n#  fieldsX\n", R"(error: invalid ELF: malformed #Fields directive "#  fieldsX": directive "#  fieldsX" has no colon separator)"},
      {"#Version: 1.0\n#Fields: a b\n1 \"open\n", R"(error: invalid ELF: unterminated quoted value in data line: "1 \"open")"},
      {"\n \n", "error: invalid ELF: missing #Version directive"},
      {"", "error: cannot parse empty ELF message"},
  };
  for (const auto& c : cases) {
    // A new observer for each row keeps the warnings of one document out of the next row's
    // comparison. The debug level lets entries of lower severity through as well, so that the
    // level check below can catch them.
    auto [core, observed] = log::NewObserver(log::Level::kDebug);
    // The logger is a temporary, but observed stays valid for reading the entries after the call.
    EXPECT_EQ(Show(ParseELFText(c.document, log::Logger(core))), c.want) << c.document;
    std::vector<std::string> warnings;
    for (const auto& e : observed->All()) {
      EXPECT_EQ(e.entry.level, log::Level::kWarn);
      warnings.push_back(ShowEntry(e));
    }
    // Comparing whole vectors checks number and order too. With three fields and one value, a
    // warning for b must precede the one for c, whereas surplus values share a single warning
    // however many are dropped.
    EXPECT_EQ(warnings, c.warnings) << c.document;
  }
}

// ---------------------------------------------------------------------------------------------
// In statements of the log context.

using K = ktllog::TransformContext;

// Each test gets a parser that knows the four converters and one empty log record to work on.
// Statements reach that record through Run, Attributes shows what they changed, and observed_
// collects what the converters log.
class LogStatementsTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes googletest skip the test body, so the tests can dereference
  // parser_ without checking it.
  void SetUp() override {
    auto functions = ctxtest::Functions<K>();
    // The converters come as factories that are not tied to a context type. FactoryOf adapts each
    // to K, and the name it reports is the key under which statements find it.
    for (auto f : {NewParseCEFFactory(), NewParseLEEFFactory(), NewParseCLFFactory(), NewParseELFFactory()}) {
      functions.emplace(f->Name(), ktl::FactoryOf<K>(f));
    }
    auto [core, observed] = log::NewObserver(log::Level::kDebug);
    observed_ = observed;
    component::TelemetrySettings settings = ctxtest::NopSettings();
    // The logger has to be in place before NewParser receives the settings, since this is the way
    // ParseELF's warnings get to observed_.
    settings.Logger = log::Logger(core);
    auto p = ktllog::NewParser(functions, settings);
    ASSERT_OK(p);
    parser_.emplace(std::move(*p));
    // AppendEmpty returns handles to elements inside ld_, so what a statement writes through the
    // context can be seen through record_ afterwards.
    rl_ = ld_.ResourceLogs().AppendEmpty();
    sl_ = rl_.ScopeLogs().AppendEmpty();
    record_ = sl_.LogRecords().AppendEmpty();
  }

  // Runs one statement on the fixture's record with a context made for that call alone. The
  // returned error is true when the statement failed to parse or to run.
  Error Run(std::string_view statement) {
    K* k = ktllog::NewTransformContextPtr(rl_, sl_, record_);
    // The outcome is stored before Close because k must not be used once it is closed.
    Error err = ctxtest::Run(*parser_, *k, statement);
    k->Close();
    return err;
  }

  std::string Attributes() { return Show(record_.Attributes()); }

  // Optional because the parser can only be built in SetUp, after the function map and the
  // settings exist.
  std::optional<ktllog::Parser> parser_;
  std::shared_ptr<log::ObservedLogs> observed_;
  // Declared ahead of the three handles so that it is destroyed after them, as members go in
  // reverse order.
  plog::Logs ld_ = plog::NewLogs();
  plog::ResourceLogs rl_;
  plog::ScopeLogs sl_;
  plog::LogRecord record_;
};

// Covers the ways a statement can call a converter: by position, by name, by names in swapped
// order, and with an index on the returned map. The body is replaced between calls while the
// attributes pile up, so the final text lists them in the order they were set.
TEST_F(LogStatementsTest, ConvertersSetTheirMaps) {
  record_.Body().SetStr("CEF:0|V|P|1|100|n|5|src=10.0.0.1");
  ASSERT_OK(Run(R"(set(attributes["cef"], ParseCEF(body)))"));
  record_.Body().SetStr("LEEF:2.0|V|P|1|E|^|a=1^b=2");
  ASSERT_OK(Run(R"(set(attributes["leef"], ParseLEEF(target=body)["leef.attributes"]))"));
  record_.Body().SetStr(R"(h - - [t] "GET / HTTP/1.1" 200 5 "-" "curl")");
  ASSERT_OK(Run(R"(set(attributes["status"], ParseCLF(body, "combined")["clf.status"]))"));
  ASSERT_OK(Run(R"(set(attributes["agent"], ParseCLF(format="combined", target=body)["clf.user_agent"]))"));
  // One value for two fields makes b "-" and logs exactly one warning, the one checked at the end.
  record_.Body().SetStr("#Version: 1.0\n#Fields: a b\n1\n");
  ASSERT_OK(Run(R"(set(attributes["elf"], ParseELF(body)["elf.entries"]))"));
  EXPECT_EQ(Attributes(),
            R"({cef:{cef.version:"0" cef.device_vendor:"V" cef.device_product:"P" cef.device_version:"1" )"
            R"(cef.device_event_class_id:"100" cef.name:"n" cef.severity:"5" cef.extensions:{src:"10.0.0.1"}} )"
            R"(leef:{a:"1" b:"2"} status:200 agent:"curl" elf:[{a:"1" b:"-"}]})");
  // The ELF warning goes through the component's logger.
  auto warnings = observed_->FilterLevelExact(log::Level::kWarn);
  // Must be an ASSERT, as the next statement reads element 0. The count also proves that the other
  // converters logged no warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(ShowEntry(warnings[0]),
            "ELF data line has fewer values than fields; substituting '-'{field=b field_count=2 value_count=1}");
}

// A record that is not the function's own is refused with the function's text.
TEST(LogParsingFactoriesTest, ForeignArgumentsRecord) {
  const std::pair<ktl::dyn::FactoryPtr, std::string> cases[] = {
      {NewParseCEFFactory(), "ParseCEFFactory args must be of type *parseCEFArguments[K]"},
      {NewParseLEEFFactory(), "ParseLEEFFactory args must be of type *parseLEEFArguments[K]"},
      {NewParseCLFFactory(), "ParseCLFFactory args must be of type *parseCLFArguments[K]"},
      {NewParseELFFactory(), "ParseELFFactory args must be of type *parseELFArguments[K]"},
  };
  for (const auto& [f, want] : cases) {
    // A null record is the simplest one that is not the function's own. Each factory has to check
    // the record's type before reading from it and report a mismatch as an error.
    auto fn = f->CreateFunction(ktl::dyn::FunctionContext{}, nullptr);
    ASSERT_FALSE(fn.ok()) << f->Name();
    EXPECT_EQ(fn.error().Message(), want);
  }
}

// The format is checked while the statement is parsed, so a bad name is reported before any record
// is processed. Matching is exact: "CLF" fails on case, and an empty string is refused rather than
// taken as the default.
TEST_F(LogStatementsTest, ParseTimeChecks) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(set(attributes["x"], ParseCLF(body, "CLF")))", R"(invalid format "CLF": must be "clf" or "combined")"},
      {R"(set(attributes["x"], ParseCLF(body, "")))", R"(invalid format "": must be "clf" or "combined")"},
      {R"(set(attributes["x"], ParseCLF(body, "common")))", R"(invalid format "common": must be "clf" or "combined")"},
  };
  for (const auto& [statement, want] : cases) {
    auto st = parser_->ParseStatement(statement);
    ASSERT_FALSE(st.ok()) << statement;
    // A substring search leaves room for context that the parser may put around the function's own
    // message.
    EXPECT_NE(st.error().Message().find(want), std::string::npos) << st.error().Message();
  }
  EXPECT_OK(parser_->ParseStatement(R"(set(attributes["x"], ParseCLF(body, "clf")))"));
  // With the argument left out the format is "clf", so this must parse just like the explicit form
  // above.
  EXPECT_OK(parser_->ParseStatement(R"(set(attributes["x"], ParseCLF(body)))"));
}

// A failing converter fails its statement and leaves the record as it was.
TEST_F(LogStatementsTest, RunTimeErrorsLeaveTheRecordUnchanged) {
  // The text "v" gets past the type check and fails inside each parser, while the integer fails
  // before any parsing starts. An attribute that does not exist is refused with the same type
  // error as the integer.
  record_.Attributes().PutStr("keep", "v");
  record_.Attributes().PutInt("n", 7);
  const std::pair<std::string, std::string> cases[] = {
      {R"(set(attributes["x"], ParseCEF(attributes["keep"])))", "invalid CEF message: 'CEF:' not found"},
      {R"(set(attributes["x"], ParseLEEF(attributes["keep"])))", "invalid LEEF message: 'LEEF:' not found"},
      {R"(set(attributes["x"], ParseCLF(attributes["keep"])))", R"(invalid CLF message: does not match expected "clf" format)"},
      {R"(set(attributes["x"], ParseELF(attributes["keep"])))", "invalid ELF: data entry found before #Fields directive"},
      {R"(set(attributes["x"], ParseCEF("")))", "cannot parse empty CEF message"},
      {R"(set(attributes["x"], ParseCEF(attributes["missing"])))", "expected string but got"},
      {R"(set(attributes["x"], ParseCEF(attributes["n"])))", "expected string but got"},
      {R"(set(attributes["x"], ParseLEEF(attributes["n"])))", "expected string but got"},
      {R"(set(attributes["x"], ParseCLF(attributes["n"], "combined")))", "expected string but got"},
      {R"(set(attributes["x"], ParseELF(attributes["n"])))", "expected string but got"},
  };
  for (const auto& [statement, want] : cases) {
    // Taken anew for each statement, so a record changed by one row is blamed on that row and not
    // on those after it.
    const std::string before = Attributes();
    Error err = Run(statement);
    ASSERT_TRUE(err) << statement;
    EXPECT_NE(err.Message().find(want), std::string::npos) << statement << ": " << err.Message();
    EXPECT_EQ(Attributes(), before) << statement;
  }
}

// One parsed expression per converter, shared by threads that each evaluate it on records of
// their own; the first calls also race to compile the line patterns.
TEST_F(LogStatementsTest, ManyThreadsShareTheConverters) {
  // Every row is built so that its result contains "agent", which lets the threads share one
  // check. In the first, \x41 decodes to A and the result is "agent A".
  const std::pair<std::string, std::string> cases[] = {
      {R"(ParseCLF(body, "combined")["clf.user_agent"])", R"(h - - [t] "GET / HTTP/1.1" 200 5 "-" "agent \x41")"},
      {R"(ParseCLF(body)["clf.request_uri"])", R"(h - - [t] "GET /agent HTTP/1.1" 200 5)"},
      {R"(ParseCEF(body)["cef.extensions"]["a"])", "CEF:0|V|P|1|100|n|5|a=agent"},
      {R"(ParseLEEF(body)["leef.attributes"]["a"])", "LEEF:2.0|V|P|1|E|^|a=agent"},
      {R"(ParseELF(body)["elf.entries"][0]["a"])", "#Version: 1.0\n#Fields: a\nagent"},
  };
  // Filled completely before the first thread starts and only read afterwards, so the vector needs
  // no lock. What is under test is concurrent Eval on the same expression.
  std::vector<ktl::ValueExpression<K>> expressions;
  for (const auto& c : cases) {
    auto e = parser_->ParseValueExpression(c.first);
    ASSERT_OK(e);
    expressions.push_back(std::move(*e));
  }
  constexpr int kThreads = 8, kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are starting. The other
    // captures are references and stay valid because the joins below come before those objects go
    // out of scope.
    threads.emplace_back([&, t] {
      plog::Logs ld = plog::NewLogs();
      auto rl = ld.ResourceLogs().AppendEmpty();
      auto sl = rl.ScopeLogs().AppendEmpty();
      auto record = sl.LogRecords().AppendEmpty();
      for (int i = 0; i < kRounds; ++i) {
        // Threads start at different rows and step through all five: thread 0 goes 0, 1, 2 and so
        // on, thread 7 begins at row 2. Threads 0 and 5 both start at row 0, so one expression is
        // also hit by two threads at once, and 50 rounds give each thread ten passes over every
        // row.
        const size_t which = static_cast<size_t>(t + i) % std::size(cases);
        record.Body().SetStr(cases[which].second);
        K* k = ktllog::NewTransformContextPtr(rl, sl, record);
        auto v = expressions[which].Eval(Context(), *k);
        // v is examined after the context is closed, so the value must not depend on the context
        // that produced it.
        k->Close();
        // In a lambda ASSERT returns from the lambda only, so a failure ends this one thread and
        // the others carry on.
        ASSERT_OK(v);
        EXPECT_NE(ctxtest::Show(*v).find("agent"), std::string::npos) << cases[which].first;
      }
    });
  }
  // A std::thread destroyed while still joinable terminates the process, so each must be joined
  // before the vector goes away.
  for (auto& th : threads) th.join();
}

// nginx on loopback writes a real combined access log; every line reads with "combined" and
// none with "clf".
TEST_F(LogStatementsTest, ParseCLFOnTheAccessLogOfRealNginx) {
  KES_REQUIRE_PEER("nginx");
  // mkdtemp replaces the X characters in place, so this must be a writable array, and dir may be
  // built from it only after the call.
  char tmpl[] = "/tmp/kes-clf-nginx-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  std::vector<std::string> lines;
  {
    // The inner block ends this object's lifetime before the directory it writes to is removed;
    // only the copied lines outlive it.
    kes::testing::NginxLog nginx;
    nginx.Start(dir);
    // A fatal failure inside Start returns from Start alone, so the test has to look for it and
    // stop by itself.
    if (HasFatalFailure()) return;
    nginx.Send("GET /api/users?id=7&x=%20y HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/7.88.1\r\nReferer: "
               "http://example.test/start\r\nConnection: close\r\n\r\n");
    // The quotes and the backslash test the round trip: nginx writes them to its log as hex
    // escapes, and the parser must restore the original agent text.
    nginx.Send("POST /missing HTTP/1.0\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) \"quoted\" \\ back\r\n\r\n");
    nginx.Send("HEAD / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // Not a valid request line, so nginx answers 400 and logs the raw text as the request.
    nginx.Send("BROKEN\r\n\r\n");
    // Four requests are sent above; the fifth line is the GET /ready that comes first in the log,
    // as the first wanted row shows.
    nginx.WaitForLines(5);
    nginx.Stop();
    lines = nginx.Lines();
  }
  std::filesystem::remove_all(dir);
  // The loop below uses the line's index for want as well, so a different count must stop the test
  // here.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  struct Want {
    std::string request, method, uri, protocol;
    int64_t status;
    std::string referer, agent;
  } want[] = {
      {"GET /ready HTTP/1.0", "GET", "/ready", "HTTP/1.0", 200, "-", "-"},
      {"GET /api/users?id=7&x=%20y HTTP/1.1", "GET", "/api/users?id=7&x=%20y", "HTTP/1.1", 200,
       "http://example.test/start", "curl/7.88.1"},
      {"POST /missing HTTP/1.0", "POST", "/missing", "HTTP/1.0", 404, "-",
       R"(Mozilla/5.0 (X11; Linux x86_64) "quoted" \ back)"},
      {"HEAD / HTTP/1.1", "HEAD", "/", "HTTP/1.1", 200, "-", "-"},
      {"BROKEN", "", "", "", 400, "-", "-"},
  };
  auto combined = parser_->ParseValueExpression(R"(ParseCLF(body, "combined"))");
  auto common = parser_->ParseValueExpression(R"(ParseCLF(body))");
  ASSERT_OK(combined);
  ASSERT_OK(common);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // The newline added here is one the parser has to trim before it matches the line.
    record_.Body().SetStr(lines[i] + "\n");
    K* k = ktllog::NewTransformContextPtr(rl_, sl_, record_);
    auto v = combined->Eval(Context(), *k);
    // The plain format must match the whole line, so the trailing referer and agent make it fail
    // instead of being dropped.
    auto refused = common->Eval(Context(), *k);
    k->Close();
    ASSERT_OK(v);
    EXPECT_FALSE(refused.ok());
    pcommon::Map m = v->AsPMap();
    // Returns an empty string for a key that is not in the map. The BROKEN request has no spaces
    // and so gets no method, URI or protocol, which is why its wanted row holds empty strings for
    // them.
    auto str = [&](const char* key) {
      auto [e, ok] = m.Get(key);
      return ok ? std::string(e.Str()) : std::string();
    };
    EXPECT_EQ(str("clf.remote_host"), "127.0.0.1");
    EXPECT_EQ(str("clf.rfc931"), "-");
    EXPECT_EQ(str("clf.auth_user"), "-");
    EXPECT_FALSE(str("clf.timestamp").empty());
    EXPECT_EQ(str("clf.request"), want[i].request);
    EXPECT_EQ(str("clf.method"), want[i].method);
    EXPECT_EQ(str("clf.request_uri"), want[i].uri);
    EXPECT_EQ(str("clf.protocol"), want[i].protocol);
    EXPECT_EQ(m.Get("clf.status").first.Int(), want[i].status);
    auto [bytes, has_bytes] = m.Get("clf.bytes");
    // The size depends on what the server sends back, so only the presence, the integer type and
    // the sign are checked.
    EXPECT_TRUE(has_bytes && bytes.Type() == pcommon::ValueType::Int && bytes.Int() >= 0);
    EXPECT_EQ(str("clf.referer"), want[i].referer);
    EXPECT_EQ(str("clf.user_agent"), want[i].agent);
  }
}

}  // namespace
}  // namespace kes::transformprocessor::logparsingfuncs
