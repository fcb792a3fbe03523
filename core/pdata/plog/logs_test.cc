#include "core/pdata/plog/logs.h"

#include <gtest/gtest.h>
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
  EXPECT_EQ(*pm.MarshalLogs(*back), bytes);

  std::string js = *JSONMarshaler().MarshalLogs(ld);
  EXPECT_NE(js.find(R"("severityNumber":13)"), std::string::npos) << js;
  auto jb = JSONUnmarshaler().UnmarshalLogs(js);
  ASSERT_OK(jb);
  EXPECT_EQ(*pm.MarshalLogs(*jb), bytes);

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
  EXPECT_DEATH(sl.LogRecords().At(0).Body().SetInt(1), "invalid access to shared data");
  EXPECT_DEATH(records.MoveAndAppendTo(sl.LogRecords()), "invalid access to shared data");
}

}  // namespace
}  // namespace kes::plog
