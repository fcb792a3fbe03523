// The point step that the true-reset and start-time-metric strategies share: a point without a
// start time gets its series' start time, which is set when the series is first seen and moved to
// one millisecond before a point that shows a reset.
#pragma once

#include <cstdint>

#include "collection/processor/metricstarttimeprocessor/internal/datapointstorage/datapointstorage.h"

namespace kes::metricstarttimeprocessor::datapointstorage {

// first_start: the start time of a newly seen series. skip_no_recorded: a point of a known series
// without a recorded value is neither compared nor stored. Points that carry a start time are left
// alone and their series is not looked up.
template <class Point>
void AdjustStartTime(TimeseriesMap& tsm, pmetric::Metric m, Point dp, uint64_t first_start, bool skip_no_recorded) {
  if (!NeedsStartTime(dp)) return;
  auto [info, found] = tsm.Get(m, dp.Attributes());
  auto& section = info->Section(dp);
  if (!found) {
    section.StartTime = first_start;
    info->ReplaceLayout(dp);
    info->StorePrevious(dp);
  } else if (!(skip_no_recorded && dp.Flags().NoRecordedValue())) {
    if (info->IsReset(dp)) {
      section.StartTime = ResetStart(dp);
      info->ReplaceLayout(dp);
    }
    info->StorePrevious(dp);
  }
  dp.SetStartTimestamp(pcommon::Timestamp(section.StartTime));
}

}  // namespace kes::metricstarttimeprocessor::datapointstorage
