/*
 * Pins the exact bytes and JSON text of an export response, then follows values through moves and
 * copies between three responses. The later expectations depend on the state left by earlier
 * steps, so their order matters. The death checks run in child processes and leave the parent's
 * responses unchanged.
 */
#include "core/pdata/pprofile/pprofileotlp/response.h"

#include <gtest/gtest.h>

#include "core/pdata/pprofile/test_util.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pprofileotlp {
namespace {

using pprofile::testing::B;

TEST(ExportResponse, Codecs) {
  ExportResponse r = NewExportResponse();
  // Even an empty partial success is written, as field 1 with length 0.
  EXPECT_EQ(*r.MarshalProto(), B({0x0A, 0x00}));
  EXPECT_EQ(*r.MarshalJSON(), R"({"partialSuccess":{}})");
  r.PartialSuccess().SetRejectedProfiles(3);
  r.PartialSuccess().SetErrorMessage("x");
  // The message (0x12, length 1, "x") comes before the count (0x08, 3), which makes 5 bytes inside
  // the outer field.
  EXPECT_EQ(*r.MarshalProto(), B({0x0A, 0x05, 0x12, 0x01, 0x78, 0x08, 0x03}));
  EXPECT_EQ(*r.MarshalJSON(), R"({"partialSuccess":{"rejectedProfiles":"3","errorMessage":"x"}})");

  ExportResponse p = NewExportResponse(), j = NewExportResponse();
  ASSERT_OK(p.UnmarshalProto(*r.MarshalProto()));
  // The decoder also takes snake_case names and a bare number, though the encoder writes camelCase
  // and a quoted count.
  ASSERT_FALSE(j.UnmarshalJSON(R"({"partial_success":{"rejected_profiles":3,"error_message":"x"}})"));
  for (const ExportResponse& got : {p, j}) {
    EXPECT_EQ(got.PartialSuccess().RejectedProfiles(), 3);
    EXPECT_EQ(got.PartialSuccess().ErrorMessage(), "x");
  }
  // 0x08 is field 1 with wire type 0, whereas a nested message needs wire type 2.
  EXPECT_EQ(NewExportResponse().UnmarshalProto(B({0x08, 0x00})).Message(),
            "proto: wrong wireType = 0 for field PartialSuccess");
}

TEST(ExportResponse, MoveCopyAndReadOnly) {
  ExportResponse a = NewExportResponse(), b = NewExportResponse();
  a.PartialSuccess().SetRejectedProfiles(5);
  // Moving onto itself must keep the 5 rather than clear it.
  a.MoveTo(a);
  EXPECT_EQ(a.PartialSuccess().RejectedProfiles(), 5);
  a.MoveTo(b);
  EXPECT_EQ(b.PartialSuccess().RejectedProfiles(), 5);
  EXPECT_EQ(a.PartialSuccess().RejectedProfiles(), 0);
  b.CopyTo(a);
  EXPECT_EQ(a.PartialSuccess().RejectedProfiles(), 5);

  ExportResponse c = NewExportResponse();
  a.PartialSuccess().SetErrorMessage("m");
  a.PartialSuccess().CopyTo(c.PartialSuccess());
  EXPECT_EQ(c.PartialSuccess().ErrorMessage(), "m");
  c.PartialSuccess().MoveTo(b.PartialSuccess());
  EXPECT_EQ(b.PartialSuccess().ErrorMessage(), "m");
  EXPECT_EQ(c.PartialSuccess().ErrorMessage(), "");

  b.MarkReadOnly();
  EXPECT_DEATH(b.PartialSuccess().SetRejectedProfiles(1), "invalid access to shared data");
  EXPECT_DEATH(b.PartialSuccess().SetErrorMessage("x"), "invalid access to shared data");
  // A move empties its source, so a read-only source is refused just like a read-only destination.
  EXPECT_DEATH(b.MoveTo(a), "invalid access to shared data");
  EXPECT_DEATH(a.MoveTo(b), "invalid access to shared data");
  EXPECT_DEATH(a.CopyTo(b), "invalid access to shared data");
  EXPECT_DEATH(a.PartialSuccess().MoveTo(b.PartialSuccess()), "invalid access to shared data");
  b.CopyTo(c);  // a read-only source can be copied
  // The move above emptied c, so this 5 can only have come from b.
  EXPECT_EQ(c.PartialSuccess().RejectedProfiles(), 5);
}

}  // namespace
}  // namespace kes::pprofileotlp
