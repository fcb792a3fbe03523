// set_semconv_span_name through the span context's parser: the argument checks when a statement is
// parsed, the naming rules per span kind and attribute family, and the former-name attribute.
#include "collection/processor/transformprocessor/internal/traces/semconv_span_name.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "core/pdata/pcommon/value.h"
#include "core/pdata/ptrace/generated_wrappers.h"
#include "core/pdata/ptrace/traces.h"
#include "tools/testmain/status_matchers.h"

namespace kes::transformprocessor::traces {
namespace {

using K = ktlspan::TransformContext;

// Holds a parser whose function table contains just set_semconv_span_name, and one resource and
// scope into which a test puts its spans. GoogleTest builds a new fixture for each test, so spans
// and parser are not carried from one test to the next. The span objects act as handles: Run takes
// one by value, yet the caller sees the new name and attributes through its own copy.
class SemconvSpanNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = ktlspan::NewParser({{"set_semconv_span_name", NewSetSemconvSpanNameFactory()}}, ctxtest::NopSettings());
    ASSERT_OK(p);
    // The parser can be made only once its Result has been checked, which is why the field is an
    // optional filled here. If the check above fails, SetUp returns early and GoogleTest does not
    // run the test body, so tests may use parser_ without testing it for a value.
    parser_.emplace(std::move(*p));
    rs_ = td_.ResourceSpans().AppendEmpty();
    ss_ = rs_.ScopeSpans().AppendEmpty();
  }

  // A new span of the kind with the name "original" and the attributes.
  ptrace::Span NewSpan(ptrace::SpanKind kind, const pcommon::RawMap& attrs) {
    ptrace::Span s = ss_.Spans().AppendEmpty();
    // This name marks an untouched span: a test that expects "original" afterwards is saying that
    // no rule gave the span another name.
    s.SetName("original");
    s.SetKind(kind);
    // EXPECT_OK and not ASSERT_OK, because the ASSERT macros return without a value and so cannot
    // stand in a function that returns a span.
    EXPECT_OK(s.Attributes().FromRaw(attrs));
    return s;
  }

  // Runs the statement on the span; the error of parsing or running, or nothing.
  Error Run(const std::string& statement, ptrace::Span span) {
    auto st = parser_->ParseStatement(statement);
    // Parse errors and run errors leave through the same return value, so callers check one
    // result. After a parse error no context has been made and there is nothing to close.
    if (!st.ok()) return st.error();
    K* k = ktlspan::NewTransformContextPtr(rs_, ss_, span);
    // The error is copied out before Close, so the context is closed whether or not the statement
    // succeeded, and k is not used afterwards.
    Error err = st->Execute(Context(), *k).err;
    k->Close();
    return err;
  }

  std::optional<ktlspan::Parser> parser_;
  // The batch behind rs_ and ss_, which SetUp takes from it; spans from NewSpan are appended here
  // and stay for the whole test.
  ptrace::Traces td_ = ptrace::NewTraces();
  ptrace::ResourceSpans rs_;
  ptrace::ScopeSpans ss_;
};

TEST_F(SemconvSpanNameTest, ArgumentChecks) {
  // Pairs of a statement and the error text it must give; an empty text means that it must parse.
  // The long version has 7 characters before its 260 letters, 267 in all, and so passes the limit
  // of 256.
  const std::pair<std::string, std::string> cases[] = {
      {R"(set_semconv_span_name("1.37.0"))", ""},
      {R"(set_semconv_span_name("1.38.0"))", ""},
      {R"(set_semconv_span_name("v1.39"))", ""},
      {R"(set_semconv_span_name("1.40.0"))", ""},
      {R"(set_semconv_span_name("1.40.0+build.1"))", ""},
      {R"(set_semconv_span_name("1.40.0-rc.1"))", ""},
      {R"(set_semconv_span_name("1.38.0", "span.original_name"))", ""},
      {R"(set_semconv_span_name(semconv_version="1.38.0", original_span_name_attribute="x"))", ""},
      {R"(set_semconv_span_name("1.36.0"))", R"(unsupported semconv version "1.36.0": must be between 1.37.0 and 1.40.0)"},
      {R"(set_semconv_span_name("1.36.99"))", R"(unsupported semconv version "1.36.99": must be between 1.37.0 and 1.40.0)"},
      {R"(set_semconv_span_name("1.37.0-rc.1"))",
       R"(unsupported semconv version "1.37.0-rc.1": must be between 1.37.0 and 1.40.0)"},
      {R"(set_semconv_span_name("1.40.1"))", R"(unsupported semconv version "1.40.1": must be between 1.37.0 and 1.40.0)"},
      {R"(set_semconv_span_name("1.41.0"))", R"(unsupported semconv version "1.41.0": must be between 1.37.0 and 1.40.0)"},
      {R"(set_semconv_span_name("2"))", R"(unsupported semconv version "2": must be between 1.37.0 and 1.40.0)"},
      {R"(set_semconv_span_name("latest"))", R"(failed to parse semconv version "latest": invalid semantic version)"},
      {R"(set_semconv_span_name(""))", R"(failed to parse semconv version "": invalid semantic version)"},
      {"set_semconv_span_name(\"1.38.0-" + std::string(260, 'a') + "\")",
       "failed to parse semconv version \"1.38.0-" + std::string(260, 'a') +
           "\": version string is too long (max 256 bytes)"},
      {R"(set_semconv_span_name("1.38.0", ""))", "originalSpanNameAttribute cannot be an empty string"},
  };
  for (const auto& [statement, want] : cases) {
    auto st = parser_->ParseStatement(statement);
    if (want.empty()) {
      EXPECT_OK(st) << statement;
    } else {
      // Must be an ASSERT, since the next line reads the error, which exists only when parsing
      // failed.
      ASSERT_FALSE(st.ok()) << statement;
      // Searches for the text within the message, so anything the parser puts around the
      // function's own error does not matter.
      EXPECT_NE(st.error().Message().find(want), std::string::npos) << st.error().Message();
    }
  }
}

// Runs one table of spans through the same statement. The cases show which attribute families
// count for a kind: a client span can be named from HTTP, RPC, database or messaging attributes, a
// server span from the same families except database, and a producer span from messaging but not
// HTTP. Where two families are present, HTTP goes before RPC and RPC before database. Without the
// system attribute, RPC, database and messaging attributes leave the name alone.
TEST_F(SemconvSpanNameTest, Naming) {
  using ptrace::SpanKind;
  constexpr SpanKind kServer = ptrace::SpanKindServer, kClient = ptrace::SpanKindClient,
                     kProducer = ptrace::SpanKindProducer, kConsumer = ptrace::SpanKindConsumer,
                     kInternal = ptrace::SpanKindInternal, kUnspecified = ptrace::SpanKindUnspecified;
  // Database and messaging names are an operation followed by a target, either of which may be
  // missing. For a database the target is the collection, else the procedure, each prefixed by the
  // namespace if there is one, then the namespace alone, then address and port: "SELECT", "shop"
  // and "orders" give "SELECT shop.orders". For messaging it is (temporary), (anonymous), the
  // template, the destination name, then address and port. The system name is used when operation
  // and target are both absent.
  struct Case {
    // Printed with each failed check, as the loop below would otherwise not tell which row failed.
    const char* what;
    SpanKind kind;
    // Serves twice: as the attributes the span starts with and as those it must still have after
    // the run.
    pcommon::RawMap attrs;
    // Empty values are not handled alike across families, and the rows fix this. An empty route
    // still counts, giving "GET " with a trailing space, but an empty method lets RPC name the
    // span. An empty database operation is dropped, giving "c", whereas an empty messaging
    // operation is kept before its destination, giving " orders" with a leading space, and keeps
    // the current name when there is no destination.
    std::string want;
  } cases[] = {
      // HTTP
      {"server route", kServer, {{"http.request.method", "GET"}, {"http.route", "/users/{id}"}}, "GET /users/{id}"},
      {"server method only", kServer, {{"http.request.method", "GET"}}, "GET"},
      {"server older method key", kServer, {{"http.method", "POST"}}, "POST"},
      {"newer method key first", kServer, {{"http.method", "POST"}, {"http.request.method", "PUT"}}, "PUT"},
      {"server ignores url.template", kServer, {{"http.request.method", "GET"}, {"url.template", "/t"}}, "GET"},
      {"client template", kClient, {{"http.request.method", "GET"}, {"url.template", "/items/{id}"}}, "GET /items/{id}"},
      {"client ignores http.route", kClient, {{"http.request.method", "GET"}, {"http.route", "/r"}}, "GET"},
      {"route without method", kServer, {{"http.route", "/r"}}, "original"},
      {"empty route is present", kServer, {{"http.request.method", "GET"}, {"http.route", ""}}, "GET "},
      {"HTTP before RPC", kServer, {{"http.request.method", "GET"}, {"rpc.system", "grpc"}}, "GET"},
      {"empty method yields nothing", kServer, {{"http.request.method", ""}, {"rpc.system", "grpc"}}, "grpc"},
      // RPC
      {"rpc service and method", kServer,
       {{"rpc.system", "grpc"}, {"rpc.service", "Greeter"}, {"rpc.method", "SayHello"}}, "Greeter/SayHello"},
      {"rpc service only", kServer, {{"rpc.system", "grpc"}, {"rpc.service", "Greeter"}}, "Greeter/*"},
      {"rpc method only", kClient, {{"rpc.system.name", "grpc"}, {"rpc.method", "SayHello"}}, "SayHello"},
      {"rpc system only", kServer, {{"rpc.system", "grpc"}}, "grpc"},
      {"rpc grpc keys", kClient,
       {{"rpc.system", "grpc"}, {"rpc.grpc.service", "S"}, {"rpc.grpc.method", "M"}}, "S/M"},
      {"rpc without system", kServer, {{"rpc.service", "Greeter"}, {"rpc.method", "SayHello"}}, "original"},
      // Database
      {"db operation and collection", kClient,
       {{"db.system.name", "postgresql"}, {"db.operation.name", "SELECT"}, {"db.namespace", "shop"},
        {"db.collection.name", "orders"}},
       "SELECT shop.orders"},
      {"db query summary wins", kClient,
       {{"db.system.name", "postgresql"}, {"db.operation.name", "SELECT"}, {"db.namespace", "shop"},
        {"db.collection.name", "orders"}, {"db.query.summary", "SELECT orders"}},
       "SELECT orders"},
      {"db address and integer port", kClient,
       {{"db.system.name", "postgresql"}, {"server.address", "db1"}, {"server.port", 5432}}, "db1:5432"},
      {"db address only", kClient, {{"db.system", "mysql"}, {"server.address", "db1"}}, "db1"},
      {"db port without address", kClient, {{"db.system", "mysql"}, {"server.port", 3306}}, "mysql"},
      {"db collection without namespace", kClient, {{"db.system", "mysql"}, {"db.collection.name", "t"}}, "t"},
      {"db procedure", kClient,
       {{"db.system", "mssql"}, {"db.operation", "EXEC"}, {"db.name", "crm"}, {"db.stored_procedure.name", "p1"}},
       "EXEC crm.p1"},
      {"db collection before procedure", kClient,
       {{"db.system", "mssql"}, {"db.collection.name", "c"}, {"db.stored_procedure.name", "p"}}, "c"},
      {"db namespace only", kClient, {{"db.system", "redis"}, {"db.namespace", "0"}}, "0"},
      {"db namespace before address", kClient,
       {{"db.system", "redis"}, {"db.namespace", "0"}, {"server.address", "h"}}, "0"},
      {"db empty namespace falls to address", kClient,
       {{"db.system", "redis"}, {"db.namespace", ""}, {"server.address", "h"}}, "h"},
      {"db operation only", kClient, {{"db.system", "redis"}, {"db.operation.name", "GET"}}, "GET"},
      {"db empty operation uses target", kClient,
       {{"db.system", "redis"}, {"db.operation.name", ""}, {"db.collection.name", "c"}}, "c"},
      {"db system only", kClient, {{"db.system.name", "sqlite"}}, "sqlite"},
      {"db without system", kClient, {{"db.operation.name", "SELECT"}, {"db.collection.name", "c"}}, "original"},
      {"server has no db step", kServer, {{"db.system.name", "postgresql"}, {"db.operation.name", "SELECT"}}, "original"},
      {"client RPC before db", kClient, {{"rpc.system", "grpc"}, {"db.system", "x"}}, "grpc"},
      // Messaging
      {"producer operation and destination", kProducer,
       {{"messaging.system", "kafka"}, {"messaging.operation.name", "send"}, {"messaging.destination.name", "orders"}},
       "send orders"},
      {"temporary flag", kProducer,
       {{"messaging.system", "kafka"}, {"messaging.operation.name", "send"}, {"messaging.destination.name", "orders"},
        {"messaging.destination.temporary", true}},
       "send (temporary)"},
      {"temporary as text does not count", kProducer,
       {{"messaging.system", "kafka"}, {"messaging.operation.name", "send"}, {"messaging.destination.name", "orders"},
        {"messaging.destination.temporary", "true"}},
       "send orders"},
      {"temporary false does not count", kProducer,
       {{"messaging.system", "kafka"}, {"messaging.destination.temporary", false}}, "kafka"},
      {"anonymous flag", kConsumer,
       {{"messaging.system", "rabbitmq"}, {"messaging.destination.anonymous", true},
        {"messaging.destination.template", "t"}},
       "(anonymous)"},
      {"temporary before anonymous", kConsumer,
       {{"messaging.system", "rabbitmq"}, {"messaging.destination.anonymous", true},
        {"messaging.destination.temporary", true}},
       "(temporary)"},
      {"template before name", kConsumer,
       {{"messaging.system", "kafka"}, {"messaging.destination.template", "/orders/{id}"},
        {"messaging.destination.name", "/orders/7"}},
       "/orders/{id}"},
      {"older operation and destination keys", kConsumer,
       {{"messaging.system", "kafka"}, {"messaging.operation", "receive"}, {"messaging.destination", "q"}},
       "receive q"},
      {"destination from address and port", kProducer,
       {{"messaging.system", "kafka"}, {"server.address", "broker"}, {"server.port", 9092}}, "broker:9092"},
      {"operation without destination", kProducer, {{"messaging.system", "kafka"}, {"messaging.operation.name", "send"}},
       "send"},
      {"consumer system only", kConsumer, {{"messaging.system", "rabbitmq"}}, "rabbitmq"},
      {"empty operation with destination", kProducer,
       {{"messaging.system", "kafka"}, {"messaging.operation.name", ""}, {"messaging.destination.name", "orders"}},
       " orders"},
      {"empty operation without destination", kProducer,
       {{"messaging.system", "kafka"}, {"messaging.operation.name", ""}}, "original"},
      {"messaging without system", kProducer, {{"messaging.operation.name", "send"}}, "original"},
      {"server messaging", kServer, {{"messaging.system", "kafka"}, {"messaging.operation.name", "process"}}, "process"},
      {"client messaging after db", kClient,
       {{"messaging.system", "kafka"}, {"messaging.operation.name", "send"}}, "send"},
      {"producer ignores HTTP", kProducer, {{"http.request.method", "GET"}}, "original"},
      // Other kinds and value types
      {"internal keeps name", kInternal, {{"http.request.method", "GET"}, {"messaging.system", "kafka"}}, "original"},
      {"unspecified keeps name", kUnspecified, {{"http.request.method", "GET"}}, "original"},
      {"non-string method", kServer, {{"http.request.method", 7}, {"http.route", true}}, "7 true"},
      {"no attributes", kServer, {}, "original"},
  };
  // The spans pile up in the same scope, which does no harm because a run is given one span and
  // the checks read that span only.
  for (const auto& c : cases) {
    ptrace::Span s = NewSpan(c.kind, c.attrs);
    // The checks are EXPECTs, so a wrong row is reported and the remaining rows still run.
    EXPECT_OK(Run(R"(set_semconv_span_name("1.38.0"))", s)) << c.what;
    EXPECT_EQ(s.Name(), c.want) << c.what;
    // With no second argument the function may change the name only; comparing the whole map
    // catches an attribute that was added, removed or altered.
    EXPECT_TRUE(s.Attributes().AsRaw() == c.attrs) << c.what << ": attributes changed";
  }
}

// The second argument names the attribute that receives the former name. It is written only when
// the name really changes, so the cases below pair one rename with three runs that must leave the
// attributes as they were.
TEST_F(SemconvSpanNameTest, OriginalNameAttribute) {
  const std::string statement = R"(set_semconv_span_name("1.38.0", "span.original_name"))";
  // Renamed: the former name is stored, replacing an earlier value of another type.
  ptrace::Span renamed = NewSpan(ptrace::SpanKindServer, {{"http.request.method", "GET"}, {"span.original_name", 1}});
  ASSERT_OK(Run(statement, renamed));
  EXPECT_EQ(renamed.Name(), "GET");
  // The integer 1 has become the string "original". Comparing whole maps also shows that the
  // method attribute survived and that the former name was not added under a second key.
  EXPECT_TRUE(renamed.Attributes().AsRaw() ==
              (pcommon::RawMap{{"http.request.method", "GET"}, {"span.original_name", "original"}}));

  // The derived name equals the current one: nothing is written.
  ptrace::Span same = NewSpan(ptrace::SpanKindServer, {{"http.request.method", "original"}});
  // The method is the text "original", so the HTTP rule does yield a name, but one equal to the
  // name the span already has.
  ASSERT_OK(Run(statement, same));
  EXPECT_EQ(same.Name(), "original");
  EXPECT_TRUE(same.Attributes().AsRaw() == (pcommon::RawMap{{"http.request.method", "original"}}));

  // An internal span: no rule, no attribute.
  ptrace::Span internal = NewSpan(ptrace::SpanKindInternal, {{"http.request.method", "GET"}});
  ASSERT_OK(Run(statement, internal));
  EXPECT_EQ(internal.Name(), "original");
  // The one attribute left is the method, so the former name was not stored.
  EXPECT_EQ(internal.Attributes().Len(), 1);

  // Run twice: the second run keeps the name and so leaves the stored former name alone.
  ASSERT_OK(Run(statement, renamed));
  // The second run derives "GET" for a span already called "GET". If it wrote the attribute
  // anyway, "GET" would replace "original" and the real former name would be lost.
  EXPECT_TRUE(renamed.Attributes().AsRaw() ==
              (pcommon::RawMap{{"http.request.method", "GET"}, {"span.original_name", "original"}}));
}

// Runs a single parsed statement from several threads at once, each on a batch of its own. Any
// state kept in the statement between runs could mix up names across threads, which the checks at
// the end would show.
TEST_F(SemconvSpanNameTest, ManyThreadsShareOneStatement) {
  auto st = parser_->ParseStatement(R"(set_semconv_span_name("1.40.0", "former"))");
  ASSERT_OK(st);
  constexpr int kThreads = 4, kSpans = 200;
  // All batches are built before the first thread starts, because push_back may move the elements
  // while the threads hold references into this vector.
  std::vector<ptrace::Traces> batches;
  for (int t = 0; t < kThreads; ++t) {
    batches.push_back(ptrace::NewTraces());
    auto ss = batches.back().ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
    for (int i = 0; i < kSpans; ++i) {
      auto s = ss.Spans().AppendEmpty();
      s.SetKind(ptrace::SpanKindClient);
      s.SetName("n" + std::to_string(i));
      // The system attribute is what lets the database rule apply. With no operation, collection
      // or namespace present, the name comes from the address and port, which differ for each
      // thread and span.
      s.Attributes().PutStr("db.system.name", "postgresql");
      s.Attributes().PutInt("server.port", i);
      s.Attributes().PutStr("server.address", "h" + std::to_string(t));
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The other
    // locals are captured by reference and outlive the threads, which are joined before the test
    // returns.
    threads.emplace_back([&, t] {
      auto rs = batches[t].ResourceSpans().At(0);
      auto ss = rs.ScopeSpans().At(0);
      for (int i = 0; i < kSpans; ++i) {
        K* k = ktlspan::NewTransformContextPtr(rs, ss, ss.Spans().At(i));
        // An ASSERT here would leave the lambda before Close, so a failed run is only recorded.
        EXPECT_OK(st->Execute(Context(), *k).err);
        k->Close();
      }
    });
  }
  // Every thread must be finished before this one reads the spans they wrote.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    auto spans = batches[t].ResourceSpans().At(0).ScopeSpans().At(0).Spans();
    for (int i = 0; i < kSpans; ++i) {
      // Thread index and span index are both in the name: span 17 of batch 2 must be "h2:17" with
      // the former name "n17". Span 0 has port 0, which still counts as a port and gives "h2:0".
      EXPECT_EQ(spans.At(i).Name(), "h" + std::to_string(t) + ":" + std::to_string(i));
      auto [former, ok] = spans.At(i).Attributes().Get("former");
      // Stops here if the attribute is missing, since the next line reads its value.
      ASSERT_TRUE(ok);
      EXPECT_EQ(former.Str(), "n" + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace kes::transformprocessor::traces
