/*
 * Tests both outcomes of the check: seven types that pass and two that fail.
 */
#include "core/config/configgrpc/internal/grpccompression/grpccompression.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::configgrpc::grpccompression {
namespace {

TEST(GRPCCompressionTest, ValidateCompression) {
  using namespace configcompression;
  // Types such as lz4 pass here although gRPC lacks them: this step refuses only two.
  for (const Type& ok : {TypeEmpty, TypeNone, TypeGzip, TypeZlib, TypeDeflate, TypeLz4, TypeSnappyFramed}) {
    EXPECT_OK(ValidateCompression(ok)) << ok.RawText();
  }
  // Compares the whole text, quotes included, so rewording it means editing here.
  EXPECT_EQ(ValidateCompression(TypeZstd).Message(),
            "compression type \"zstd\" is not supported by the gRPC transport: use \"gzip\" or no compression");
  EXPECT_EQ(ValidateCompression(TypeSnappy).Message(),
            "compression type \"snappy\" is not supported by the gRPC transport: use \"gzip\" or no compression");
}

}  // namespace
}  // namespace kes::configgrpc::grpccompression
