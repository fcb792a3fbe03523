// The Hetzner Cloud server-metadata client: one text entry per request under the service's base
// path, within the caller's context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/config/confighttp/client.h"

namespace kes::metadataproviders::hetzner {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254/hetzner/v1/metadata";

// A text entry ("hostname", "region", "availability-zone") trimmed of white space, with the failure
// to get it: an answer outside 2xx keeps its trimmed body as the text ("metadata entry region:
// unexpected status 404 Not Found"), a transport failure an empty text.
struct Entry {
  std::string text;
  Error err;
};
Entry GetEntry(const confighttp::Client& client, const Context& ctx, std::string_view base, std::string_view entry);

// Whether the `hostname` entry is answered with a 2xx status and a non-empty text.
bool IsHetznerCloudServer(const confighttp::Client& client, const Context& ctx, std::string_view base);

// The `instance-id` entry as a 64-bit integer.
Result<int64_t> InstanceID(const confighttp::Client& client, const Context& ctx, std::string_view base);

}  // namespace kes::metadataproviders::hetzner
