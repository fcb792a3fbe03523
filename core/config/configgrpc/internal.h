// Pieces of the gRPC settings that the package's files share and its tests reach.
#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/client/client.h"
#include "core/component/telemetry.h"
#include "core/config/configcompression/compression.h"
#include "core/config/configtls/configtls.h"
#include "core/extension/extensionauth/extensionauth.h"
#include "core/pdata/kesgrpc/service.h"

namespace kes::configgrpc::internal {

// The name of the message compressor for a configured compression type: "gzip" only; every other
// compressed type fails with "unsupported compression type \"<type>\"" ("snappy" and "zstd" with the
// transport's own refusal).
Result<std::string> GetGRPCCompressionName(const configcompression::Type& type);

// The default service configuration of a client channel: the load-balancing policy
// ({"loadBalancingPolicy":"round_robin"}) and, with wait_for_ready, a method configuration for
// every method that sets it. Empty when there is nothing to configure.
std::string ServiceConfigJSON(std::string_view balancer_name, bool wait_for_ready);

// The TLS settings that the gRPC transport cannot apply.
Error ValidateTLSForGRPC(const configtls::Config& cfg);
// The same for a server, plus the reload combinations that gRPC cannot follow.
Error ValidateServerTLSForGRPC(const configtls::ServerConfig& cfg);

// Channel credentials from a loaded client TLS configuration.
Result<std::shared_ptr<grpc::ChannelCredentials>> ClientCredentials(const configtls::TLSConfig& cfg);
// Server credentials from the server settings and their loaded configuration.
Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const configtls::ServerConfig& settings,
                                                                   const configtls::TLSConfig& cfg);

// The client address of a gRPC peer text ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000",
// "unix:/path"); null when it cannot be read.
std::shared_ptr<const client::Addr> ParsePeer(std::string_view peer);

// The incoming metadata of a call as headers: every entry with its values in order, and
// ":authority" with the call's authority when it has one.
extensionauth::Headers IncomingHeaders(const grpc::ServerContextBase& sctx);

// ContextWithClient: the client information of ctx (or an empty one) with the peer's address
// and, when include_metadata is set, a copy of the incoming metadata ("host" added from
// ":authority" when missing). ctx must belong to an incoming call to find either.
Context ContextWithClient(const Context& ctx, bool include_metadata);

// ctx with a copy of the incoming metadata of its call (IncomingMetadataFromContext); ctx itself
// when it belongs to no incoming call.
Context ContextWithIncomingMetadata(const Context& ctx);

// The instrumentation scope of the package's spans and metrics.
inline constexpr std::string_view kInstrumentationScope = "kescol/config/configgrpc";

// The server-side instrumentation: per call a server span (its parent from the call's metadata
// through the process-wide propagator) and "rpc.server.duration" in milliseconds. Null when the
// settings have neither a tracer nor a meter provider.
pdata::kesgrpc::UnaryServerInterceptor NewServerStats(const component::TelemetrySettings& settings);

// The client-side instrumentation: "rpc.client.duration" in milliseconds per call. gRPC runs client
// interceptors outside the caller's context, so no client span is made here. Null without a meter
// provider.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewClientStats(
    const component::TelemetrySettings& settings);

// The server's interceptor chain: client information, then authentication when auth is set.
pdata::kesgrpc::UnaryServerInterceptor NewServerInterceptor(bool include_metadata,
                                                            std::shared_ptr<extensionauth::Server> auth);

}  // namespace kes::configgrpc::internal
