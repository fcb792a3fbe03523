// The identifier converters: conversions and their errors, UUIDs checked by Python's uuid module,
// the order of version-7 values across threads, and IsRootSpan (the record checks are in
// registry_test.cc).
#include "collection/pkg/ktl/ktlfuncs/identifiers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "collection/pkg/ktl/ktlfuncs/text_parsing_testutil.h"
#include "tools/testmain/command.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl::ktlfuncs {
namespace {

using testutil::ConverterFixture;
using testutil::K;

ptrace::Span SpanOf(dyn::TCtx t) { return Record<K>(t).span(); }

// Injected UUID factories are appended after the standard ones of the same name, and the tests
// that pass a clock or random source rely on the later entry taking effect. A clock alone leaves
// random null, which selects the kernel's source.
std::vector<dyn::FactoryPtr> Functions(std::shared_ptr<const Clock> clock = nullptr, RandomSource random = nullptr) {
  auto fs = IdentifierConverters();
  fs.push_back(NewIsRootSpanFactory(&SpanOf));
  if (clock != nullptr || random != nullptr) {
    fs.push_back(NewUUIDFactory(random));
    fs.push_back(NewUUIDv7Factory(std::move(clock), random));
  }
  return fs;
}

class IdentifiersTest : public ::testing::Test {
 protected:
  // The value of expr on a fresh span, or "error: ..." / "parse: ...".
  std::string Eval(ConverterFixture& f, const std::string& expr) { return f.Eval(expr, ""); }

  // n results of expr, evaluated one after another.
  std::vector<std::string> Texts(ConverterFixture& f, const std::string& expr, int n) {
    // A parse failure is recorded without ending the test, and the loop condition then skips the
    // evaluations. The caller gets a shorter or empty list, so a test that indexes the result
    // depends on the expression being valid.
    auto e = f.parser().ParseValueExpression(expr);
    EXPECT_TRUE(e.ok());
    std::vector<std::string> out;
    auto span = ptrace::NewSpan();
    K k(span.view());
    for (int i = 0; i < n && e.ok(); ++i) {
      auto v = e->Eval(Context(), k);
      if (!v.ok()) {
        ADD_FAILURE() << v.error().Message();
        break;
      }
      // Copies the text into a string of its own, since v is gone after this round.
      out.emplace_back(v->AsString());
    }
    return out;
  }

  ConverterFixture f_{Functions()};
};

// Thirty-two digits for the 16 bytes 01 to 10, the hex form of a trace or profile identifier.
constexpr char kHex16[] = "0102030405060708090a0b0c0d0e0f10";

TEST_F(IdentifiersTest, Conversions) {
  // The wanted text names the type, so a converter that returned plain bytes or the wrong
  // identifier kind would fail here too. The attribute cases parse without trouble because their
  // targets are not literals, and fail on evaluation.
  const std::pair<std::string, std::string> cases[] = {
      {"TraceID(0x0102030405060708090a0b0c0d0e0f10)", "pcommon.TraceID 0102030405060708090a0b0c0d0e0f10"},
      {"TraceID(\"0102030405060708090a0b0c0d0e0f10\")", "pcommon.TraceID 0102030405060708090a0b0c0d0e0f10"},
      {"TraceID(\"A0B1C2D3E4F5A6B7C8D9EAFBACBDCEDF\")", "pcommon.TraceID a0b1c2d3e4f5a6b7c8d9eafbacbdcedf"},
      {"TraceID(\"aBcDeF0123456789aBcDeF0123456789\")", "pcommon.TraceID abcdef0123456789abcdef0123456789"},
      // Sixteen ASCII bytes are a raw identifier, not hex.
      {"TraceID(\"abcdefghijklmnop\")", "pcommon.TraceID 6162636465666768696a6b6c6d6e6f70"},
      {"TraceID(0x00000000000000000000000000000000)", "pcommon.TraceID 00000000000000000000000000000000"},
      {"SpanID(\"0102030405060708\")", "pcommon.SpanID 0102030405060708"},
      {"SpanID(0xfffefdfcfbfaf9f8)", "pcommon.SpanID fffefdfcfbfaf9f8"},
      // An integer is its 8 big-endian bytes.
      {"SpanID(258)", "pcommon.SpanID 0000000000000102"},
      {"ProfileID(\"0102030405060708090a0b0c0d0e0f10\")", "pprofile.ProfileID 0102030405060708090a0b0c0d0e0f10"},
      {"ProfileID(0xffffffffffffffffffffffffffffffff)", "pprofile.ProfileID ffffffffffffffffffffffffffffffff"},
      // Failures read from the telemetry.
      {"TraceID(attributes[\"missing\"])",
       "error: TraceID: could not decode ID: invalid length: expected 16 or 32 bytes, got 0"},
      {"SpanID(attributes[\"in\"])", "error: SpanID: could not decode ID: invalid length: expected 8 or 16 bytes, got 0"},
      {"TraceID(attributes)", "error: unsupported type: pcommon.Map"},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(Eval(f_, expr), want) << expr;
}

// Targets read per evaluation: the input text in attributes["in"].
TEST_F(IdentifiersTest, ConversionsOfTelemetry) {
  // The bad hex cases have exactly the hex length, since any other length is refused before a
  // digit is looked at. Their faults sit at the first and at the last position, which shows that
  // the whole text is decoded.
  const testutil::EvalCase cases[] = {
      {"TraceID(attributes[\"in\"])", kHex16, "pcommon.TraceID 0102030405060708090a0b0c0d0e0f10"},
      {"SpanID(attributes[\"in\"])", "0a0B0c0D0e0F1011", "pcommon.SpanID 0a0b0c0d0e0f1011"},
      {"SpanID(attributes[\"in\"])", "abcdefghijkl",
       "error: SpanID: could not decode ID: invalid length: expected 8 or 16 bytes, got 12"},
      {"TraceID(attributes[\"in\"])", "0102030405060708090a0b0c0d0e0f1g",
       "error: TraceID: could not decode ID: invalid hex: encoding/hex: invalid byte: U+0067 'g'"},
      {"TraceID(attributes[\"in\"])", "x102030405060708090a0b0c0d0e0f10",
       "error: TraceID: could not decode ID: invalid hex: encoding/hex: invalid byte: U+0078 'x'"},
      {"ProfileID(attributes[\"in\"])", "0102030405060708090a0b0c0d0e0f1 ",
       "error: ProfileID: could not decode ID: invalid hex: encoding/hex: invalid byte: U+0020 ' '"},
      {"ProfileID(attributes[\"in\"])", std::string(33, 'a'),
       "error: ProfileID: could not decode ID: invalid length: expected 16 or 32 bytes, got 33"},
      // Bytes that are UTF-8 of another length count as bytes.
      {"SpanID(attributes[\"in\"])", "ééé", "error: SpanID: could not decode ID: invalid length: expected 8 or 16 bytes, got 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(f_.Eval(c.expr, c.in), c.want) << c.expr << " of " << c.in;
}

TEST_F(IdentifiersTest, ErrorsKeepBothCauses) {
  // Returns the evaluation error for the text stored in attributes["in"]. The checks inside use
  // EXPECT because ASSERT needs a function returning void; an unexpected success yields an empty
  // Error, which then fails the cause checks below.
  auto run = [&](const std::string& expr, const std::string& in) -> Error {
    auto e = f_.parser().ParseValueExpression(expr);
    EXPECT_TRUE(e.ok());
    auto span = ptrace::NewSpan();
    span.view().Attributes().PutStr("in", in);
    K k(span.view());
    auto v = e->Eval(Context(), k);
    EXPECT_FALSE(v.ok());
    return v.ok() ? Error() : v.error();
  };
  // Three bytes are neither 16 nor 32, so this takes the length branch.
  const Error length = run("TraceID(attributes[\"in\"])", "abc");
  EXPECT_TRUE(errors::Is(length, ErrIDInvalid()));
  EXPECT_TRUE(errors::Is(length, ErrIDLength()));
  EXPECT_TRUE(errors::Is(length, ErrIDInvalidLength()));
  // The negative checks matter as much as the others: both kinds share ErrIDInvalid, and only the
  // specific reason tells them apart.
  EXPECT_FALSE(errors::Is(length, ErrIDHex()));
  // Sixteen characters fit the hex form of a span identifier, so the length is accepted and the
  // decoder rejects the first z.
  const Error hex = run("SpanID(attributes[\"in\"])", "zz02030405060708");
  EXPECT_TRUE(errors::Is(hex, ErrIDInvalid()));
  EXPECT_TRUE(errors::Is(hex, ErrIDHex()));
  EXPECT_TRUE(errors::Is(hex, ErrIDInvalidHex()));
  EXPECT_FALSE(errors::Is(hex, ErrIDLength()));
  EXPECT_EQ(ErrIDInvalidLength().Message(), "could not decode ID: invalid length");
  EXPECT_EQ(ErrIDInvalidHex().Message(), "could not decode ID: invalid hex");
}

// A malformed literal fails when the statement is parsed, not when it runs.
TEST_F(IdentifiersTest, MalformedLiteralsFailTheParse) {
  // These literals go through the same BytesToID as telemetry values, but while the function is
  // being created, hence the prefix of the message. "0102" counts as 4 bytes of text, not as 2
  // decoded ones, and nil supplies none.
  testutil::ExpectParseErrors(
      f_, {{"TraceID(\"0102\")", "couldn't create function: TraceID: could not decode ID: invalid length: expected 16 or 32 "
                                 "bytes, got 4"},
           {"SpanID(\"010203040506070g\")", "couldn't create function: SpanID: could not decode ID: invalid hex: "
                                            "encoding/hex: invalid byte: U+0067 'g'"},
           {"ProfileID(0x01)", "couldn't create function: ProfileID: could not decode ID: invalid length"},
           {"TraceID(nil)", "got 0"}});
}

// Five groups of 8-4-4-4-12 lower-case hex digits.
bool Canonical(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison rejects both a dash in the wrong place and a missing one.
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  return true;
}

TEST_F(IdentifiersTest, UUIDsAreCanonicalAndDistinct) {
  // Both generators go through the same checks, with the version digit as the one difference.
  for (const auto& [expr, version] : {std::pair<std::string, char>{"UUID()", '4'}, {"UUIDv7()", '7'}}) {
    auto texts = Texts(f_, expr, 500);
    std::set<std::string> distinct(texts.begin(), texts.end());
    EXPECT_EQ(distinct.size(), texts.size()) << expr;
    for (const auto& t : texts) {
      ASSERT_TRUE(Canonical(t)) << t;
      // Index 14 follows two groups of 8 and 4 digits and two dashes, so it is the high half of
      // byte 6. Index 19 is likewise the high half of byte 8, whose top bits 10 allow just 8, 9, a
      // and b.
      EXPECT_EQ(t[14], version) << t;
      EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos) << t;  // the RFC 9562 variant
    }
  }
  // They take no arguments: the language core refuses any written to them.
  EXPECT_EQ(Eval(f_, "UUID(1, \"x\")"),
            "parse: error while parsing arguments for call to \"UUID\": incorrect number of arguments. Expected: 0 "
            "Received: 2");
  EXPECT_EQ(Eval(f_, "UUIDv7(attributes)"),
            "parse: error while parsing arguments for call to \"UUIDv7\": incorrect number of arguments. Expected: 0 "
            "Received: 1");
}

// Python's uuid module reads the same version, variant and (for version 7) timestamp.
TEST_F(IdentifiersTest, PythonAgrees) {
  KES_REQUIRE_PEER("/usr/bin/python3");
  // A time far from the moment of the run, so a value made from the system clock by mistake would
  // not match it.
  auto clock = std::make_shared<FakeClock>(Clock::TimePoint(std::chrono::milliseconds(1'734'500'000'123)));
  ConverterFixture fixed(Functions(clock));
  // The lines form three blocks of 200, which the index ranges below depend on: 0 to 199 are
  // version 4, 200 to 399 version 7 from the system clock, and 400 to 599 version 7 from the
  // injected clock.
  std::string lines;
  for (const auto& t : Texts(f_, "UUID()", 200)) lines += t + "\n";
  for (const auto& t : Texts(f_, "UUIDv7()", 200)) lines += t + "\n";
  for (const auto& t : Texts(fixed, "UUIDv7()", 200)) lines += t + "\n";
  testing::TempFile in(lines);
  // Shifting the 128-bit integer right by 80 leaves its top 48 bits, the timestamp of a version 7
  // value. For version 4 they are random, and the loop reads them without checking them.
  const std::string script =
      "import sys, uuid\n"
      "for line in open(sys.argv[1]):\n"
      "    s = line.strip()\n"
      "    u = uuid.UUID(s)\n"
      "    print(u.version, u.variant == uuid.RFC_4122, str(u) == s, u.int >> 80)\n";
  auto r = testing::RunCommand("/usr/bin/python3 -c " + testing::ShellQuote(script) + " " + testing::ShellQuote(in.path()));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::istringstream out(r.out);
  // Taken after the values were made, so a minute's difference is allowed for the time spent
  // generating them and running Python.
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 600; ++i) {
    int version = 0;
    std::string rfc, canonical;
    int64_t ms = 0;
    ASSERT_TRUE(out >> version >> rfc >> canonical >> ms) << "line " << i;
    EXPECT_EQ(version, i < 200 ? 4 : 7) << "line " << i;
    EXPECT_EQ(rfc, "True") << "line " << i;
    EXPECT_EQ(canonical, "True") << "line " << i;
    if (i >= 200 && i < 400) {
      EXPECT_LE(std::abs(ms - now_ms), 60'000) << "line " << i;
    }
    // All 200 values keep the one millisecond: the counter starts below 2^41 and would need more
    // than 2^41 steps to spill into the next.
    if (i >= 400) {
      // The injected clock's milliseconds.
      EXPECT_EQ(ms, 1'734'500'000'123) << "line " << i;
    }
  }
}

// The clock decides the timestamp; a clock that stands still or goes back does not break the order.
TEST_F(IdentifiersTest, UUIDv7OrderWithAnInjectedClock) {
  // The 48-bit time has twelve hex digits, so it can be read straight from the first 13
  // characters, dash included.
  auto clock = std::make_shared<FakeClock>(Clock::TimePoint(std::chrono::milliseconds(0x0123456789ab)));
  ConverterFixture f(Functions(clock));
  auto first = Texts(f, "UUIDv7()", 1000);
  ASSERT_EQ(first.size(), 1000u);
  EXPECT_EQ(first[0].substr(0, 13), "01234567-89ab");
  // Text order stands for value order because the dashes are at fixed places and the digits 0-9
  // and a-f sort in ASCII as they do in value.
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end(), std::less_equal<>()) &&
              std::adjacent_find(first.begin(), first.end()) == first.end());
  // The generator keeps its last millisecond when the clock falls behind it and goes on counting,
  // so the prefix stays the same and the values still rise.
  clock->Advance(-std::chrono::hours(1));
  auto back = Texts(f, "UUIDv7()", 10);
  EXPECT_GT(back.front(), first.back());
  EXPECT_EQ(back.front().substr(0, 13), "01234567-89ab");
  // Makes up the hour and adds one millisecond, 0x0123456789ac, the first reading later than the
  // last one used, so the timestamp moves again.
  clock->Advance(std::chrono::hours(1) + std::chrono::milliseconds(1));
  auto later = Texts(f, "UUIDv7()", 1);
  EXPECT_EQ(later[0].substr(0, 13), "01234567-89ac");
}

// Reports failure without writing to the buffer, so a caller has to supply the bytes itself or
// give up.
Error FailingRandom(std::span<uint8_t>) { return NewError("entropy exhausted"); }

// UUIDv7 passes a failure of its random source on; UUID still yields a version-4 value.
TEST_F(IdentifiersTest, RandomSourceFailures) {
  // A random source without a clock gives this fixture a generator of its own on the system clock;
  // the process's generator that f_ uses is not affected.
  ConverterFixture f(Functions(nullptr, &FailingRandom));
  EXPECT_EQ(f.Eval("UUIDv7()", ""), "error: entropy exhausted");
  // These come from one thread's fallback generator, so their being distinct shows that it
  // advances between calls and is not seeded anew each time.
  auto texts = Texts(f, "UUID()", 100);
  std::set<std::string> distinct(texts.begin(), texts.end());
  EXPECT_EQ(distinct.size(), 100u);
  for (const auto& t : texts) {
    EXPECT_TRUE(Canonical(t)) << t;
    EXPECT_EQ(t[14], '4') << t;
  }
}

// Values from 16 threads at once: every value that was complete before another call began sorts
// before that call's value (whatever thread made either), and none repeats. Once with the
// system clock and once with a clock that stands still, where every value shares one millisecond.
TEST_F(IdentifiersTest, UUIDv7OrderAcrossThreads) {
  // Never advanced, so the order of its values rests on the counter alone.
  auto still = std::make_shared<FakeClock>();
  ConverterFixture fixed(Functions(still));
  for (ConverterFixture* f : {&f_, &fixed}) {
    auto e = f->parser().ParseValueExpression("UUIDv7()");
    ASSERT_OK(e);
    // Start and end are numbers from the shared ticket counter, not times. They are unique, which
    // lets the calls be ordered without ties.
    struct Call {
      uint64_t start, end;
      std::string value;
    };
    constexpr int kThreads = 16, kCalls = 1000;
    // Sized before the threads start, and each thread appends to its own element, so no lock is
    // needed and the outer vector does not reallocate.
    std::vector<std::vector<Call>> calls(kThreads);
    std::atomic<uint64_t> ticket{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto span = ptrace::NewSpan();
        K k(span.view());
        for (int i = 0; i < kCalls; ++i) {
          // The tickets bracket the evaluation. If A holds 3 and 4 and B holds 5 and 8, A finished
          // before B began and must sort first. A call C with 6 and 7 overlaps B, so either order
          // of those two is accepted.
          const uint64_t start = ticket.fetch_add(1);
          auto v = e->Eval(Context(), k);
          const uint64_t end = ticket.fetch_add(1);
          calls[t].push_back({start, end, v.ok() ? std::string(v->AsString()) : "error"});
        }
      });
    }
    for (auto& t : threads) t.join();
    std::vector<Call> all;
    for (auto& c : calls) all.insert(all.end(), c.begin(), c.end());
    std::set<std::string> distinct;
    for (const auto& c : all) distinct.insert(c.value);
    EXPECT_EQ(distinct.size(), all.size());
    // Walk the calls by start; the largest value among calls that ended before must be smaller.
    std::vector<const Call*> by_start, by_end;
    // The pointers refer to elements of all, which must not grow from here on.
    for (const auto& c : all) {
      by_start.push_back(&c);
      by_end.push_back(&c);
    }
    std::sort(by_start.begin(), by_start.end(), [](auto* a, auto* b) { return a->start < b->start; });
    std::sort(by_end.begin(), by_end.end(), [](auto* a, auto* b) { return a->end < b->end; });
    size_t j = 0;
    std::string max_done;
    int misordered = 0;
    for (const Call* c : by_start) {
      // Start numbers rise along by_start, so a call that ended before one start also ended before
      // the later ones. The index j therefore moves only forward, and max_done covers all calls
      // finished so far without a second pass.
      for (; j < by_end.size() && by_end[j]->end < c->start; ++j) max_done = std::max(max_done, by_end[j]->value);
      if (!max_done.empty() && !(max_done < c->value)) ++misordered;
    }
    EXPECT_EQ(misordered, 0);
    // Only the clock that stands still guarantees one timestamp; system clock values may span many
    // milliseconds.
    if (f == &fixed) {
      for (const auto& c : all) ASSERT_EQ(c.value.substr(0, 13), all[0].value.substr(0, 13));
    }
  }
}

// Version-4 values from 16 threads at once are all distinct.
TEST_F(IdentifiersTest, UUIDsFromManyThreads) {
  auto e = f_.parser().ParseValueExpression("UUID()");
  ASSERT_OK(e);
  std::mutex mu;
  std::set<std::string> all;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      auto span = ptrace::NewSpan();
      K k(span.view());
      // Collected per thread and merged once, so that the lock on the shared set does not space
      // out the calls meant to run at the same time.
      std::vector<std::string> mine;
      for (int i = 0; i < 500; ++i) {
        auto v = e->Eval(Context(), k);
        // Worker threads count faults in an atomic; the expectation is checked after the join. The
        // failed case is tested first, so AsString is not called on an error.
        if (!v.ok() || !Canonical(v->AsString())) ++bad;
        if (v.ok()) mine.emplace_back(v->AsString());
      }
      std::lock_guard lock(mu);
      all.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Sixteen threads of 500 calls, 8000 values; a repeat between any two threads would make the set
  // smaller.
  EXPECT_EQ(all.size(), 16u * 500u);
}

TEST_F(IdentifiersTest, IsRootSpan) {
  auto e = f_.parser().ParseValueExpression("IsRootSpan()");
  ASSERT_OK(e);
  // A new span has no parent identifier set, which counts as a root.
  auto span = ptrace::NewSpan();
  K k(span.view());
  auto v = e->Eval(Context(), k);
  ASSERT_OK(v);
  EXPECT_TRUE(v->AsBool());
  // Only the last byte is nonzero, enough to make the identifier non-empty. The record views the
  // span, so the same k sees the change.
  span.view().SetParentSpanID(pcommon::SpanID{{0, 0, 0, 0, 0, 0, 0, 1}});
  v = e->Eval(Context(), k);
  ASSERT_OK(v);
  EXPECT_FALSE(v->AsBool());
}

// The typed form for a span context whose record offers GetSpan().
struct SpanRecord {
  ptrace::Span span;
  // Has to be const, because the constraint on NewIsRootSpanFactory calls it on a const record.
  ptrace::Span GetSpan() const { return span; }
};

TEST_F(IdentifiersTest, IsRootSpanOfASpanContext) {
  Factory<SpanRecord> f = NewIsRootSpanFactory<SpanRecord>();
  EXPECT_EQ(f.untyped()->Name(), "IsRootSpan");
  // No default arguments object means the function takes none, which is why null is passed as its
  // arguments below.
  EXPECT_EQ(f.untyped()->CreateDefaultArguments(), nullptr);
  auto fn = f.untyped()->CreateFunction(dyn::FunctionContext{}, nullptr);
  ASSERT_OK(fn);
  auto span = ptrace::NewSpan();
  SpanRecord rec{span.view()};
  // Here the first byte is the nonzero one, the opposite end from the IsRootSpan test.
  span.view().SetParentSpanID(pcommon::SpanID{{9, 0, 0, 0, 0, 0, 0, 0}});
  // Handle passes the record as the untyped context, from which the accessor recovers it as a
  // SpanRecord. The type must match the one the factory was made for, and rec must stay alive
  // during the call.
  auto v = (*fn)(Context(), Handle(rec));
  ASSERT_OK(v);
  EXPECT_FALSE(v->AsBool());
  span.view().SetParentSpanID(pcommon::SpanID{});
  v = (*fn)(Context(), Handle(rec));
  ASSERT_OK(v);
  EXPECT_TRUE(v->AsBool());
}

// One compiled statement per conversion from 16 threads at once.
TEST_F(IdentifiersTest, ConcurrentConversions) {
  // The list mixes targets read on each evaluation, a literal converted once at parse time and
  // shared by the threads, and a function without arguments.
  testutil::ExpectConcurrentEvaluation(f_, {{"TraceID(attributes[\"in\"])", kHex16},
                                            {"SpanID(attributes[\"in\"])", "0102030405060708"},
                                            {"ProfileID(attributes[\"in\"])", kHex16},
                                            {"TraceID(0x0102030405060708090a0b0c0d0e0f10)", ""},
                                            {"IsRootSpan()", ""}});
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
