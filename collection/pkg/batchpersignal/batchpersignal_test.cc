/*
 * Builds small batches in memory, splits them and checks the grouping, the order and the copied
 * fields. Items are labelled by position or by trace byte, so the tests can tell which input item
 * landed in which output batch. Both tests also check that an empty batch gives an empty result.
 */
#include "collection/pkg/batchpersignal/batchpersignal.h"

#include <gtest/gtest.h>

namespace kes::batchpersignal {
namespace {

// Non-zero bytes give IDs that differ in the first byte alone.
pcommon::TraceID ID(uint8_t b) { return b == 0 ? pcommon::TraceID{} : pcommon::TraceID{{b, 1, 2, 3}}; }

// Appends a scope entry with one span per trace byte (span name = its position).
void AddScopeSpans(ptrace::ResourceSpans rs, std::initializer_list<uint8_t> traces) {
  // rs comes by value, yet the new entry lands in the caller's batch, as the handle refers to
  // shared data.
  auto ss = rs.ScopeSpans().AppendEmpty();
  ss.SetSchemaUrl("scope-schema");
  ss.Scope().SetName("lib");
  ss.Scope().SetDroppedAttributesCount(2);
  int i = 0;
  for (uint8_t t : traces) {
    auto s = ss.Spans().AppendEmpty();
    s.SetTraceID(ID(t));
    s.SetName("s" + std::to_string(i++));
  }
}

TEST(SplitTracesTest, OneBatchPerTraceAndScope) {
  auto td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.Resource().Attributes().PutStr("host", "a");
  rs.Resource().SetDroppedAttributesCount(1);
  rs.SetSchemaUrl("res-schema");
  // The first scope gives a batch for 0xA with s0 and s2 and one for 0xB with s1. The second scope
  // adds another for 0xA, which makes three.
  AddScopeSpans(rs, {0xA, 0xB, 0xA});
  AddScopeSpans(rs, {0xA});
  auto out = SplitTraces(td);
  ASSERT_EQ(out.size(), 3u);
  auto first = out[0].ResourceSpans().At(0);
  EXPECT_EQ(first.SchemaUrl(), "res-schema");
  EXPECT_EQ(first.Resource().DroppedAttributesCount(), 1u);
  EXPECT_EQ(first.Resource().Attributes().Get("host").first.Str(), "a");
  auto ss = first.ScopeSpans().At(0);
  EXPECT_EQ(ss.SchemaUrl(), "scope-schema");
  EXPECT_EQ(ss.Scope().Name(), "lib");
  EXPECT_EQ(ss.Scope().DroppedAttributesCount(), 2u);
  ASSERT_EQ(ss.Spans().Len(), 2);
  EXPECT_EQ(ss.Spans().At(0).Name(), "s0");
  EXPECT_EQ(ss.Spans().At(1).Name(), "s2");
  EXPECT_EQ(out[1].ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0).Name(), "s1");
  // The same trace under another scope entry is a batch of its own.
  EXPECT_EQ(out[2].ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0).TraceID(), ID(0xA));
  // The input is untouched.
  EXPECT_EQ(td.ResourceSpans().At(0).ScopeSpans().At(0).Spans().Len(), 3);
  EXPECT_TRUE(SplitTraces(ptrace::NewTraces()).empty());
}

TEST(SplitLogsTest, RecordsWithoutTraceShareABatch) {
  auto ld = plog::NewLogs();
  auto sl = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty();
  // The zeros stand for records without a trace, so the batches in order of first sight hold two
  // records, then one, then one.
  for (uint8_t t : {0, 0xA, 0, 0xB}) {
    auto lr = sl.LogRecords().AppendEmpty();
    lr.SetTraceID(ID(t));
    // Written in decimal, so 0xA reads back as "10" and 0xB as "11".
    lr.SetSeverityText(std::to_string(t));
  }
  auto out = SplitLogs(ld);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().Len(), 2);
  EXPECT_EQ(out[1].ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).SeverityText(), "10");
  EXPECT_EQ(out[2].ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).SeverityText(), "11");
  EXPECT_TRUE(SplitLogs(plog::NewLogs()).empty());
}

}  // namespace
}  // namespace kes::batchpersignal
