/*
 * Checks that the shutdown mark is found through outer errors and keeps its cause reachable.
 */
#include "core/exporter/exporterhelper/internal/experr/experr.h"

#include <gtest/gtest.h>

namespace kes::exporterhelper::experr {
namespace {

TEST(ShutdownErrTest, TextAndDetection) {
  Error boom = NewError("boom");
  Error err = NewShutdownErr(boom);
  EXPECT_EQ(err.Message(), "interrupted due to shutdown: boom");
  EXPECT_TRUE(IsShutdownErr(err));
  EXPECT_TRUE(IsShutdownErr(Wrap(err, "outer")));
  // Every branch of a join is searched, not just the first.
  EXPECT_TRUE(IsShutdownErr(Join({NewError("other"), err})));
  EXPECT_FALSE(IsShutdownErr(boom));
  // An empty error means success and carries no mark.
  EXPECT_FALSE(IsShutdownErr(Error()));
  ASSERT_EQ(errors::Unwrap(err).size(), 1u);
  EXPECT_EQ(errors::Unwrap(err)[0], boom);
  EXPECT_TRUE(errors::Is(err, boom));
}

}  // namespace
}  // namespace kes::exporterhelper::experr
