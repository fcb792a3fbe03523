// The Hetzner Cloud server-metadata client: one text entry per request under the service's base
// path, within the caller's context and the client's 5 s limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::metadataproviders::hetzner {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254/hetzner/v1/metadata";

// A text entry with the failure to get it: an answer outside 2xx keeps its trimmed body as the
// text, a transport failure an empty text.
struct Entry {
  std::string text;
  Error err;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Whether the `hostname` entry is answered with a 2xx status and a non-empty text.
  virtual bool IsHetznerCloudServer(const Context& ctx) = 0;
  // The `instance-id` entry as a 64-bit integer (0 with the error on failure).
  virtual Result<int64_t> InstanceID(const Context& ctx) = 0;
  virtual Entry Hostname(const Context& ctx) = 0;
  virtual Entry Region(const Context& ctx) = 0;
  virtual Entry AvailabilityZone(const Context& ctx) = 0;
};

// A client of the service under base (no trailing slash) over its own HTTP client.
Result<std::shared_ptr<Provider>> NewProvider(std::string base = std::string(kDefaultEndpoint));

}  // namespace kes::metadataproviders::hetzner
