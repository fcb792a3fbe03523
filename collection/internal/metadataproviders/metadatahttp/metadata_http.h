// One way to ask a metadata service (instance metadata, task metadata, token and credential
// endpoints) over a confighttp client: the caller's context bounds the exchange, response bodies are
// capped at 1 MiB, and a response carries its status text ("404 Not Found") from the fixed table of
// reason phrases, since the transport does not hand over the server's own.
//
// Tests restrict requests to loopback addresses (SetLoopbackOnly; the scripted fake in
// metadatatest does so when it starts): a host that is not a loopback IP literal is refused before
// any connection or name lookup, redirects included, so a test never reaches a real metadata
// address or DNS.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/config/confighttp/client.h"

namespace kes::metadatahttp {

// The largest response body kept; a longer one fails the request.
inline constexpr int64_t kMaxBodySize = int64_t{1} << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  confighttp::Header headers;
  std::string body;
  // The largest response body kept (an API answer may be allowed more than a metadata item).
  int64_t max_body_size = kMaxBodySize;
};

struct Response {
  int status_code = 0;
  // The code and its reason phrase: "200 OK", "404 Not Found" ("599" for a code without one).
  std::string status;
  confighttp::Header headers;
  std::string body;
};

// "<code> <reason phrase>", or the code alone when the table has no phrase for it.
std::string StatusLine(int code);

// A client for metadata requests made from cfg with the body cap (and, under test, the loopback
// guard on every attempt, redirects included).
Result<std::shared_ptr<confighttp::Client>> NewClient(confighttp::ClientConfig cfg,
                                                      const component::TelemetrySettings& settings = {},
                                                      int64_t max_body_size = kMaxBodySize);
// The default client settings with the given limit per exchange (0: the context alone bounds it).
Result<std::shared_ptr<confighttp::Client>> NewClient(std::chrono::nanoseconds timeout = {});

// Sends req through client under ctx (its deadline and cancellation bound connecting, sending and
// reading the body). A response of any status is a result; a failure to exchange, a body over
// req.max_body_size or, under test, a host off loopback is an error.
Result<Response> Do(const confighttp::Client& client, const Context& ctx, Request req);

// Test switch: while on, only loopback IP literals (127.0.0.0/8, ::1) may be asked.
void SetLoopbackOnly(bool on);
bool LoopbackOnly();
// Whether the URL's host is a loopback IP literal (a name, "localhost" too, is not).
bool IsLoopbackURL(std::string_view url);

}  // namespace kes::metadatahttp
