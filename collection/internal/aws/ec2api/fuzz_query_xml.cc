// Feeds arbitrary bytes to the EC2 answer decoders: each must return a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/internal/aws/ec2api/ec2_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kes::aws::ec2api::ParseDescribeTagsResponse(in).ok();
  (void)kes::aws::ec2api::ParseDescribeInstancesResponse(in).ok();
  (void)kes::aws::ec2api::ParseErrorResponse("400 Bad Request", in).Message();
  return 0;
}
