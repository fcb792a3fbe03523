// The whole-tree encoders: protobuf and OTLP/JSON round trips over random trees, sizes, the
// treatment of the deprecated scope groups, and decoding failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/pdata/internal/proto/proto.h"
#include "core/pdata/pmetric/metrics.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pmetric {
namespace {

namespace internal = pdata::internal;

// Builds random trees through the public views, so that every setter is exercised.
class RandomTree {
 public:
  explicit RandomTree(uint64_t seed) : rng_(seed) {}

  // Draws 0 to 2 resource entries, 0 to 2 scope groups in each and 0 to 4 metrics in each group,
  // so empty lists occur at each level. Fields guarded by Coin() are left unset about half the
  // time, which covers defaults as well as set values.
  Metrics Build() {
    Metrics md = NewMetrics();
    for (int r = Below(3); r > 0; --r) {
      auto rm = md.ResourceMetrics().AppendEmpty();
      FillMap(rm.Resource().Attributes(), 0);
      if (Coin()) rm.Resource().SetDroppedAttributesCount(static_cast<uint32_t>(Below(5)));
      if (Coin()) rm.SetSchemaUrl(Text());
      for (int s = Below(3); s > 0; --s) {
        auto sm = rm.ScopeMetrics().AppendEmpty();
        if (Coin()) sm.Scope().SetName(Text());
        if (Coin()) sm.Scope().SetVersion(Text());
        FillMap(sm.Scope().Attributes(), 0);
        if (Coin()) sm.SetSchemaUrl(Text());
        for (int m = Below(5); m > 0; --m) FillMetric(sm.Metrics().AppendEmpty());
      }
    }
    return md;
  }

 private:
  // Gives 0 to n - 1; n must be above zero, since it is the divisor. Loops that start from
  // Below(n) draw once and so run at most n - 1 times.
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool Coin() { return (rng_() & 1) != 0; }

  // Gives 0 to 7 bytes that may include a quote, a backslash and control characters, which JSON
  // has to escape. The last two bytes of kChars form one UTF-8 character, but bytes are drawn
  // singly, so a text can also be invalid UTF-8 and must still come back unchanged.
  std::string Text() {
    static const char kChars[] = "abcXYZ019 _.-\"\\/\t\n\x01\x7f\xc3\xa9";
    std::string s;
    for (int n = Below(8); n > 0; --n) s.push_back(kChars[Below(sizeof(kChars) - 1)]);
    return s;
  }

  // Mixes zero, small numbers, the top three values and arbitrary bits. Values up to 299 need one
  // or two varint bytes, with the step at 128, and the top ones need ten.
  uint64_t U64() {
    switch (Below(4)) {
      case 0: return 0;
      case 1: return static_cast<uint64_t>(Below(300));
      case 2: return std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(Below(3));
      default: return rng_();
    }
  }
  int64_t I64() { return static_cast<int64_t>(U64()) * (Coin() ? 1 : -1); }
  int32_t I32() {
    switch (Below(3)) {
      case 0: return Below(40) - 20;
      case 1: return Coin() ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
      default: return static_cast<int32_t>(rng_());
    }
  }

  // Aims at values that a text form easily spoils: negative zero, NaN, infinities, subnormals, and
  // magnitudes from 1e21 up and 1e-7 down, where JSON writers commonly use exponents. Case 7 gives
  // multiples of 1/8 from 0 to 124.875, which binary holds exactly.
  double Double() {
    switch (Below(9)) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return std::numeric_limits<double>::quiet_NaN();
      case 3: return Coin() ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      case 4: return std::numeric_limits<double>::denorm_min() * Below(1000);
      case 5: return 1e21 * (Below(100) + 1);
      case 6: return 1e-7 / (Below(100) + 1);
      case 7: return static_cast<double>(Below(1000)) / 8;
      default: {
        // Random bits may form a NaN whose payload a JSON text would lose, so such a draw becomes
        // 1.0; case 2 supplies the one NaN in use.
        uint64_t bits = rng_();
        double d;
        std::memcpy(&d, &bits, 8);
        return std::isnan(d) ? 1.0 : d;
      }
    }
  }

  // Makes up to three puts with keys "k0" to "k5", so the same key can be put twice. Nested maps
  // recurse with depth + 1; from depth 2 on the draw stops at case 4, which ends the recursion. A
  // start at 1 instead of 0 allows one level less.
  void FillMap(pcommon::Map m, int depth) {
    for (int n = Below(4); n > 0; --n) {
      std::string key = "k" + std::to_string(Below(6));
      switch (Below(depth < 2 ? 7 : 5)) {
        case 0: m.PutStr(key, Text()); break;
        case 1: m.PutInt(key, I64()); break;
        case 2: m.PutDouble(key, Double()); break;
        case 3: m.PutBool(key, Coin()); break;
        case 4: m.PutEmptyBytes(key).FromRaw(std::vector<uint8_t>(static_cast<size_t>(Below(5)), 0xAB)); break;
        case 5: FillMap(m.PutEmptyMap(key), depth + 1); break;
        default: m.PutEmpty(key); break;
      }
    }
  }

  DataPointFlags Flags() { return DataPointFlags(Coin() ? 0u : static_cast<uint32_t>(rng_())); }

  template <typename P>
  void Times(P p) {
    if (Coin()) p.SetStartTimestamp(pcommon::Timestamp(U64()));
    if (Coin()) p.SetTimestamp(pcommon::Timestamp(U64()));
  }

  void FillExemplars(ExemplarSlice ex) {
    for (int n = Below(3); n > 0; --n) {
      Exemplar e = ex.AppendEmpty();
      FillMap(e.FilteredAttributes(), 1);
      if (Coin()) e.SetTimestamp(pcommon::Timestamp(U64()));
      // About a third of the exemplars get no value at all, which must stay distinct from a value
      // of zero.
      switch (Below(3)) {
        case 0: e.SetIntValue(I64()); break;
        case 1: e.SetDoubleValue(Double()); break;
        default: break;
      }
      if (Coin()) {
        pcommon::TraceID t;
        for (auto& b : t.bytes) b = static_cast<uint8_t>(rng_());
        e.SetTraceID(t);
      }
      if (Coin()) {
        pcommon::SpanID s;
        for (auto& b : s.bytes) b = static_cast<uint8_t>(rng_());
        e.SetSpanID(s);
      }
    }
  }

  void FillNumberPoints(NumberDataPointSlice pts) {
    for (int n = Below(4); n > 0; --n) {
      NumberDataPoint p = pts.AppendEmpty();
      FillMap(p.Attributes(), 0);
      Times(p);
      switch (Below(3)) {
        case 0: p.SetIntValue(I64()); break;
        case 1: p.SetDoubleValue(Double()); break;
        default: break;
      }
      FillExemplars(p.Exemplars());
      p.SetFlags(Flags());
    }
  }

  // Each field may stay unset, and Double() can also give 0.0, so set-to-zero and not set have to
  // be kept apart by the codecs.
  template <typename P>
  void Optionals(P p) {
    if (Coin()) p.SetSum(Double());
    if (Coin()) p.SetMin(Double());
    if (Coin()) p.SetMax(Double());
  }

  void FillMetric(Metric m) {
    if (Coin()) m.SetName(Text());
    if (Coin()) m.SetDescription(Text());
    if (Coin()) m.SetUnit(Text());
    FillMap(m.Metadata(), 1);
    // About half the time 0 to 2, otherwise any int32_t, so that numbers outside the small range
    // must also pass through both codecs.
    auto temporality = [&] { return static_cast<AggregationTemporality>(Coin() ? Below(3) : I32()); };
    switch (Below(6)) {
      case 0: FillNumberPoints(m.SetEmptyGauge().DataPoints()); break;
      case 1: {
        Sum s = m.SetEmptySum();
        s.SetAggregationTemporality(temporality());
        s.SetIsMonotonic(Coin());
        FillNumberPoints(s.DataPoints());
        break;
      }
      case 2: {
        Histogram h = m.SetEmptyHistogram();
        h.SetAggregationTemporality(temporality());
        for (int n = Below(3); n > 0; --n) {
          HistogramDataPoint p = h.DataPoints().AppendEmpty();
          FillMap(p.Attributes(), 1);
          Times(p);
          p.SetCount(U64());
          Optionals(p);
          // Counts and bounds are drawn separately, so there may be four counts and no bounds; a
          // consistent histogram is not needed, as only the encoding is tested.
          for (int b = Below(5); b > 0; --b) p.BucketCounts().Append(U64());
          for (int b = Below(4); b > 0; --b) p.ExplicitBounds().Append(Double());
          FillExemplars(p.Exemplars());
          p.SetFlags(Flags());
        }
        break;
      }
      case 3: {
        ExponentialHistogram h = m.SetEmptyExponentialHistogram();
        h.SetAggregationTemporality(temporality());
        for (int n = Below(3); n > 0; --n) {
          ExponentialHistogramDataPoint p = h.DataPoints().AppendEmpty();
          FillMap(p.Attributes(), 1);
          Times(p);
          p.SetCount(U64());
          Optionals(p);
          p.SetScale(I32());
          p.SetZeroCount(U64());
          if (Coin()) p.SetZeroThreshold(Double());
          // The list holds copies of the two views, and writing through the copies still changes
          // p.
          for (auto range : {p.Positive(), p.Negative()}) {
            range.SetOffset(I32());
            for (int b = Below(5); b > 0; --b) range.BucketCounts().Append(U64());
          }
          p.SetFlags(Flags());
          FillExemplars(p.Exemplars());
        }
        break;
      }
      case 4: {
        Summary s = m.SetEmptySummary();
        for (int n = Below(3); n > 0; --n) {
          SummaryDataPoint p = s.DataPoints().AppendEmpty();
          FillMap(p.Attributes(), 1);
          Times(p);
          p.SetCount(U64());
          p.SetSum(Double());
          for (int q = Below(4); q > 0; --q) {
            auto v = p.QuantileValues().AppendEmpty();
            v.SetQuantile(Double());
            v.SetValue(Double());
          }
          p.SetFlags(Flags());
        }
        break;
      }
      default: break;  // a metric without data
    }
  }

  // Each draw advances this one engine, so the seed fixes the whole tree, and an added or
  // reordered draw changes what follows. DamagedInputFailsCleanly relies on this when it builds
  // one seed twice.
  std::mt19937_64 rng_;
};

std::string ProtoOf(const Metrics& md) { return *ProtoMarshaler().MarshalMetrics(md); }
std::string JSONOf(const Metrics& md) { return *JSONMarshaler().MarshalMetrics(md); }

// protobuf -> tree -> protobuf, JSON -> tree -> JSON, and JSON -> tree -> protobuf all agree, and
// copies encode like their source; over many random trees.
TEST(MetricsCodec, RoundTripsOverRandomTrees) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    // The trace adds the seed to failure messages, enough to rebuild the failing tree.
    SCOPED_TRACE("seed " + std::to_string(seed));
    Metrics md = RandomTree(seed).Build();
    const std::string pb = ProtoOf(md);
    ProtoMarshaler pm;
    ASSERT_EQ(pm.MetricsSize(md), static_cast<int64_t>(pb.size()));

    auto from_pb = ProtoUnmarshaler().UnmarshalMetrics(pb);
    ASSERT_OK(from_pb) << from_pb.error().Message();
    // Trees are compared by their encoded bytes: a value comparison would fail on NaN, which is
    // not equal to itself.
    ASSERT_EQ(ProtoOf(*from_pb), pb);
    EXPECT_EQ(from_pb->DataPointCount(), md.DataPointCount());

    const std::string js = JSONOf(md);
    auto from_js = JSONUnmarshaler().UnmarshalMetrics(js);
    ASSERT_OK(from_js) << from_js.error().Message() << "\n" << js;
    ASSERT_EQ(JSONOf(*from_js), js);
    ASSERT_EQ(ProtoOf(*from_js), pb) << js;
    ASSERT_EQ(JSONOf(*from_pb), js);

    // A copy into a tree of another shape reuses its records and still encodes the same.
    Metrics other = RandomTree(seed + 1000).Build();
    // other is filled from seeds 1001 to 1300, apart from the 1 to 300 used for md, so leftovers
    // of its old content would show in the bytes.
    md.CopyTo(other);
    ASSERT_EQ(ProtoOf(other), pb);

    // The per-level sizes add up to the whole with the field prefixes of their parents.
    int64_t sum = 0;
    for (auto [i, rm] : md.ResourceMetrics().All()) {
      int64_t n = pm.ResourceMetricsSize(rm);
      // One byte of field tag, the length as a varint, then the content: an entry of 300 bytes
      // counts as 1 + 2 + 300 = 303.
      sum += 1 + static_cast<int64_t>(pdata::proto::Sov(static_cast<uint64_t>(n))) + n;
      for (auto [j, sm] : rm.ScopeMetrics().All()) {
        for (auto [k, m] : sm.Metrics().All()) {
          ASSERT_EQ(pm.MetricSize(m), static_cast<int64_t>(m.orig()->SizeProto()));
          // Sum metrics fall to the default; their points are NumberDataPoint, the type the gauge
          // case measures.
          switch (m.Type()) {
            case MetricTypeGauge:
              for (auto [l, p] : m.Gauge().DataPoints().All()) {
                ASSERT_EQ(pm.NumberDataPointSize(p), static_cast<int64_t>(p.orig()->SizeProto()));
              }
              break;
            case MetricTypeHistogram:
              for (auto [l, p] : m.Histogram().DataPoints().All()) {
                ASSERT_EQ(pm.HistogramDataPointSize(p), static_cast<int64_t>(p.orig()->SizeProto()));
              }
              break;
            case MetricTypeExponentialHistogram:
              for (auto [l, p] : m.ExponentialHistogram().DataPoints().All()) {
                ASSERT_EQ(pm.ExponentialHistogramDataPointSize(p), static_cast<int64_t>(p.orig()->SizeProto()));
              }
              break;
            case MetricTypeSummary:
              for (auto [l, p] : m.Summary().DataPoints().All()) {
                ASSERT_EQ(pm.SummaryDataPointSize(p), static_cast<int64_t>(p.orig()->SizeProto()));
              }
              break;
            default: break;
          }
        }
        ASSERT_EQ(pm.ScopeMetricsSize(sm), static_cast<int64_t>(sm.orig()->SizeProto()));
      }
    }
    ASSERT_EQ(sum, pm.MetricsSize(md));
  }
}

// Cut or damaged input never crashes a decoder: it either decodes or reports an error, and a
// failed decode gives no tree.
TEST(MetricsCodec, DamagedInputFailsCleanly) {
  std::mt19937_64 rng(42);
  int failures = 0;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    const std::string pb = ProtoOf(RandomTree(seed).Build());
    const std::string js = JSONOf(RandomTree(seed).Build());
    // Steps of 1 + size / 64 limit the work to at most 64 cuts: 1000 bytes are cut at 0, 16, 32
    // and so on, 63 times. A successful decode is accepted, because a protobuf message cut between
    // two fields is still valid.
    for (size_t cut = 0; cut < pb.size(); cut += 1 + pb.size() / 64) {
      auto r = ProtoUnmarshaler().UnmarshalMetrics(std::string_view(pb).substr(0, cut));
      if (!r.ok()) ++failures;
    }
    // An empty tree encodes to no bytes, and the modulo below needs a size above zero.
    for (int i = 0; i < 50 && !pb.empty(); ++i) {
      std::string bad = pb;
      bad[rng() % bad.size()] = static_cast<char>(rng());
      auto r = ProtoUnmarshaler().UnmarshalMetrics(bad);
      if (r.ok()) {
        (void)ProtoOf(*r);
      } else {
        ++failures;
      }
    }
    for (size_t cut = 0; cut < js.size(); cut += 1 + js.size() / 64) {
      auto r = JSONUnmarshaler().UnmarshalMetrics(std::string_view(js).substr(0, cut));
      if (!r.ok()) ++failures;
    }
  }
  EXPECT_GT(failures, 0);
}

TEST(MetricsCodec, ProtobufEdgeCases) {
  EXPECT_EQ(ProtoOf(NewMetrics()), "");
  auto empty = ProtoUnmarshaler().UnmarshalMetrics("");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->ResourceMetrics().Len(), 0);
  EXPECT_FALSE(empty->IsReadOnly());

  auto bad = ProtoUnmarshaler().UnmarshalMetrics(std::string("\x08\x01", 2));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "proto: wrong wireType = 0 for field ResourceMetrics");

  // Field-1000 groups stay in the deprecated list: the protobuf decoder of a bare tree does not
  // move them.
  const std::string rm = std::string("\xC2\x3E\x05\x12\x03\x0A\x01", 7) + "m";
  // The length is written as one plain byte, which a varint allows up to 127; rm has eight bytes.
  auto dep = ProtoUnmarshaler().UnmarshalMetrics("\x0A" + std::string(1, static_cast<char>(rm.size())) + rm);
  ASSERT_OK(dep) << dep.error().Message();
  EXPECT_EQ(dep->MetricCount(), 0);
  EXPECT_EQ(dep->orig()->ResourceMetrics[0]->DeprecatedScopeMetrics.size(), 1u);
  // A read-only tree is encoded as it is; the deprecated group is written again, and the empty
  // resource and scope are always written.
  dep->MarkReadOnly();
  // Ten bytes came in; the empty scope and the empty resource add two each, which makes fourteen.
  // The explicit length is needed because the expected text contains zero bytes.
  EXPECT_EQ(ProtoOf(*dep), std::string("\x0A\x0C\xC2\x3E\x07\x12\x03\x0A\x01m\x0A\x00\x0A\x00", 14));
}

TEST(MetricsCodec, JSONEdgeCases) {
  EXPECT_EQ(JSONOf(NewMetrics()), "{}");
  Metrics one = NewMetrics();
  one.ResourceMetrics().AppendEmpty();
  EXPECT_EQ(JSONOf(one), R"({"resourceMetrics":[{"resource":{}}]})");

  auto null_doc = JSONUnmarshaler().UnmarshalMetrics("null");
  ASSERT_OK(null_doc);
  EXPECT_EQ(null_doc->ResourceMetrics().Len(), 0);
  EXPECT_FALSE(JSONUnmarshaler().UnmarshalMetrics("").ok());
  // Decoding stops after the first JSON value, so the text behind it is not looked at.
  auto trailing = JSONUnmarshaler().UnmarshalMetrics(R"({"resource_metrics":[{}]} trailing {)");
  ASSERT_OK(trailing);
  EXPECT_EQ(trailing->ResourceMetrics().Len(), 1);

  // The deprecated member: taken over when "scopeMetrics" is empty, dropped otherwise.
  auto migrated = JSONUnmarshaler().UnmarshalMetrics(
      R"({"resourceMetrics":[{"deprecatedScopeMetrics":[{"metrics":[{"name":"old","gauge":{"dataPoints":[{}]}}]}]},)"
      R"({"scopeMetrics":[{"metrics":[{"name":"new"}]}],"deprecated_scope_metrics":[{"metrics":[{}]}]}]})");
  ASSERT_OK(migrated) << migrated.error().Message();
  // One metric per entry: "old" was taken over, "new" stayed, and the unnamed deprecated metric
  // beside "new" is gone. The single data point belongs to "old".
  EXPECT_EQ(migrated->MetricCount(), 2);
  EXPECT_EQ(migrated->DataPointCount(), 1);
  EXPECT_EQ(migrated->ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Name(), "old");
  EXPECT_EQ(migrated->ResourceMetrics().At(1).ScopeMetrics().At(0).Metrics().At(0).Name(), "new");
  for (const auto& rm : migrated->orig()->ResourceMetrics) {
    EXPECT_TRUE(rm->DeprecatedScopeMetrics.empty());
    // Zero capacity shows that the list's storage was released, not just cleared.
    EXPECT_EQ(rm->DeprecatedScopeMetrics.capacity(), 0u);
  }

  // Unknown members: skipped by default, refused when disallowed.
  const char* doc = R"({"resourceMetrics":[{"resource":{"attributes":[{"key":"a","value":{},"x":1}]}}]})";
  // The unknown member "x" sits deep inside an attribute, so strictness must reach nested objects.
  EXPECT_OK(JSONUnmarshaler().UnmarshalMetrics(doc));
  JSONUnmarshaler strict;
  strict.DisallowUnknownFields = true;
  auto refused = strict.UnmarshalMetrics(doc);
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 is a prefix test; the message may go on after the name.
  EXPECT_EQ(refused.error().Message().rfind(R"(UnmarshalJSON: unknown field "x")", 0), 0u)
      << refused.error().Message();

  auto wrong = JSONUnmarshaler().UnmarshalMetrics(
      R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"sum":{"aggregationTemporality":"DELTA"}}]}]}]})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Message().find("ReadEnumValue: unknown string value"), std::string::npos);
}

}  // namespace
}  // namespace kes::pmetric
