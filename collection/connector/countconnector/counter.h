// The counts of one section under one input resource: per metric name, one group per attribute
// set (keyed by the set's order-independent hash), and the time window of the items walked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "collection/connector/countconnector/count_connector.h"
#include "collection/pkg/pdatautil/hash.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::countconnector {

template <class K>
class Counter {
 public:
  explicit Counter(const MetricDefs<K>& defs) : defs_(defs) {}

  // A zero time is ignored; others widen the window.
  void UpdateTimestamp(uint64_t t) {
    if (t == 0) return;
    if (start_ == 0 || t < start_) start_ = t;
    if (t > end_) end_ = t;
  }

  // Counts the item under every metric whose attributes it has (on the item, its scope or its
  // resource, or by default) and whose condition holds. Evaluation errors are returned joined;
  // the item is then not counted for that metric.
  Error Update(const Context& ctx, pcommon::Map item, pcommon::Map scope, pcommon::Map resource, K& tctx) {
    std::vector<Error> errs;
    for (const auto& [name, def] : defs_) {
      auto attrs = pcommon::NewMap();
      for (const auto& dim : def.attrs) {
        auto [v, found] = collection::pdatautil::GetDimensionValue(dim, item, scope, resource);
        if (found) v.CopyTo(attrs.PutEmpty(dim.Name));
      }
      if (attrs.Len() < static_cast<int64_t>(def.attrs.size())) continue;
      if (def.condition != nullptr) {
        auto match = def.condition->Eval(ctx, tctx);
        if (!match.ok()) {
          errs.push_back(match.error());
          continue;
        }
        if (!*match) continue;
      }
      auto& groups = counts_[name];
      const pdatautil::Hash key = pdatautil::MapHash(attrs);
      auto it = groups.find(key);
      if (it == groups.end()) it = groups.emplace(key, Group{std::move(attrs), 0}).first;
      ++it->second.count;
    }
    return Join(errs);
  }

  bool Empty() const { return counts_.empty(); }

  // One monotonic delta sum per counted metric, a point per group.
  void AppendMetricsTo(const pmetric::MetricSlice& dest, uint64_t now) const {
    const uint64_t start = start_ == 0 ? now : start_;
    const uint64_t end = start_ == 0 ? now : end_;
    for (const auto& [name, groups] : counts_) {
      auto m = dest.AppendEmpty();
      m.SetName(name);
      m.SetDescription(defs_.at(name).desc);
      auto sum = m.SetEmptySum();
      sum.SetIsMonotonic(true);
      sum.SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
      auto points = sum.DataPoints();
      points.EnsureCapacity(static_cast<int64_t>(groups.size()));
      for (const auto& [key, group] : groups) {
        auto dp = points.AppendEmpty();
        group.attrs.CopyTo(dp.Attributes());
        dp.SetIntValue(static_cast<int64_t>(group.count));
        dp.SetStartTimestamp(pcommon::Timestamp(start));
        dp.SetTimestamp(pcommon::Timestamp(end));
      }
    }
  }

 private:
  struct Group {
    pcommon::OwnedMap attrs;
    uint64_t count;
  };
  const MetricDefs<K>& defs_;
  std::map<std::string, std::map<pdatautil::Hash, Group>> counts_;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
};

}  // namespace kes::countconnector
