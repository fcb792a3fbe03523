/*
 * Checks the encodings, copy and move behaviour, and read-only protection of the trace export
 * response. Its content is the partial success part, a rejected span count and a message, which
 * the tests reach through PartialSuccess(). That accessor gives a view of the response, so setting
 * a value through it changes what is encoded. Moving resets the source, copying leaves it alone,
 * and a change to a read-only response ends the process.
 */
#include "core/pdata/ptrace/ptraceotlp/response.h"

#include <gtest/gtest.h>

#include <string>
#include "tools/testmain/status_matchers.h"

namespace kes::ptraceotlp {
namespace {

std::string JSON(const ExportResponse& r) {
  std::string out;
  // EXPECT is used because the ASSERT macros return without a value and so don't compile in a
  // function that returns a string.
  EXPECT_OK(r.MarshalJSON(&out));
  return out;
}

TEST(ExportResponse, EncodingsOfNewAndFilledResponses) {
  ExportResponse r = NewExportResponse();
  // Unlike an empty request, a new response isn't zero bytes long: the partial success part is
  // written even when it has no content.
  EXPECT_EQ(r.MarshalProto().value(), std::string("\x0a\x00", 2));
  EXPECT_EQ(JSON(r), R"({"partialSuccess":{}})");

  r.PartialSuccess().SetRejectedSpans(5);
  r.PartialSuccess().SetErrorMessage("x");
  // The exact bytes fix the field order too: in protobuf the message comes before the count, in
  // JSON after it.
  EXPECT_EQ(r.MarshalProto().value(), std::string("\x0a\x05\x12\x01\x78\x08\x05", 7));
  EXPECT_EQ(JSON(r), R"({"partialSuccess":{"rejectedSpans":"5","errorMessage":"x"}})");

  // A negative count has to keep its sign through the encoding.
  r.PartialSuccess().SetRejectedSpans(-1);
  ExportResponse back = NewExportResponse();
  ASSERT_OK(back.UnmarshalProto(r.MarshalProto().value()));
  EXPECT_EQ(back.PartialSuccess().RejectedSpans(), -1);
  EXPECT_EQ(back.PartialSuccess().ErrorMessage(), "x");
}

TEST(ExportResponse, DecodesBothEncodings) {
  struct Case {
    std::string json;
    int64_t rejected;
    std::string message;
  } cases[] = {
      {R"({"partialSuccess":{"rejectedSpans":"3","errorMessage":"some refused"}})", 3, "some refused"},
      {R"({"partial_success":{"rejected_spans":3,"error_message":"m"},"other":true})", 3, "m"},
      {"{}", 0, ""},
  };
  // The count is accepted as a string or as a number, and keys in camelCase or snake_case. Unknown
  // keys are skipped, and an absent part leaves the defaults.
  for (const auto& c : cases) {
    ExportResponse r = NewExportResponse();
    ASSERT_OK(r.UnmarshalJSON(c.json)) << c.json;
    EXPECT_EQ(r.PartialSuccess().RejectedSpans(), c.rejected) << c.json;
    EXPECT_EQ(r.PartialSuccess().ErrorMessage(), c.message) << c.json;
  }
  ExportResponse r = NewExportResponse();
  // The input ends in the middle of a field, which is an error and not a shorter message.
  EXPECT_EQ(r.UnmarshalProto(std::string("\x0a\x01\x08", 3)).Message(), "unexpected EOF");
  EXPECT_EQ(NewExportResponse().UnmarshalProto(std::string("\x08\x01", 2)).Message(),
            "proto: wrong wireType = 0 for field PartialSuccess");
}

TEST(ExportResponse, MoveAndCopy) {
  ExportResponse src = NewExportResponse();
  src.PartialSuccess().SetRejectedSpans(7);
  src.PartialSuccess().SetErrorMessage("seven");
  ExportResponse dst = NewExportResponse();
  dst.PartialSuccess().SetErrorMessage("old");

  src.CopyTo(dst);
  // The copy replaces what dst held, including the message "old".
  EXPECT_EQ(dst.PartialSuccess().RejectedSpans(), 7);
  EXPECT_EQ(dst.PartialSuccess().ErrorMessage(), "seven");

  src.MoveTo(src);  // onto itself: nothing changes
  EXPECT_EQ(src.PartialSuccess().RejectedSpans(), 7);

  ExportResponse moved = NewExportResponse();
  src.MoveTo(moved);
  EXPECT_EQ(moved.PartialSuccess().RejectedSpans(), 7);
  EXPECT_EQ(moved.PartialSuccess().ErrorMessage(), "seven");
  // After a move the source is still usable and reads like a new response.
  EXPECT_EQ(src.PartialSuccess().RejectedSpans(), 0);
  EXPECT_EQ(src.PartialSuccess().ErrorMessage(), "");

  ExportResponse other = NewExportResponse();
  // The part can be moved and copied by itself, with the same effect on the source as for a whole
  // response.
  moved.PartialSuccess().MoveTo(other.PartialSuccess());
  EXPECT_EQ(other.PartialSuccess().ErrorMessage(), "seven");
  EXPECT_EQ(moved.PartialSuccess().ErrorMessage(), "");
  other.PartialSuccess().CopyTo(moved.PartialSuccess());
  EXPECT_EQ(moved.PartialSuccess().RejectedSpans(), 7);
}

TEST(ExportResponseDeathTest, ReadOnlyResponsesRefuseChanges) {
  ExportResponse r = NewExportResponse();
  ExportResponse w = NewExportResponse();
  r.MarkReadOnly();
  // Each death check runs its statement in a child process, so r and w are unchanged here
  // afterwards.
  EXPECT_DEATH(r.PartialSuccess().SetErrorMessage("x"), "invalid access to shared data");
  EXPECT_DEATH(r.PartialSuccess().SetRejectedSpans(1), "invalid access to shared data");
  // Moving out also counts as a change, since it would empty the source.
  EXPECT_DEATH(r.MoveTo(w), "invalid access to shared data");
  EXPECT_DEATH(w.CopyTo(r), "invalid access to shared data");
  EXPECT_DEATH(w.PartialSuccess().MoveTo(r.PartialSuccess()), "invalid access to shared data");
  // Reading and copying out of read-only data is fine; so is encoding.
  r.CopyTo(w);
  EXPECT_EQ(r.MarshalProto().value().size(), 2u);
}

}  // namespace
}  // namespace kes::ptraceotlp
