#include "core/pdata/xpdata/pref/pref.h"

#include <gtest/gtest.h>

namespace kes::xpdata::pref {
namespace {

TEST(Pref, LastUnrefReleasesTheTree) {
  ptrace::Traces td = ptrace::NewTraces();
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetName("s");
  RefTraces(td);
  UnrefTraces(td);
  EXPECT_EQ(td.SpanCount(), 1);  // another holder remains
  UnrefTraces(td);
  if (pdata::internal::UseProtoPooling()) {
    EXPECT_EQ(td.SpanCount(), 0);  // records went back to their pools
    // A span record of the tree may come back, reset.
    auto span = ptrace::NewSpan();
    EXPECT_EQ(span.Name(), "");
  } else {
    EXPECT_EQ(td.SpanCount(), 1);  // left to ordinary memory management
  }
  EXPECT_DEATH(UnrefTraces(td), "Cannot unref freed data");
}

TEST(Pref, PipelineOwnership) {
  plog::Logs ld = plog::NewLogs();
  EXPECT_TRUE(MarkPipelineOwnedLogs(ld));
  EXPECT_FALSE(MarkPipelineOwnedLogs(ld));
  EXPECT_EQ(ld.state()->refs(), 1);
  RefLogs(ld);
  UnrefLogs(ld);
  UnrefLogs(ld);
}

}  // namespace
}  // namespace kes::xpdata::pref

namespace kes::xpdata::pref {
namespace {

TEST(Pref, MetricsAndProfiles) {
  pmetric::Metrics md = pmetric::NewMetrics();
  EXPECT_TRUE(MarkPipelineOwnedMetrics(md));
  EXPECT_FALSE(MarkPipelineOwnedMetrics(md));
  RefMetrics(md);
  UnrefMetrics(md);
  UnrefMetrics(md);
  EXPECT_DEATH(UnrefMetrics(md), "Cannot unref freed data");
  pprofile::Profiles pd = pprofile::NewProfiles();
  pd.ResourceProfiles().AppendEmpty();
  UnrefProfiles(pd);
  EXPECT_EQ(pd.ResourceProfiles().Len(), pdata::internal::UseProtoPooling() ? 0 : 1);
}

}  // namespace
}  // namespace kes::xpdata::pref
