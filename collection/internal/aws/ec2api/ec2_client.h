// A client of the EC2 API over its Query protocol: form-encoded POSTs to the service endpoint,
// signed with SigV4 for "ec2", answered in XML. DescribeTags and DescribeInstances, one page per
// call (the answer's NextToken continues). Transport failures, 5xx answers and throttling are
// retried (3 attempts, exponential back-off within the caller's context).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/aws/awsconfig/config.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace kes::aws::ec2api {

inline constexpr std::string_view kAPIVersion = "2016-11-15";

struct Filter {
  std::string Name;
  std::vector<std::string> Values;
};

struct TagDescription {
  std::string Key;
  std::string ResourceID;
  std::string ResourceType;
  std::string Value;
};

struct DescribeTagsInput {
  std::vector<Filter> Filters;
  std::optional<int> MaxResults;
  std::string NextToken;
};

struct DescribeTagsOutput {
  std::vector<TagDescription> Tags;
  std::string NextToken;
};

struct Tag {
  std::string Key;
  std::string Value;
};

struct Instance {
  std::string InstanceID;
  std::string ImageID;
  std::string InstanceType;
  std::string State;  // instanceState/name
  std::string PrivateDNSName;
  std::string PrivateIPAddress;
  std::string AvailabilityZone;  // placement/availabilityZone
  std::vector<Tag> Tags;
};

struct Reservation {
  std::string ReservationID;
  std::string OwnerID;
  std::vector<Instance> Instances;
};

struct DescribeInstancesInput {
  std::vector<std::string> InstanceIDs;
  std::vector<Filter> Filters;
  std::optional<int> MaxResults;
  std::string NextToken;
};

struct DescribeInstancesOutput {
  std::vector<Reservation> Reservations;
  std::string NextToken;
};

// The form parameters of a request, in the order they are sent.
using Params = std::vector<std::pair<std::string, std::string>>;
Params DescribeTagsParams(const DescribeTagsInput& in);
Params DescribeInstancesParams(const DescribeInstancesInput& in);

// Decoders of the service's answers.
Result<DescribeTagsOutput> ParseDescribeTagsResponse(std::string_view xml);
Result<DescribeInstancesOutput> ParseDescribeInstancesResponse(std::string_view xml);
// An error answer: "api error <Code>: <Message>" with the request id, or the status text alone
// when the body is no error document.
Error ParseErrorResponse(std::string_view status, std::string_view xml);

class Client {
 public:
  // The endpoint comes from cfg (its region or the endpoint variables); credentials are fetched
  // when the first request is signed.
  static Result<std::shared_ptr<Client>> New(const Config& cfg);

  Result<DescribeTagsOutput> DescribeTags(const Context& ctx, const DescribeTagsInput& in);
  Result<DescribeInstancesOutput> DescribeInstances(const Context& ctx, const DescribeInstancesInput& in);

 private:
  Client(Config cfg, std::string endpoint) : cfg_(std::move(cfg)), endpoint_(std::move(endpoint)) {}
  // The body of a successful answer to the action.
  Result<std::string> Call(const Context& ctx, std::string_view action, const Params& params);

  Config cfg_;
  std::string endpoint_;
};

}  // namespace kes::aws::ec2api
