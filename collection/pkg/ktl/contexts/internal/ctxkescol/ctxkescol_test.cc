#include "collection/pkg/ktl/contexts/internal/ctxkescol/ctxkescol.h"

#include <gtest/gtest.h>

#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "collection/pkg/ktl/contexts/ktlkescol/ktlkescol.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ctxkescol {
namespace {

using K = ktlkescol::TransformContext;

TEST(CollectorContextTest, AddrWithoutClientInfoIsNil) {
  auto p = ktlkescol::NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings());
  ASSERT_OK(p);
  K* k = ktlkescol::NewTransformContextPtr();
  EXPECT_EQ(ctxtest::ReadShown(*p, *k, "kescol.client.addr"), "<nil>");
  EXPECT_EQ(ctxtest::ReadShown(*p, *k, "client.metadata"), "{}");
  k->Close();
}

}  // namespace
}  // namespace kes::ctxkescol
