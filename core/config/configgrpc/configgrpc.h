// The gRPC client and server settings that every gRPC client and server of the collector embeds,
// and the builders that turn them into a connected client channel (ToClientConn) and a server
// ready to have services registered (ToServer). Components use the gRPC library only through
// these objects and the data model's gRPC glue (core/pdata/kesgrpc), so the transport
// underneath can change without touching a component.
//
// What gRPC C++ lacks or does differently:
// - TLS: gRPC negotiates TLS 1.2 and 1.3 with its own cipher suites and groups, so min_version
//   "1.3", a max_version below "1.3", cipher_suites and curve_preferences are refused at
//   validation. A client reads its certificate and CAs when ToClientConn builds the channel (no
//   reloading). A server reads them when ToServer builds it; with reload_interval (certificate
//   and key from files) or client_ca_file_reload, gRPC itself watches the files, in whole seconds.
//   The client CAs then come from client_ca_file alone (include_system_ca_certs_pool is refused
//   there), and client-CA reloading needs the certificate and key as files.
// - Compression: gRPC carries gzip only among the configured types ("snappy" and "zstd" are
//   refused at validation, see internal/grpccompression).
// - Buffer sizes: read_buffer_size sets the TCP read chunk size, write_buffer_size the HTTP/2
//   write buffer.
// - Server interceptors (client information, authentication) run around every call of the
//   services registered through Server::Register (the data model's export services). gRPC C++
//   server interceptors cannot refuse a call, so a plain grpc::Service is accepted only while no
//   authenticator is configured.
// - The receive limit applies to the decompressed message (gRPC checks both the compressed and
//   the decompressed size; the decompressed message is held in memory before it is checked).
// - Instrumentation: a server span and "rpc.server.duration" per call, "rpc.client.duration" per
//   client call, under the scope "kescol/config/configgrpc". Client interceptors run outside the
//   caller's context, so clients make no spans and propagate no trace context.
// - Metadata keys travel in lower case: configured headers are added under their lower-cased
//   names.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/client/metadata.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/config/configauth/configauth.h"
#include "core/config/configcompression/compression.h"
#include "core/config/configmiddleware/configmiddleware.h"
#include "core/config/confignet/confignet.h"
#include "core/config/configopaque/opaque.h"
#include "core/config/configoptional/optional.h"
#include "core/config/configtls/configtls.h"
#include "core/confmap/confmap.h"
#include "core/pdata/kesgrpc/service.h"

namespace kes::configgrpc {

// The running extensions by ID, as the host gives them (null: the component has none).
using Extensions = std::map<component::ID, std::shared_ptr<component::Component>>;

// An option applied to the client's channel arguments, as middlewares give them.
using DialOption = extensionmiddleware::GRPCClientOption;
// An option applied to the server's builder, as middlewares give them.
using ServerOption = extensionmiddleware::GRPCServerOption;

// ---------------------------------------------------------------------------------------------
// Client

struct KeepaliveClientConfig {
  // Idle time after which the client pings, and how long it waits for the answer.
  std::chrono::nanoseconds Time{};
  std::chrono::nanoseconds Timeout{};
  // Ping also when no call is active.
  bool PermitWithoutStream = false;

  template <class V>
  void Visit(V& v) {
    v("time", Time);
    v("timeout", Timeout);
    v("permit_without_stream", PermitWithoutStream, confmap::kOmitEmpty);
  }
};

// Time 10 s, Timeout 10 s, PermitWithoutStream false.
KeepaliveClientConfig NewDefaultKeepaliveClientConfig();

// An extra option of ToClientConn. Made by WithGrpcDialOption only.
class ToClientConnOption {
 public:
  const DialOption& GRPCDialOption() const { return opt_; }

 private:
  friend ToClientConnOption WithGrpcDialOption(DialOption opt);
  explicit ToClientConnOption(DialOption opt) : opt_(std::move(opt)) {}
  DialOption opt_;
};

// Carries one gRPC dial option (applied to the channel arguments after the configured ones).
ToClientConnOption WithGrpcDialOption(DialOption opt);

// A connected gRPC client channel with the configured per-call behaviour (credentials of the
// authenticator, fixed headers, wait-for-ready, compression) built in. Stubs are made over
// Channel(): ptraceotlp::NewGRPCClient(conn->Channel()). Safe for concurrent use; the channel
// closes when the last reference to it goes.
class ClientConn {
 public:
  ClientConn(std::shared_ptr<grpc::Channel> channel, std::string target)
      : channel_(std::move(channel)), target_(std::move(target)) {}

  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }
  // The dial target given to gRPC.
  const std::string& Target() const { return target_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string target_;
};

struct ClientConfig {
  // A host and port, a target with a resolver scheme ("dns:///host:port", "unix:///path"), or a
  // host and port behind "http://" (plaintext unless TLS is configured) or "https://" (TLS).
  std::string Endpoint;
  // "", "none" or "gzip" for outgoing calls.
  configcompression::Type Compression;
  configtls::ClientConfig TLS;
  configoptional::Optional<KeepaliveClientConfig> Keepalive;
  // Transport buffers, used when above 0.
  int64_t ReadBufferSize = 0;
  int64_t WriteBufferSize = 0;
  // Calls wait for the channel to become ready instead of failing while it cannot connect.
  bool WaitForReady = false;
  // Metadata added to every call that does not carry it yet.
  configopaque::MapList Headers;
  std::string UserAgent;
  // "pick_first" or "round_robin".
  std::string BalancerName;
  // The :authority of calls instead of the one derived from the target.
  std::string Authority;
  configoptional::Optional<configauth::Config> Auth;
  std::vector<configmiddleware::Config> Middlewares;

  template <class V>
  void Visit(V& v) {
    v("endpoint", Endpoint, confmap::kOmitEmpty);
    v("compression", Compression, confmap::kOmitEmpty);
    v("tls", TLS, confmap::kOmitEmpty);
    v("keepalive", Keepalive, confmap::kOmitEmpty);
    v("read_buffer_size", ReadBufferSize, confmap::kOmitEmpty);
    v("write_buffer_size", WriteBufferSize, confmap::kOmitEmpty);
    v("wait_for_ready", WaitForReady, confmap::kOmitEmpty);
    v("headers", Headers, confmap::kOmitEmpty);
    v("user_agent", UserAgent, confmap::kOmitEmpty);
    v("balancer_name", BalancerName);
    v("authority", Authority, confmap::kOmitEmpty);
    v("auth", Auth, confmap::kOmitEmpty);
    v("middlewares", Middlewares, confmap::kOmitEmpty);
  }

  // Endpoint, balancer and what the gRPC transport cannot do (compression, TLS settings).
  Error Validate() const;

  // The channel for GRPCDialTarget(), asked to connect at once. extensions may be null.
  Result<std::shared_ptr<ClientConn>> ToClientConn(const Context& ctx, const Extensions* extensions,
                                                   const component::TelemetrySettings& settings,
                                                   const std::vector<ToClientConnOption>& extra = {}) const;

  // The host and port part of Endpoint used for validation.
  std::string SanitizedEndpoint() const;
  // What gRPC is given to dial: Endpoint without "http://" / "https://", otherwise unchanged.
  std::string GRPCDialTarget() const;
};

// Endpoint empty, TLS default (on, verifying, system CAs), keepalive present with its defaults,
// BalancerName "round_robin", everything else zero.
ClientConfig NewDefaultClientConfig();

// ---------------------------------------------------------------------------------------------
// Server

struct KeepaliveServerParameters {
  std::chrono::nanoseconds MaxConnectionIdle{};
  std::chrono::nanoseconds MaxConnectionAge{};
  std::chrono::nanoseconds MaxConnectionAgeGrace{};
  std::chrono::nanoseconds Time{};
  std::chrono::nanoseconds Timeout{};

  template <class V>
  void Visit(V& v) {
    v("max_connection_idle", MaxConnectionIdle, confmap::kOmitEmpty);
    v("max_connection_age", MaxConnectionAge, confmap::kOmitEmpty);
    v("max_connection_age_grace", MaxConnectionAgeGrace, confmap::kOmitEmpty);
    v("time", Time, confmap::kOmitEmpty);
    v("timeout", Timeout, confmap::kOmitEmpty);
  }
};

struct KeepaliveEnforcementPolicy {
  // Shortest interval at which clients may ping.
  std::chrono::nanoseconds MinTime{};
  // Clients may ping also when no call is active.
  bool PermitWithoutStream = false;

  template <class V>
  void Visit(V& v) {
    v("min_time", MinTime, confmap::kOmitEmpty);
    v("permit_without_stream", PermitWithoutStream, confmap::kOmitEmpty);
  }
};

struct KeepaliveServerConfig {
  configoptional::Optional<KeepaliveServerParameters> ServerParameters;
  configoptional::Optional<KeepaliveEnforcementPolicy> EnforcementPolicy;

  template <class V>
  void Visit(V& v) {
    v("server_parameters", ServerParameters, confmap::kOmitEmpty);
    v("enforcement_policy", EnforcementPolicy, confmap::kOmitEmpty);
  }
};

// Both sections present with zero values.
KeepaliveServerConfig NewDefaultKeepaliveServerConfig();

// An extra option of ToServer. Made by WithGrpcServerOption only.
class ToServerOption {
 public:
  const ServerOption& GRPCServerOption() const { return opt_; }

 private:
  friend ToServerOption WithGrpcServerOption(ServerOption opt);
  explicit ToServerOption(ServerOption opt) : opt_(std::move(opt)) {}
  ServerOption opt_;
};

// Carries one gRPC server option (applied to the builder after the configured ones).
ToServerOption WithGrpcServerOption(ServerOption opt);

// The interceptor chain of a server, run around every call of the services registered through
// Server::Register: the client information (address, and metadata when include_metadata is set)
// and the call's incoming metadata (IncomingMetadataFromContext) first, then the authenticator
// when one is configured.
using UnaryServerInterceptor = pdata::kesgrpc::UnaryServerInterceptor;

// The incoming gRPC metadata of the call that ctx belongs to, as the server's interceptor chain
// put it into the call's Context: one immutable copy per call, keys in lower case, every value
// in order. Null for a Context that did not come through that chain (no gRPC call).
const client::Metadata* IncomingMetadataFromContext(const Context& ctx);

// A gRPC server built from ServerConfig: register services, Start to listen and serve, Shutdown
// to stop. The server's threads are bounded (see kMaxServerThreads). Register and Start are
// called by the owner's Start, Shutdown by its Shutdown; Shutdown may be called from any thread
// and more than once.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a service of the data model's gRPC glue: register is called with the builder and
  // the server's interceptor chain and returns the service, which the server keeps alive, e.g.
  //   srv->Register([&](grpc::ServerBuilder& b, const UnaryServerInterceptor& i) {
  //     return ptraceotlp::RegisterGRPCServer(b, impl, i);
  //   });
  // Fails after Start. The export services inflate compressed messages themselves, within the
  // receive limit; a service that does not (any other generated service) is registered with
  // kGRPCDecompresses, and gRPC then decompresses every message of the server itself.
  enum class Decompression { kServiceInflates, kGRPCDecompresses };
  Error Register(
      const std::function<std::unique_ptr<grpc::Service>(grpc::ServerBuilder&, const UnaryServerInterceptor&)>&
          register_fn,
      Decompression decompression = Decompression::kServiceInflates);
  // Registers a plain gRPC service, which the interceptors cannot reach: refused while an
  // authenticator is configured. Fails after Start. gRPC then decompresses every message of the
  // server itself, checking the receive limit only on the whole inflated message.
  Error RegisterService(std::shared_ptr<grpc::Service> service);

  // The interceptor chain (client information, then authentication).
  const UnaryServerInterceptor& Interceptor() const { return interceptor_; }

  // Listens on the configured address ("tcp", "tcp4", "tcp6": host and port; "unix": a socket
  // path) and starts serving on the server's own threads. Fails when the address cannot be used.
  Error Start(const Context& ctx);
  // The address listened on, with the port chosen when the endpoint asked for port 0 (TCP), or
  // the socket path. Empty before Start.
  const std::string& Addr() const { return addr_; }
  // Stops accepting calls, waits for running calls until the context's deadline, then cancels
  // the rest and waits for them to finish.
  void Shutdown(const Context& ctx);

 private:
  friend struct ServerConfig;
  Server() = default;

  std::unique_ptr<grpc::ServerBuilder> builder_;
  std::shared_ptr<grpc::ServerCredentials> creds_;
  confignet::AddrConfig net_addr_;
  bool has_auth_ = false;
  // A plain service needs gRPC's own decompression; without one, the export services inflate
  // messages within the receive limit.
  // A registered service needs gRPC to decompress its messages.
  bool needs_grpc_decompression_ = false;
  UnaryServerInterceptor interceptor_;
  std::vector<std::shared_ptr<grpc::Service>> services_;
  std::mutex mu_;
  std::unique_ptr<grpc::Server> server_;
  std::string addr_;
  bool shut_down_ = false;
};

// The most threads a server runs (pollers and handlers together): 8 per CPU, at least 64. Calls
// beyond what the threads can take are refused with RESOURCE_EXHAUSTED.
int MaxServerThreads();

struct ServerConfig {
  // Where the server listens: endpoint, transport ("tcp" by default), dialer (unused here).
  confignet::AddrConfig NetAddr;
  configoptional::Optional<configtls::ServerConfig> TLS;
  // Largest request message, in MiB (1,048,576 bytes); 0: gRPC's own limit (4 MiB).
  int64_t MaxRecvMsgSizeMiB = 0;
  // Concurrent calls per connection; 0: no limit set.
  uint32_t MaxConcurrentStreams = 0;
  // Transport buffers, used when above 0.
  int64_t ReadBufferSize = 0;
  int64_t WriteBufferSize = 0;
  configoptional::Optional<KeepaliveServerConfig> Keepalive;
  configoptional::Optional<configauth::Config> Auth;
  // Copy the request metadata into the client information of each call.
  bool IncludeMetadata = false;
  std::vector<configmiddleware::Config> Middlewares;

  template <class V>
  void Visit(V& v) {
    v.Squash("netaddr", NetAddr);
    v("tls", TLS, confmap::kOmitEmpty);
    v("max_recv_msg_size_mib", MaxRecvMsgSizeMiB, confmap::kOmitEmpty);
    v("max_concurrent_streams", MaxConcurrentStreams, confmap::kOmitEmpty);
    v("read_buffer_size", ReadBufferSize, confmap::kOmitEmpty);
    v("write_buffer_size", WriteBufferSize, confmap::kOmitEmpty);
    v("keepalive", Keepalive, confmap::kOmitEmpty);
    v("auth", Auth, confmap::kOmitEmpty);
    v("include_metadata", IncludeMetadata, confmap::kOmitEmpty);
    v("middlewares", Middlewares, confmap::kOmitEmpty);
  }

  // Limits, buffer sizes and the TLS settings the gRPC transport cannot apply.
  Error Validate() const;

  // The server, unstarted: register services, then Start. extensions may be null.
  Result<std::unique_ptr<Server>> ToServer(const Context& ctx, const Extensions* extensions,
                                           const component::TelemetrySettings& settings,
                                           const std::vector<ToServerOption>& extra = {}) const;
};

// Transport "tcp", keepalive present with NewDefaultKeepaliveServerConfig, everything else zero.
ServerConfig NewDefaultServerConfig();

}  // namespace kes::configgrpc
