// Helpers shared by the tests of the debug exporter's text formats: fixed ids and one Marshal
// overload per signal over a format's four marshalers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/pdata/pcommon/ids.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::debugexporter::testutil {

// 01 02 ... 10.
inline pcommon::TraceID SomeTraceID() {
  pcommon::TraceID id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(i + 1);
  return id;
}

// first, first+1, ... first+7.
inline pcommon::SpanID SomeSpanID(uint8_t first = 0x11) {
  pcommon::SpanID id;
  for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}

// The text one format writes for each signal.
template <class TracesM, class LogsM, class MetricsM, class ProfilesM>
struct Marshalers {
  static std::string Marshal(const ptrace::Traces& td) { return *TracesM().MarshalTraces(td); }
  static std::string Marshal(const plog::Logs& ld) { return *LogsM().MarshalLogs(ld); }
  static std::string Marshal(const pmetric::Metrics& md) { return *MetricsM().MarshalMetrics(md); }
  static std::string Marshal(const pprofile::Profiles& pd) { return *ProfilesM().MarshalProfiles(pd); }

  // Empty containers of every signal render as nothing.
  static void ExpectEmptyContainersRenderNothing() {
    EXPECT_EQ(Marshal(ptrace::NewTraces()), "");
    EXPECT_EQ(Marshal(plog::NewLogs()), "");
    EXPECT_EQ(Marshal(pmetric::NewMetrics()), "");
    EXPECT_EQ(Marshal(pprofile::NewProfiles()), "");
  }
};

}  // namespace kes::debugexporter::testutil
