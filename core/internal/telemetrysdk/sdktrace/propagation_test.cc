/*
 * Checks the text-map propagators by writing a known span context into an in-memory carrier,
 * comparing the exact keys and values, and reading them back. Malformed headers must yield an
 * invalid span context, not a partly filled one. The last test joins the two formats in a
 * composite and then installs it as the process-wide propagator, which it does not undo.
 */
#include "core/internal/telemetrysdk/sdktrace/propagation.h"

#include <gtest/gtest.h>

#include <map>

#include "core/base/trace_context.h"

namespace kes::sdktrace {
namespace {

class MapCarrier final : public TextMapCarrier {
 public:
  // Uses find, not operator[], so that looking up an absent key adds no entry that a later
  // comparison of the whole map would see.
  std::string Get(std::string_view key) const override {
    auto it = m.find(std::string(key));
    return it == m.end() ? "" : it->second;
  }
  void Set(std::string_view key, std::string_view value) override { m[std::string(key)] = std::string(value); }
  std::map<std::string, std::string> m;
};

// Fixed ids with a different value in each byte, so that a swapped or shifted byte shows: the
// trace id runs from 0x10 to 0x1f, the span id from 0xa0 to 0xa7.
trace::SpanContext Sample(bool sampled) {
  trace::SpanContext sc;
  for (int i = 0; i < 16; ++i) sc.trace_id[i] = static_cast<uint8_t>(0x10 + i);
  for (int i = 0; i < 8; ++i) sc.span_id[i] = static_cast<uint8_t>(0xa0 + i);
  sc.trace_flags = sampled ? 1 : 0;
  return sc;
}

TEST(TraceContextTest, InjectAndExtract) {
  trace::SpanContext sc = Sample(true);
  sc.trace_state = *trace::TraceState::Parse("vendor=x,other=y");
  MapCarrier c;
  NewTraceContextPropagator()->Inject(trace::ContextWithSpanContext(Context(), sc), c);
  EXPECT_EQ(c.m["traceparent"], "00-101112131415161718191a1b1c1d1e1f-a0a1a2a3a4a5a6a7-01");
  EXPECT_EQ(c.m["tracestate"], "vendor=x,other=y");
  trace::SpanContext got = trace::SpanContextFromContext(NewTraceContextPropagator()->Extract(Context(), c));
  // Extraction marks the context remote, so the expected value must be remote too before the two
  // are compared.
  sc.remote = true;
  EXPECT_EQ(got, sc);

  MapCarrier empty;
  NewTraceContextPropagator()->Inject(Context(), empty);
  EXPECT_TRUE(empty.m.empty()) << "nothing is written without a valid span context";
}

TEST(TraceContextTest, InvalidHeadersAreIgnored) {
  const std::string ok_ids = "101112131415161718191a1b1c1d1e1f-a0a1a2a3a4a5a6a7";
  const std::vector<std::string> bad = {
      "",
      "00-" + ok_ids,                                                // no flags
      "ff-" + ok_ids + "-01",                                        // forbidden version
      "00-" + ok_ids + "-01-extra",                                  // version 00 has nothing more
      "00-00000000000000000000000000000000-a0a1a2a3a4a5a6a7-01",      // zero trace id
      "00-101112131415161718191a1b1c1d1e1f-0000000000000000-01",      // zero span id
      "00-101112131415161718191A1B1C1D1E1F-a0a1a2a3a4a5a6a7-01",      // upper case
      "00-101112131415161718191a1b1c1d1e1f-a0a1a2a3a4a5a6a7-0g",      // flags not hex
  };
  // Each header is the only entry in a fresh carrier, so an invalid context can come from nothing
  // but that header.
  for (const auto& h : bad) {
    MapCarrier c;
    c.m["traceparent"] = h;
    EXPECT_FALSE(trace::SpanContextFromContext(NewTraceContextPropagator()->Extract(Context(), c)).IsValid()) << h;
  }
  // A version above 00 may carry further fields: the same kind of suffix that is refused under 00
  // is accepted under 01.
  MapCarrier future;
  future.m["traceparent"] = "01-" + ok_ids + "-01-more";
  EXPECT_TRUE(trace::SpanContextFromContext(NewTraceContextPropagator()->Extract(Context(), future)).IsValid());
}

TEST(B3Test, InjectsMultipleHeadersAndExtractsBothForms) {
  MapCarrier c;
  NewB3Propagator()->Inject(trace::ContextWithSpanContext(Context(), Sample(false)), c);
  EXPECT_EQ(c.m, (std::map<std::string, std::string>{{"x-b3-traceid", "101112131415161718191a1b1c1d1e1f"},
                                                      {"x-b3-spanid", "a0a1a2a3a4a5a6a7"},
                                                      {"x-b3-sampled", "0"}}));
  trace::SpanContext got = trace::SpanContextFromContext(NewB3Propagator()->Extract(Context(), c));
  EXPECT_EQ(got.trace_id, Sample(false).trace_id);
  EXPECT_FALSE(got.IsSampled());
  EXPECT_TRUE(got.remote);

  struct Case {
    std::string b3;
    bool valid, sampled;
  };
  // In order: a sampled span, the debug mark "d" with a parent span id (counts as sampled), a
  // 16-digit trace id without a decision (valid, not sampled), a decision without ids, and an
  // unknown decision, which voids the whole header.
  const Case cases[] = {
      {"101112131415161718191a1b1c1d1e1f-a0a1a2a3a4a5a6a7-1", true, true},
      {"101112131415161718191a1b1c1d1e1f-a0a1a2a3a4a5a6a7-d-b0b1b2b3b4b5b6b7", true, true},
      {"1819191a1b1c1d1e-a0a1a2a3a4a5a6a7", true, false},
      {"1", false, false},
      {"101112131415161718191a1b1c1d1e1f-a0a1a2a3a4a5a6a7-x", false, false},
  };
  for (const auto& k : cases) {
    MapCarrier s;
    s.m["b3"] = k.b3;
    trace::SpanContext sc = trace::SpanContextFromContext(NewB3Propagator()->Extract(Context(), s));
    EXPECT_EQ(sc.IsValid(), k.valid) << k.b3;
    EXPECT_EQ(sc.IsSampled(), k.sampled) << k.b3;
  }
  // A 16-digit trace id fills the last eight bytes, so byte 0 stays zero and byte 8 holds 0x18.
  MapCarrier short_id;
  short_id.m = {{"x-b3-traceid", "18191a1b1c1d1e1f"}, {"x-b3-spanid", "a0a1a2a3a4a5a6a7"}, {"x-b3-flags", "1"}};
  trace::SpanContext sc = trace::SpanContextFromContext(NewB3Propagator()->Extract(Context(), short_id));
  EXPECT_EQ(sc.trace_id[0], 0);
  EXPECT_EQ(sc.trace_id[8], 0x18);
  EXPECT_TRUE(sc.IsSampled()) << "the debug flag samples";
}

TEST(CompositeTest, MembersInOrderAndTheGlobalPropagator) {
  auto both = NewCompositePropagator({NewTraceContextPropagator(), NewB3Propagator()});
  EXPECT_EQ(both->Fields().front(), "traceparent");
  MapCarrier c;
  both->Inject(trace::ContextWithSpanContext(Context(), Sample(true)), c);
  // One traceparent and three x-b3 headers; the sample has an empty trace state, so no tracestate
  // is written.
  EXPECT_EQ(c.m.size(), 4u);
  // The later member wins on extraction.
  c.m["x-b3-spanid"] = "b0b1b2b3b4b5b6b7";
  EXPECT_EQ(trace::SpanContextFromContext(both->Extract(Context(), c)).span_id[0], 0xb0);

  // Must run before the Set call below, as the global propagator keeps its value for the rest of
  // the process.
  EXPECT_TRUE(GetTextMapPropagator()->Fields().empty()) << "no propagation until one is installed";
  SetTextMapPropagator(both);
  EXPECT_EQ(GetTextMapPropagator(), both);
}

}  // namespace
}  // namespace kes::sdktrace
