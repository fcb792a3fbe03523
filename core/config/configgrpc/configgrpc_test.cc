#include "core/config/configgrpc/configgrpc.h"

#include <gtest/gtest.h>

namespace kes::configgrpc {
namespace {

TEST(ClientConfigTest, Defaults) { EXPECT_EQ(NewDefaultClientConfig().BalancerName, "round_robin"); }

}  // namespace
}  // namespace kes::configgrpc
