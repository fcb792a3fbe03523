// Client options for long-lived responses (watches, event streams): streamed response bodies and
// requests that never go through a proxy from the environment.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/config/confighttp/client.h"

namespace kes::confighttp {

// Sends no request through a proxy, whatever the proxy environment variables say (proxy_url, when
// set, still counts).
std::shared_ptr<ToClientOption> WithoutEnvironmentProxy();

// Streamed response bodies. A request whose context comes from WithBodyStream hands the body of a
// 2xx response to fn as it arrives, chunk by chunk, instead of keeping it: the response's body
// stays empty (other statuses keep their body as usual) and the client's response body limit does
// not apply. fn returns false to end the exchange early, which then fails with
// ErrBodyStreamStopped(). The exchange also ends, with the context's error, when the context is
// done (checked while the body is idle at least once a second). Use a client without a timeout
// for open-ended streams and bound them with the context.
using BodyChunkFunc = std::function<bool(std::string_view chunk)>;
Context WithBodyStream(const Context& ctx, BodyChunkFunc fn);
// The stream function of ctx, null when it has none.
const BodyChunkFunc* BodyStreamFrom(const Context& ctx);
Error ErrBodyStreamStopped();

}  // namespace kes::confighttp
