/*
 * Checks how a metrics request is split by items and by bytes, merged, rebuilt on an error,
 * encoded and reference counted. MakeMetrics gives each point an id that says where it was built,
 * and Flatten turns a payload into a list of paths ending in those ids. The split tests that
 * compare points flatten the request first, because MergeSplit takes points out of it, and then
 * set that list against the pieces joined in order.
 */
#include "core/exporter/exporterhelper/internal/queuebatch/metrics_request.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/client/client.h"
#include "core/consumer/consumererror/consumererror.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper::queuebatch {
namespace {

using request::RequestPtr;
using request::SizerTypeBytes;
using request::SizerTypeItems;
// shape[r][s][m] = the attribute lengths of metric m's points; the metric's kind cycles through
// gauge, sum, histogram, exponential histogram, summary by m.
using Shape = std::vector<std::vector<std::vector<std::vector<int>>>>;

// Appends one point per entry of lens, with the id "prefix.i:" padded to that length. The list is
// passed by value but is a handle, so the points land in the metric it was taken from.
template <class Points>
void AddPoints(Points points, const std::string& prefix, const std::vector<int>& lens) {
  for (size_t i = 0; i < lens.size(); ++i) {
    std::string id = prefix + "." + std::to_string(i) + ":";
    if (static_cast<int>(id.size()) < lens[i]) id.resize(static_cast<size_t>(lens[i]), 'x');
    points.AppendEmpty().Attributes().PutStr("id", id);
  }
}

// Names count from zero inside each parent, so only the whole path tells two metrics apart: the
// third metric of the second resource's first scope is R1, scope0, m2, and its points get the
// prefix "1.0.2". An empty length list still makes a metric, with its kind set but no points.
pmetric::Metrics MakeMetrics(const Shape& shape) {
  pmetric::Metrics md = pmetric::NewMetrics();
  for (size_t r = 0; r < shape.size(); ++r) {
    auto rm = md.ResourceMetrics().AppendEmpty();
    rm.Resource().Attributes().PutStr("res", "R" + std::to_string(r));
    for (size_t s = 0; s < shape[r].size(); ++s) {
      auto sm = rm.ScopeMetrics().AppendEmpty();
      sm.Scope().SetName("scope" + std::to_string(s));
      for (size_t m = 0; m < shape[r][s].size(); ++m) {
        auto metric = sm.Metrics().AppendEmpty();
        metric.SetName("m" + std::to_string(m));
        metric.SetUnit("1");
        const std::string prefix = std::to_string(r) + "." + std::to_string(s) + "." + std::to_string(m);
        // The position alone picks the kind, so a test that wants a sum has to put some metric,
        // even one without points, at position 0.
        switch (m % 5) {
          case 0:
            AddPoints(metric.SetEmptyGauge().DataPoints(), prefix, shape[r][s][m]);
            break;
          case 1: {
            auto sum = metric.SetEmptySum();
            sum.SetIsMonotonic(true);
            sum.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
            AddPoints(sum.DataPoints(), prefix, shape[r][s][m]);
            break;
          }
          case 2: {
            auto h = metric.SetEmptyHistogram();
            h.SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
            AddPoints(h.DataPoints(), prefix, shape[r][s][m]);
            break;
          }
          case 3: {
            auto e = metric.SetEmptyExponentialHistogram();
            e.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
            AddPoints(e.DataPoints(), prefix, shape[r][s][m]);
            break;
          }
          default:
            AddPoints(metric.SetEmptySummary().DataPoints(), prefix, shape[r][s][m]);
            break;
        }
      }
    }
  }
  return md;
}

// Cuts each id at the colon, which drops the padding and keeps the part that identifies the point.
// The result of the lookup is not checked, so every point must carry an "id" string.
template <class Points>
void FlattenPoints(Points points, const std::string& where, std::vector<std::string>& out) {
  for (int64_t i = 0; i < points.Len(); ++i) {
    auto [v, found] = points.At(i).Attributes().Get("id");
    std::string id(v.Str());
    out.push_back(where + "/" + id.substr(0, id.find(':')));
  }
}

std::vector<std::string> Flatten(const pmetric::Metrics& md) {
  std::vector<std::string> out;
  for (int64_t r = 0; r < md.ResourceMetrics().Len(); ++r) {
    auto rm = md.ResourceMetrics().At(r);
    auto [res, found] = rm.Resource().Attributes().Get("res");
    for (int64_t s = 0; s < rm.ScopeMetrics().Len(); ++s) {
      auto sm = rm.ScopeMetrics().At(s);
      for (int64_t m = 0; m < sm.Metrics().Len(); ++m) {
        auto metric = sm.Metrics().At(m);
        const std::string where =
            std::string(res.Str()) + "/" + std::string(sm.Scope().Name()) + "/" + std::string(metric.Name());
        switch (metric.Type()) {
          case pmetric::MetricTypeGauge:
            FlattenPoints(metric.Gauge().DataPoints(), where, out);
            break;
          case pmetric::MetricTypeSum:
            FlattenPoints(metric.Sum().DataPoints(), where, out);
            break;
          case pmetric::MetricTypeHistogram:
            FlattenPoints(metric.Histogram().DataPoints(), where, out);
            break;
          case pmetric::MetricTypeExponentialHistogram:
            FlattenPoints(metric.ExponentialHistogram().DataPoints(), where, out);
            break;
          case pmetric::MetricTypeSummary:
            FlattenPoints(metric.Summary().DataPoints(), where, out);
            break;
          default:
            break;
        }
      }
    }
  }
  return out;
}

// The cast is unchecked: r must hold a MetricsRequest.
const pmetric::Metrics& Data(const RequestPtr& r) { return static_cast<const MetricsRequest&>(*r).data(); }

// The parentheses matter: braces would make a list of the two numbers instead of n copies of len.
std::vector<int> Repeat(int n, int len) { return std::vector<int>(static_cast<size_t>(n), len); }

// With 7 gauge, 7 sum and 6 gauge points and a limit of 5, the pieces hold 5 gauge points, then 2
// gauge and 3 sum, then 4 sum and 1 of the second resource, then its last 5. Cuts thus fall inside
// a metric and pieces span both metrics and resources.
TEST(MetricsRequestTest, SplitByItems) {
  RequestPtr r = NewMetricsRequest(MakeMetrics({{{Repeat(7, 10), Repeat(7, 10)}}, {{Repeat(6, 10)}}}));
  auto want = Flatten(Data(r));
  auto res = r->MergeSplit(Context(), 5, SizerTypeItems, nullptr);
  ASSERT_OK(res.err);
  std::vector<int64_t> sizes;
  std::vector<std::string> got;
  for (const auto& p : res.requests) {
    sizes.push_back(p->ItemsCount());
    auto f = Flatten(Data(p));
    got.insert(got.end(), f.begin(), f.end());
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{5, 5, 5, 5}));
  EXPECT_EQ(got, want);
  // The last piece is the original request object, left with what the earlier pieces did not take.
  EXPECT_EQ(res.requests.back(), r);
}

// The empty metric at position 0 moves the two others to the sum and histogram kinds. Their 18
// points at 4 a piece make five pieces, so both metrics are cut several times and each part must
// repeat the settings of its source.
TEST(MetricsRequestTest, PiecesKeepSumAndHistogramSettings) {
  RequestPtr r = NewMetricsRequest(MakeMetrics({{{Repeat(0, 10), Repeat(9, 10), Repeat(9, 10)}}}));
  auto res = r->MergeSplit(Context(), 4, SizerTypeItems, nullptr);
  ASSERT_OK(res.err);
  ASSERT_EQ(res.requests.size(), 5u);
  for (const auto& p : res.requests) {
    auto metrics = Data(p).ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
    for (int64_t i = 0; i < metrics.Len(); ++i) {
      auto m = metrics.At(i);
      if (m.Type() == pmetric::MetricTypeSum) {
        EXPECT_TRUE(m.Sum().IsMonotonic());
        EXPECT_EQ(m.Sum().AggregationTemporality(), pmetric::AggregationTemporalityCumulative);
      } else if (m.Type() == pmetric::MetricTypeHistogram) {
        EXPECT_EQ(m.Histogram().AggregationTemporality(), pmetric::AggregationTemporalityDelta);
      }
    }
  }
}

// A metric with no points but a 500 character name cannot fit in 200 bytes. It has to vanish
// without an error, since the error counts data points, and must not keep the metric behind it
// from being exported.
TEST(MetricsRequestTest, MetricWithoutPointsThatDoesNotFitIsNotCopied) {
  pmetric::Metrics md = MakeMetrics({{{Repeat(2, 10)}}});
  auto sm = md.ResourceMetrics().At(0).ScopeMetrics().At(0);
  auto big = sm.Metrics().AppendEmpty();
  big.SetName(std::string(500, 'n'));
  big.SetEmptyGauge();
  AddPoints(sm.Metrics().AppendEmpty().SetEmptyGauge().DataPoints(), "after", Repeat(2, 10));
  // Position 2 is the metric just appended, after m0 and the one with the long name.
  sm.Metrics().At(2).SetName("after");
  RequestPtr r = NewMetricsRequest(md);
  auto res = r->MergeSplit(Context(), 200, SizerTypeBytes, nullptr);
  ASSERT_OK(res.err) << "no data point was dropped";
  std::vector<std::string> names;
  int64_t points = 0;
  for (const auto& p : res.requests) {
    EXPECT_LE(p->BytesSize(), 200);
    points += p->ItemsCount();
    auto ms = Data(p).ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
    // Five characters are enough to recognise the long name, which would show up as "nnnnn".
    for (int64_t i = 0; i < ms.Len(); ++i) names.push_back(std::string(ms.At(i).Name()).substr(0, 5));
  }
  EXPECT_EQ(points, 4);
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string(5, 'n')), 0);
}

// When no point fits, there is no piece at all, not even an empty one, and the error counts all
// three points.
TEST(MetricsRequestTest, AllPointsTooLarge) {
  RequestPtr r = NewMetricsRequest(MakeMetrics({{{Repeat(3, 300)}}}));
  auto res = r->MergeSplit(Context(), 200, SizerTypeBytes, nullptr);
  EXPECT_TRUE(res.requests.empty());
  EXPECT_EQ(res.err.Message(), "one datapoint size is greater than max size, dropping items: 3");
}

// The size of a request holding only that point, with its resource, scope and metric.
int64_t AloneSize(const RequestPtr& r, size_t index) {
  // Works on a copy, because RemoveIf edits in place and the caller still has to split r.
  pmetric::Metrics md = pmetric::NewMetrics();
  Data(r).CopyTo(md);
  // Counts points across all metrics in the order Flatten lists them, so index means the same
  // point in both. It must not restart for each metric.
  size_t k = 0;
  auto keep = [&](auto points) {
    points.RemoveIf([&](const auto&) { return k++ != index; });
    return points.Len();
  };
  // Parents are removed once their last point is gone, including those that had none to begin
  // with. Otherwise their own bytes would count towards the point's size.
  md.ResourceMetrics().RemoveIf([&](const pmetric::ResourceMetrics& rm) {
    rm.ScopeMetrics().RemoveIf([&](const pmetric::ScopeMetrics& sm) {
      sm.Metrics().RemoveIf([&](const pmetric::Metric& m) {
        switch (m.Type()) {
          case pmetric::MetricTypeGauge:
            return keep(m.Gauge().DataPoints()) == 0;
          case pmetric::MetricTypeSum:
            return keep(m.Sum().DataPoints()) == 0;
          case pmetric::MetricTypeHistogram:
            return keep(m.Histogram().DataPoints()) == 0;
          case pmetric::MetricTypeExponentialHistogram:
            return keep(m.ExponentialHistogram().DataPoints()) == 0;
          case pmetric::MetricTypeSummary:
            return keep(m.Summary().DataPoints()) == 0;
          default:
            return true;
        }
      });
      return sm.Metrics().Len() == 0;
    });
    return rm.ScopeMetrics().Len() == 0;
  });
  return NewMetricsRequest(md)->BytesSize();
}

// Every piece within the limit, points conserved in order except those that alone exceed it, and
// the running size exact (the data container's length prefix counted).
TEST(MetricsRequestTest, SplitPropertyByBytes) {
  // The fixed seed makes each run produce the same 200 payloads, so a failing round can be
  // repeated.
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    Shape shape(static_cast<size_t>(rng() % 3 + 1));
    for (auto& res : shape) {
      res.resize(rng() % 2 + 1);
      for (auto& scope : res) {
        scope.resize(rng() % 6);
        for (auto& metric : scope) {
          metric.resize(rng() % 5);
          // About one point in twelve gets 200 to 399 characters and the others 8 to 47. With
          // limits from 80 to 479, rounds have points that can never fit next to ones that do.
          for (auto& len : metric) len = static_cast<int>(rng() % 12 == 0 ? 200 + rng() % 200 : 8 + rng() % 40);
        }
      }
    }
    RequestPtr r = NewMetricsRequest(MakeMetrics(shape));
    const int64_t max = static_cast<int64_t>(80 + rng() % 400);
    auto all = Flatten(Data(r));
    std::vector<std::string> expected;
    int64_t too_large = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      // A point is dropped only if it exceeds the limit together with its resource, scope and
      // metric, as those go with it into any piece.
      if (AloneSize(r, i) > max) {
        ++too_large;
      } else {
        expected.push_back(all[i]);
      }
    }
    SCOPED_TRACE("round " + std::to_string(round) + " max " + std::to_string(max));
    // Has to be read before the split, which shrinks r.
    const bool fits = r->BytesSize() <= max;
    auto res = r->MergeSplit(Context(), max, SizerTypeBytes, nullptr);
    if (fits) {
      ASSERT_EQ(res.requests.size(), 1u);
      continue;
    }
    if (too_large > 0) {
      EXPECT_EQ(res.err.Message(),
                "one datapoint size is greater than max size, dropping items: " + std::to_string(too_large));
    } else {
      EXPECT_OK(res.err) << res.err.Message();
    }
    std::vector<std::string> got;
    for (const auto& p : res.requests) {
      EXPECT_LE(p->BytesSize(), max);
      auto f = Flatten(Data(p));
      got.insert(got.end(), f.begin(), f.end());
    }
    EXPECT_EQ(got, expected);
    // The running size can be checked only if r itself is the last piece and holds a cached size;
    // a negative value is skipped.
    if (!res.requests.empty() && res.requests.back() == r) {
      const auto& last = static_cast<const MetricsRequest&>(*r);
      if (last.cached_size() >= 0) {
        EXPECT_EQ(last.cached_size(), r->BytesSize()) << "running size is exact";
      }
    }
  }
}

// A limit of 0 merges without splitting: the 3 points of b move into a, which then has 5, and b is
// left empty.
TEST(MetricsRequestTest, MergeOnErrorAndEncoding) {
  RequestPtr a = NewMetricsRequest(MakeMetrics({{{Repeat(2, 10)}}}));
  RequestPtr b = NewMetricsRequest(MakeMetrics({{{Repeat(3, 10)}}}));
  auto res = a->MergeSplit(Context(), 0, SizerTypeItems, b);
  ASSERT_EQ(res.requests.size(), 1u);
  EXPECT_EQ(a->ItemsCount(), 5);
  EXPECT_EQ(b->ItemsCount(), 0);

  auto* h = dynamic_cast<request::ErrorHandler*>(a.get());
  // An error that carries metrics yields a request with just those, here 1 point, while a plain
  // error gives back the same request whole.
  EXPECT_EQ(h->OnError(consumererror::NewMetrics(NewError("x"), MakeMetrics({{{Repeat(1, 10)}}})))->ItemsCount(), 1);
  EXPECT_EQ(h->OnError(NewError("plain")), a);

  MetricsEncoding enc;
  client::Info info;
  info.Metadata = client::NewMetadata({{"k", {"v"}}});
  auto bytes = enc.Marshal(client::NewContext(Context(), info), *a);
  ASSERT_OK(bytes);
  auto back = enc.Unmarshal(*bytes);
  ASSERT_OK(back);
  EXPECT_EQ(Flatten(Data(back->req)), Flatten(Data(a)));
  EXPECT_EQ(client::FromContext(back->ctx).Metadata.Get("k"), std::vector<std::string>{"v"});
  // Bytes of bare metrics, without the client metadata around them, must decode as well.
  auto plain = pmetric::ProtoMarshaler().MarshalMetrics(Data(a));
  ASSERT_OK(plain);
  EXPECT_EQ(enc.Unmarshal(*plain)->req->ItemsCount(), 5);

  MetricsReferenceCounter rc;
  rc.Ref(*a);
  // The count goes from 1 to 2 and back, so Ref and Unref act on the state of the request's own
  // payload.
  EXPECT_EQ(Data(a).state()->refs(), 2);
  rc.Unref(*a);
  EXPECT_EQ(Data(a).state()->refs(), 1);
}

}  // namespace
}  // namespace kes::exporterhelper::queuebatch
