/*
 * Exercises the log tree through its public views: building and encoding it, the rules for
 * copying, moving and read-only trees, and the small helpers for flags and severity names. Views
 * write into the tree they came from, so the tree tests keep a few of them and check the effect
 * through the tree's count or its encoded size. Codec results are compared as encoded bytes.
 */
#include "core/pdata/plog/logs.h"

#include <gtest/gtest.h>

#include <limits>

#include "tools/testmain/status_matchers.h"

namespace kes::plog {
namespace {

TEST(Logs, BuildEncodeDecode) {
  Logs ld = NewLogs();
  auto sl = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty();
  for (int i = 0; i < 3; ++i) {
    LogRecord lr = sl.LogRecords().AppendEmpty();
    lr.SetSeverityNumber(SeverityNumberWarn);
    lr.SetSeverityText("WARN");
    lr.Body().SetStr("hello");
    lr.SetFlags(DefaultLogRecordFlags.WithIsSampled(true));
    lr.SetTimestamp(pcommon::Timestamp(7));
  }
  EXPECT_EQ(ld.LogRecordCount(), 3);
  EXPECT_TRUE(sl.LogRecords().At(0).Flags().IsSampled());
  EXPECT_EQ(String(SeverityNumberFatal4), "Fatal4");
  EXPECT_EQ(String(static_cast<SeverityNumber>(25)), "");

  ProtoMarshaler pm;
  std::string bytes = *pm.MarshalLogs(ld);
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), pm.LogsSize(ld));
  auto back = ProtoUnmarshaler().UnmarshalLogs(bytes);
  ASSERT_OK(back);
  // Equal bytes after a second encoding show that the decoder lost none of the fields set above.
  EXPECT_EQ(*pm.MarshalLogs(*back), bytes);

  std::string js = *JSONMarshaler().MarshalLogs(ld);
  EXPECT_NE(js.find(R"("severityNumber":13)"), std::string::npos) << js;
  auto jb = JSONUnmarshaler().UnmarshalLogs(js);
  ASSERT_OK(jb);
  EXPECT_EQ(*pm.MarshalLogs(*jb), bytes);

  // The JSON decoder also takes a severity by name, and the group from "deprecatedScopeLogs" must
  // end up where ScopeLogs() can see it.
  auto named = JSONUnmarshaler().UnmarshalLogs(
      R"({"resourceLogs":[{"deprecatedScopeLogs":[{"logRecords":[{"severityNumber":"SEVERITY_NUMBER_FATAL4"}]}]}]})");
  ASSERT_OK(named) << named.error().Message();
  EXPECT_EQ(named->LogRecordCount(), 1);
  EXPECT_EQ(named->ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).SeverityNumber(), SeverityNumberFatal4);
}

TEST(Logs, StandaloneListsAndReadOnly) {
  auto records = NewLogRecordSlice();
  records.AppendEmpty().SetEventName("e");
  Logs ld = NewLogs();
  auto sl = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty();
  records.CopyTo(sl.LogRecords());
  EXPECT_EQ(ld.LogRecordCount(), 1);
  ld.MarkReadOnly();
  // sl was taken before MarkReadOnly, yet it must refuse writes, because a view shares the
  // read-only state of its tree. EXPECT_DEATH runs the statement in a child process, so the test
  // itself goes on.
  EXPECT_DEATH(sl.LogRecords().At(0).Body().SetInt(1), "invalid access to shared data");
  EXPECT_DEATH(records.MoveAndAppendTo(sl.LogRecords()), "invalid access to shared data");
}

TEST(Logs, LogRecordMoveTo) {
  Logs from = NewLogs();
  LogRecord src = from.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  src.SetTimestamp(pcommon::Timestamp(1));
  src.SetObservedTimestamp(pcommon::Timestamp(2));
  src.SetSeverityNumber(SeverityNumberWarn);
  src.SetSeverityText("WARN");
  src.Body().SetStr("hello");
  src.Attributes().PutStr("k", "v");
  src.SetDroppedAttributesCount(3);
  src.SetFlags(LogRecordFlags(5));
  src.SetTraceID(pcommon::TraceID{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}});
  src.SetSpanID(pcommon::SpanID{{1, 2, 3, 4, 5, 6, 7, 8}});
  src.SetEventName("e");
  ProtoMarshaler pm;
  const int64_t full_size = pm.LogRecordSize(src);

  Logs to = NewLogs();
  LogRecord dst = to.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  // Old content in the destination, which the move must replace and not merge: "old" has to be
  // gone afterwards.
  dst.Attributes().PutStr("old", "x");
  dst.Body().SetInt(7);
  dst.SetSeverityText("OLD");
  pcommon::Map src_attributes = src.Attributes();  // a part taken before the move

  src.MoveTo(dst);
  EXPECT_EQ(dst.Timestamp(), pcommon::Timestamp(1));
  EXPECT_EQ(dst.ObservedTimestamp(), pcommon::Timestamp(2));
  EXPECT_EQ(dst.SeverityNumber(), SeverityNumberWarn);
  EXPECT_EQ(dst.SeverityText(), "WARN");
  EXPECT_EQ(dst.Body().Str(), "hello");
  EXPECT_EQ(dst.Attributes().Len(), 1);
  EXPECT_FALSE(dst.Attributes().Get("old").second);
  EXPECT_EQ(dst.DroppedAttributesCount(), 3u);
  EXPECT_EQ(static_cast<uint32_t>(dst.Flags()), 5u);
  EXPECT_EQ(dst.TraceID().String(), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(dst.SpanID().String(), "0102030405060708");
  EXPECT_EQ(dst.EventName(), "e");
  // The size covers the whole record, so a field lost in the move shows up even without a check of
  // its own.
  EXPECT_EQ(pm.LogRecordSize(dst), full_size);
  // The source reads as a new record; parts taken from it earlier show the cleared content.
  EXPECT_EQ(pm.LogRecordSize(src), 6);  // the empty record: body, trace and span identifiers
  EXPECT_EQ(src.SeverityText(), "");
  EXPECT_EQ(src_attributes.Len(), 0);
  // The move takes the content, not the record: the emptied source stays in its list and is still
  // counted.
  EXPECT_EQ(from.LogRecordCount(), 1);

  dst.MoveTo(dst);  // onto itself: nothing changes
  EXPECT_EQ(pm.LogRecordSize(dst), full_size);

  // Both sides must be writable.
  to.MarkReadOnly();
  // First dst is the read-only destination, then the read-only source, which a move would have to
  // clear.
  EXPECT_DEATH(src.MoveTo(dst), "invalid access to shared data");
  EXPECT_DEATH(dst.MoveTo(src), "invalid access to shared data");
}

TEST(Logs, FlagsAndSeverityNames) {
  // Only bit 0 may change: 6 becomes 7, and 0xFFFFFFFF becomes 0xFFFFFFFE with the other 31 bits
  // intact.
  struct FlagsCase {
    uint32_t flags;
    bool sampled;
    uint32_t want;
  } flag_cases[] = {
      {0, true, 1}, {0, false, 0}, {1, false, 0}, {0xFFFFFFFF, false, 0xFFFFFFFE}, {0xFFFFFFFE, true, 0xFFFFFFFF},
      {6, true, 7}, {7, true, 7},
  };
  for (const auto& c : flag_cases) {
    LogRecordFlags f = LogRecordFlags(c.flags).WithIsSampled(c.sampled);
    EXPECT_EQ(static_cast<uint32_t>(f), c.want) << c.flags << " " << c.sampled;
    EXPECT_EQ(f.IsSampled(), c.sampled) << c.flags;
    EXPECT_EQ(LogRecordFlags(c.flags).IsSampled(), (c.flags & 1) != 0) << c.flags;
  }
  // Covers the first name of each severity family, the last name, and values just outside the
  // table: 25 above it and -1 below it.
  struct NameCase {
    int32_t n;
    const char* want;
  } name_cases[] = {
      {0, "Unspecified"}, {1, "Trace"},   {4, "Trace4"}, {5, "Debug"}, {9, "Info"},
      {13, "Warn"},       {17, "Error"},  {21, "Fatal"}, {24, "Fatal4"}, {25, ""},
      {-1, ""},           {std::numeric_limits<int32_t>::min(), ""},
  };
  for (const auto& c : name_cases) EXPECT_EQ(String(static_cast<SeverityNumber>(c.n)), c.want) << c.n;
}

}  // namespace
}  // namespace kes::plog
