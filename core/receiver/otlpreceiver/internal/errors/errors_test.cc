/*
 * Checks both mappings of the errors unit: pipeline errors to gRPC status errors, and gRPC codes
 * to HTTP statuses. The first two tests split the error cases between those that yield no usable
 * status, where the code is chosen by class, and those that already hold one, where code and
 * details must survive. The last walks the numeric code range.
 */
#include "core/receiver/otlpreceiver/internal/errors/errors.h"

#include <gtest/gtest.h>

#include "core/consumer/consumererror/consumererror.h"
#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/ptrace/traces.h"
#include "tools/testmain/status_matchers.h"

namespace kes::otlpreceiver::errors {
namespace {

using pdata::kesgrpc::NewStatusError;
using pdata::kesgrpc::StatusError;

TEST(GetStatusFromErrorTest, Classes) {
  const Error plain = NewError("boom");
  struct Case {
    const char* name;
    Error err;
    grpc::StatusCode code;
    std::string message;
  };
  // Expected messages are the full text of the input error, so wrapper prefixes must show. In the
  // last row the OK status is passed over and, not being permanent, ends as Unavailable with its
  // own printed form as message.
  const Case cases[] = {
      {"permanent", consumererror::NewPermanent(plain), grpc::StatusCode::INTERNAL, "Permanent error: boom"},
      {"wrapped permanent", Wrap(consumererror::NewPermanent(plain), "export"), grpc::StatusCode::INTERNAL,
       "export: Permanent error: boom"},
      {"plain", plain, grpc::StatusCode::UNAVAILABLE, "boom"},
      {"downstream", consumererror::NewDownstream(plain), grpc::StatusCode::UNAVAILABLE, "boom"},
      {"retryable", consumererror::NewTraces(plain, ptrace::NewTraces()), grpc::StatusCode::UNAVAILABLE, "boom"},
      {"status claiming OK", NewStatusError(grpc::StatusCode::OK, "ok?"), grpc::StatusCode::UNAVAILABLE,
       "rpc error: code = OK desc = ok?"},
  };
  for (const auto& c : cases) {
    Error got = GetStatusFromError(c.err);
    const auto* se = kes::errors::As<StatusError>(got);
    ASSERT_NE(se, nullptr) << c.name;
    EXPECT_EQ(se->code(), c.code) << c.name;
    EXPECT_EQ(se->message(), c.message) << c.name;
    EXPECT_TRUE(se->details().empty()) << c.name;
  }
  // No error in must give no error out, not a status with code OK.
  EXPECT_OK(GetStatusFromError(Error()));
}

TEST(GetStatusFromErrorTest, StatusErrorsPassWithTheirDetails) {
  const Error st = NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down", "details-bytes");
  // The status itself is returned as it is.
  Error got = GetStatusFromError(st);
  // Comparing nodes proves identity: an equal but rebuilt status would fail here.
  EXPECT_EQ(got.node(), st.node());

  // Wrapped: the code and details stay, the message is the whole text.
  got = GetStatusFromError(Wrap(consumererror::NewPermanent(st), "sending"));
  const auto* se = kes::errors::As<StatusError>(got);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(se->message(), "sending: Permanent error: rpc error: code = ResourceExhausted desc = slow down");
  EXPECT_EQ(se->details(), "details-bytes");
}

TEST(GetHTTPStatusCodeFromStatusTest, EveryCode) {
  // Indexed by the numeric gRPC code, 0 to 16, so the order matters: want[8] is 429 for
  // ResourceExhausted and want[16] is 401 for Unauthenticated.
  const int want[] = {
      500,  // OK is never an error status; it falls with the rest
      503, 500, 400, 503, 500, 500, 403, 429, 500, 503, 503, 404, 500, 503, 503, 401,
  };
  for (int code = 0; code <= 16; ++code) {
    EXPECT_EQ(GetHTTPStatusCodeFromStatus(static_cast<grpc::StatusCode>(code)), want[code]) << code;
  }
  // One past each end of the enum, to reach the default branch.
  EXPECT_EQ(GetHTTPStatusCodeFromStatus(static_cast<grpc::StatusCode>(17)), 500);
  EXPECT_EQ(GetHTTPStatusCodeFromStatus(static_cast<grpc::StatusCode>(-1)), 500);
}

}  // namespace
}  // namespace kes::otlpreceiver::errors
