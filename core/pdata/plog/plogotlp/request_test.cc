/*
 * Checks that an export request is a thin view on a log tree: it shares content and read-only
 * state with the Logs it was made from, and protobuf decoding adds to what is already there. The
 * remaining tests follow scope groups of the deprecated field through decoding. They look at
 * orig() where the wrappers do not show the deprecated list. Protobuf input is migrated as part of
 * decoding, JSON input only through UnmarshalJSONAndMigrate.
 */
#include "core/pdata/plog/plogotlp/request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/pdata/internal/records.h"
#include "core/pdata/internal/root.h"
#include "tools/testmain/status_matchers.h"

namespace kes::plogotlp {
namespace {

namespace in = pdata::internal;

// The protobuf of a request whose one resource entry carries a scope group with the given log records
// in the deprecated field 1000 and, when current is set, another one with one log record in place.
std::string WithDeprecatedGroup(int deprecated_records, bool current) {
  in::ExportLogsServiceRequest r;
  // The list owns each record on the heap, so the raw pointer stays valid while entries are added
  // around it.
  auto* rs = r.ResourceLogs.emplace_back(new in::ResourceLogs()).get();
  auto* old = rs->DeprecatedScopeLogs.emplace_back(new in::ScopeLogs()).get();
  old->Scope.Name = "old";
  for (int i = 0; i < deprecated_records; ++i) old->LogRecords.emplace_back(new in::LogRecord())->EventName = "o";
  if (current) {
    auto* cur = rs->ScopeLogs.emplace_back(new in::ScopeLogs()).get();
    cur->Scope.Name = "current";
    cur->LogRecords.emplace_back(new in::LogRecord())->EventName = "c";
  }
  return in::MarshalProtoBytes(r);
}

TEST(ExportRequest, NewRequestIsEmpty) {
  ExportRequest req = NewExportRequest();
  EXPECT_EQ(req.Logs().LogRecordCount(), 0);
  // An empty request is zero bytes in protobuf but still needs an object in JSON.
  EXPECT_EQ(req.MarshalProto().value(), "");
  EXPECT_EQ(req.MarshalJSON().value(), "{}");
  EXPECT_FALSE(req.IsReadOnly());
  EXPECT_EQ(req.state()->refs(), 1);
}

TEST(ExportRequest, SharesTheTreeWithItsTraces) {
  plog::Logs ld = plog::NewLogs();
  ExportRequest req = NewExportRequestFromLogs(ld);
  // Pointer equality, since equal content alone would not tell a shared tree from a copy.
  EXPECT_EQ(req.orig(), ld.orig());
  EXPECT_EQ(req.state(), ld.state());
  req.Logs().ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty().SetEventName("s");
  EXPECT_EQ(ld.LogRecordCount(), 1);
  EXPECT_EQ(ld.state()->refs(), 1);  // the request is no new owner
  ld.MarkReadOnly();
  EXPECT_TRUE(req.IsReadOnly());
  EXPECT_TRUE(req.Logs().IsReadOnly());
  // Encoding never looks at the read-only bit.
  EXPECT_EQ(req.MarshalProto().value().size(), ld.orig()->SizeProto());
}

TEST(ExportRequest, CodecsRoundTripAndAppend) {
  ExportRequest req = NewExportRequest();
  auto ss = req.Logs().ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty();
  ss.LogRecords().AppendEmpty().SetEventName("a");
  std::string proto = req.MarshalProto().value();
  std::string json = req.MarshalJSON().value();
  EXPECT_EQ(
      json,
      R"({"resourceLogs":[{"resource":{},"scopeLogs":[{"scope":{},"logRecords":[{"body":{},"eventName":"a"}]}]}]})");

  ExportRequest back = NewExportRequest();
  ASSERT_OK(back.UnmarshalProto(proto));
  ASSERT_OK(back.UnmarshalProto(proto));  // appends
  EXPECT_EQ(back.Logs().ResourceLogs().Len(), 2);
  ExportRequest fromJSON = NewExportRequest();
  // Here the JSON decoder skips an unknown member, accepts the snake_case name, and treats the
  // missing resource and scope as empty ones.
  ASSERT_OK(fromJSON.UnmarshalJSON(
      R"({"unknown":1,"resource_logs":[{"scopeLogs":[{"logRecords":[{"body":{},"eventName":"a"}]}]}]})"));
  EXPECT_EQ(fromJSON.MarshalProto().value(), proto);
}

TEST(ExportRequest, ProtobufDecodingMovesDeprecatedScopeGroupsIntoPlace) {
  // When both lists are filled, the one in place wins: the two "old" records are dropped and one
  // "current" record is left, so the expected count is 1, not 3.
  struct Case {
    const char* name;
    std::string in;
    int64_t records;
    std::string scope;
  } cases[] = {
      {"only deprecated", WithDeprecatedGroup(2, false), 2, "old"},
      {"both", WithDeprecatedGroup(2, true), 1, "current"},
  };
  for (const auto& c : cases) {
    ExportRequest req = NewExportRequest();
    ASSERT_OK(req.UnmarshalProto(c.in)) << c.name;
    EXPECT_EQ(req.Logs().LogRecordCount(), c.records) << c.name;
    const auto& rs = req.orig()->ResourceLogs.at(0);
    ASSERT_EQ(rs->ScopeLogs.size(), 1u) << c.name;
    EXPECT_EQ(rs->ScopeLogs[0]->Scope.Name, c.scope) << c.name;
    EXPECT_TRUE(rs->DeprecatedScopeLogs.empty()) << c.name;
  }
}

TEST(ExportRequest, ProtobufDecodingErrorMovesNothing) {
  ExportRequest req = NewExportRequest();
  // The two bytes come after a complete resource entry, so decoding fails with that entry already
  // in the tree. It still holds its deprecated group, as the migration is skipped on error, and no
  // record is visible to the wrappers.
  Error err = req.UnmarshalProto(WithDeprecatedGroup(2, false) + std::string("\x08\x01", 2));
  EXPECT_EQ(err.Message(), "proto: wrong wireType = 0 for field ResourceLogs");
  ASSERT_EQ(req.orig()->ResourceLogs.size(), 1u);
  EXPECT_EQ(req.orig()->ResourceLogs[0]->DeprecatedScopeLogs.size(), 1u);
  EXPECT_EQ(req.Logs().LogRecordCount(), 0);
}

TEST(ExportRequest, JSONDecodingKeepsDeprecatedGroupsUnlessAskedToMigrate) {
  const std::string json =
      R"({"resourceLogs":[{"resource":{},"deprecatedScopeLogs":[{"scope":{},"logRecords":[{"body":{},"eventName":"a"},{"body":{},"eventName":"b"}]}]}]})";
  ExportRequest kept = NewExportRequest();
  ASSERT_OK(kept.UnmarshalJSON(json));
  EXPECT_EQ(kept.Logs().LogRecordCount(), 0);
  // Encoding writes the group back under its deprecated name, so the text comes back unchanged.
  EXPECT_EQ(kept.MarshalJSON().value(), json);

  ExportRequest migrated = NewExportRequest();
  ASSERT_OK(migrated.UnmarshalJSONAndMigrate(json));
  EXPECT_EQ(migrated.Logs().LogRecordCount(), 2);
  EXPECT_EQ(
      migrated.MarshalJSON().value(),
      R"({"resourceLogs":[{"resource":{},"scopeLogs":[{"scope":{},"logRecords":[{"body":{},"eventName":"a"},{"body":{},"eventName":"b"}]}]}]})");

  ExportRequest bad = NewExportRequest();
  // The text breaks off inside the list; an Error converts to true when it holds a failure.
  EXPECT_TRUE(bad.UnmarshalJSONAndMigrate(R"({"resourceLogs":[{"deprecatedScopeLogs":[{}]},)"));
  EXPECT_EQ(bad.Logs().LogRecordCount(), 0);
}

}  // namespace
}  // namespace kes::plogotlp
