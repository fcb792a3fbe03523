// A client of the EC2 instance-metadata service in its token-protected form: a session token is
// obtained by a PUT of "/latest/api/token" with the lifetime in "X-aws-ec2-metadata-token-ttl-seconds"
// and sent on every read as "X-aws-ec2-metadata-token". One token serves every caller until shortly
// before it expires; concurrent callers that find none wait for the one request in flight (each
// gives up with its own context). A service that answers the token request with 403, 404 or 405
// is read without tokens for a while.
//
// Reads are retried on transport failures, 5xx and 429 answers, with an exponential back-off of at
// most one second and never past the caller's context; a 401 drops the token and retries once.
// Tokens are never logged and never part of an error text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/config/confighttp/client.h"

namespace kes::aws::imds {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254";

// Reads the environment (tests hand in their own).
using Getenv = std::function<std::optional<std::string>(std::string_view)>;
Getenv ProcessEnvironment();

struct Options {
  // Where the service is; empty: AWS_EC2_METADATA_SERVICE_ENDPOINT, else kDefaultEndpoint.
  std::string endpoint;
  std::chrono::seconds token_ttl{21600};
  // Most attempts of each request (at least 1).
  int max_attempts = 3;
  // Longest wait between attempts; never above one second.
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(1);
  // Limit of each attempt, within the caller's context.
  std::chrono::nanoseconds attempt_timeout = std::chrono::seconds(1);
  // The HTTP client; null: a metadata client with default settings.
  std::shared_ptr<confighttp::Client> http;
  // null: the process environment.
  Getenv env;
};

// The instance identity document ("/latest/dynamic/instance-identity/document"); absent keys
// leave a field empty.
struct InstanceIdentityDocument {
  std::string AccountID;         // "accountId"
  std::string Architecture;      // "architecture"
  std::string AvailabilityZone;  // "availabilityZone"
  std::string ImageID;           // "imageId"
  std::string InstanceID;        // "instanceId"
  std::string InstanceType;      // "instanceType"
  std::string KernelID;          // "kernelId"
  std::string PendingTime;       // "pendingTime"
  std::string PrivateIP;         // "privateIp"
  std::string RamdiskID;         // "ramdiskId"
  std::string Region;            // "region"
  std::string Version;           // "version"
};

// Decodes the identity document: a JSON object whose listed keys, when present, are texts (or null).
Result<InstanceIdentityDocument> ParseInstanceIdentityDocument(std::string_view json);

class Client {
 public:
  static Result<std::shared_ptr<Client>> New(Options opts = {});

  // The item below "/latest/meta-data/" ("instance-id", "tags/instance").
  Result<std::string> GetMetadata(const Context& ctx, std::string_view item);
  // The item below "/latest/dynamic/".
  Result<std::string> GetDynamicData(const Context& ctx, std::string_view item);
  Result<InstanceIdentityDocument> GetInstanceIdentityDocument(const Context& ctx);
  // The region of the identity document.
  Result<std::string> GetRegion(const Context& ctx);
  // The body of a GET of path (from the root, "/latest/...") with the token; any status but 200
  // is an error "EC2 IMDS request GET <path> failed: <status text>".
  Result<std::string> Get(const Context& ctx, std::string_view path);

  const std::string& Endpoint() const { return endpoint_; }

 private:
  Client(Options opts, std::string endpoint);
  // The token to send ("" when the service is read without tokens).
  Result<std::string> Token(const Context& ctx);
  Result<std::string> FetchToken(const Context& ctx);
  void DropToken(const std::string& token);
  // Waits before attempt n (from 1); false when ctx ended the wait.
  bool Backoff(const Context& ctx, int attempt) const;

  Options opts_;
  std::string endpoint_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool fetching_ = false;
  std::string token_;
  std::chrono::steady_clock::time_point token_expires_{};
  // Until then the service is read without tokens.
  std::chrono::steady_clock::time_point tokenless_until_{};
};

}  // namespace kes::aws::imds
