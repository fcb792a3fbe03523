// The EC2 instance-metadata provider the EC2 and EKS detectors read: the identity document and the
// items "instance-id", "hostname" and the instance's tags, each through the instance-metadata
// client and the caller's context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/aws/imds/imds.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace kes::metadataproviders::ec2 {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<aws::imds::InstanceIdentityDocument> Get(const Context& ctx) = 0;
  virtual Result<std::string> Hostname(const Context& ctx) = 0;
  virtual Result<std::string> InstanceID(const Context& ctx) = 0;
  virtual Result<std::string> Tag(const Context& ctx, std::string_view key) = 0;
  // The tag keys: the item cut at every line feed, each piece trimmed, every piece kept.
  virtual Result<std::vector<std::string>> Tags(const Context& ctx) = 0;
};

std::shared_ptr<Provider> NewProvider(std::shared_ptr<aws::imds::Client> client);

}  // namespace kes::metadataproviders::ec2
