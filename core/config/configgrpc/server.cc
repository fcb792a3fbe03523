/*
 * Builds, starts and stops a gRPC server from its configuration. ToServer puts TLS, limits,
 * keepalive and interceptors on a builder held by the Server, Register and RegisterService add
 * services to it, and Start turns it into a running server. The steps must come in that order,
 * because the builder is dropped once the server runs. On a call, the interceptors pass what they
 * learn about the client to the handler through the Context. The Server's methods share the
 * builder and the running server under one mutex.
 */
#include <arpa/inet.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/base/text.h"
#include "core/config/confighttp/compression.h"
#include "core/config/configgrpc/configgrpc.h"
#include "core/config/configgrpc/internal.h"
#include "core/config/confignet/confignet.h"
#include "core/pdata/kesgrpc/service.h"
#include "core/pdata/kesgrpc/status.h"

namespace kes::configgrpc {
namespace {

// The largest count of MiB whose byte count fits a signed 64-bit integer.
constexpr int64_t kMaxRecvMsgSizeMiB = 8796093022207;
// 8796093022207 of these make 2^63 - 1048576 bytes; one MiB more would be 2^63 and overflow.
constexpr int64_t kMiB = 1 << 20;

// Inflates received messages with the HTTP bodies' bounded decoders (gzip; gRPC's "deflate" is the
// zlib format), which stop as soon as the output passes limit.
pdata::kesgrpc::MessageInflater NewMessageInflater(int64_t limit) {
  // Held by shared_ptr so that every copy of the returned function uses the same decoders.
  auto decoders =
      std::make_shared<const confighttp::Decompressor>(limit, std::vector<std::string>{"gzip", "deflate"});
  return [decoders](std::string_view encoding, std::string compressed) -> Result<std::string> {
    confighttp::BytesReader body(std::move(compressed));
    auto decoded = decoders->DecodeBody(encoding, body);
    if (!decoded.ok()) return decoded.error();
    // A null reader without an error means there is nothing to decode: the body is read as it
    // came.
    if (*decoded == nullptr) return confighttp::ReadAll(body);
    Result<std::string> message = confighttp::ReadAll(**decoded);
    (*decoded)->Close().IgnoreError();
    // Translates the HTTP size error into the one of the gRPC services, so that they can tell a
    // message that is too large from a corrupt one. Other errors pass unchanged.
    if (!message.ok() && errors::Is(message.error(), confighttp::ErrRequestBodyTooLarge())) {
      return pdata::kesgrpc::ErrInflatedMessageTooLarge();
    }
    return message;
  };
}

// Channel arguments are ints, so larger values become 2147483647 and negative ones 0.
int ClampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, INT32_MAX)); }

// Rounds down to whole milliseconds but never below 1, so a short positive duration does not turn
// into zero: 500 microseconds give 1. At the other end, 30 days are 2592000000 ms and are cut to
// 2147483647.
int DurationMillis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

// Decodes %XX escapes and copies all other characters. A cut-off or non-hex escape yields nullopt
// for the whole text rather than a partial result.
std::optional<std::string> URLUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2, so at i = 0 the test 2 >= 2 refuses it, while "%41"
    // passes.
    if (i + 2 >= s.size()) return std::nullopt;
    unsigned v = 0;
    for (size_t k = 1; k <= 2; ++k) {
      char c = s[i + k];
      // Each digit adds four bits: for "%2F" v goes from 2 to 32 + 15 = 47, which is '/'.
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return std::nullopt;
      }
    }
    out.push_back(static_cast<char>(v));
    // Steps onto the last digit; the loop's own increment then moves past it.
    i += 2;
  }
  return out;
}

// Private to this file: ContextWithIncomingMetadata writes under this key and
// IncomingMetadataFromContext is the way to read it.
const ContextKey<client::Metadata> kIncomingMetadataKey;

const Error& ErrNoRequestMetadata() {
  static const Error err = NewError("no request metadata found");
  return err;
}

// outer runs around inner, which runs around the handler.
UnaryServerInterceptor ChainInterceptors(UnaryServerInterceptor outer, UnaryServerInterceptor inner) {
  return [outer = std::move(outer), inner = std::move(inner)](
             const Context& ctx, std::any req, const pdata::kesgrpc::UnaryServerInfo& info,
             const pdata::kesgrpc::UnaryHandler& handler) -> Result<std::any> {
    // The inner function borrows info and handler by reference, so outer must call it before
    // returning and must not keep it. If outer returns without calling it, neither inner nor the
    // handler runs.
    return outer(ctx, std::move(req), info,
                 [&](const Context& c, std::any r) { return inner(c, std::move(r), info, handler); });
  };
}

}  // namespace

namespace internal {

std::shared_ptr<const client::Addr> ParsePeer(std::string_view peer) {
  if (peer.starts_with("unix:")) {
    auto path = URLUnescape(peer.substr(5));
    if (!path) return nullptr;
    return std::make_shared<const client::Addr>(client::Addr::Unix(*path));
  }
  bool v6 = peer.starts_with("ipv6:");
  if (!v6 && !peer.starts_with("ipv4:")) return nullptr;
  auto rest = URLUnescape(peer.substr(5));
  if (!rest) return nullptr;
  std::string_view hp = *rest;
  // The last colon separates the port, because an IPv6 address has colons of its own.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return nullptr;
  std::string_view host = hp.substr(0, colon);
  std::string_view port_text = hp.substr(colon + 1);
  auto port = text::ParseInt<uint16_t>(port_text);
  if (!port.ok()) return nullptr;
  std::string zone;
  if (v6) {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return nullptr;
    host = host.substr(1, host.size() - 2);
    // inet_pton takes no zone, so "fe80::1%eth0" is split into the address and the zone "eth0",
    // which is kept beside it.
    if (size_t pct = host.find('%'); pct != std::string_view::npos) {
      zone = std::string(host.substr(pct + 1));
      host = host.substr(0, pct);
    }
    unsigned char buf[16];
    if (inet_pton(AF_INET6, std::string(host).c_str(), buf) != 1) return nullptr;
    // The address is passed as 16 raw bytes in network order, not as text; the IPv4 case below
    // passes 4.
    return std::make_shared<const client::Addr>(
        client::Addr::TCP(std::string(reinterpret_cast<char*>(buf), 16), *port, std::move(zone)));
  }
  unsigned char buf[4];
  if (inet_pton(AF_INET, std::string(host).c_str(), buf) != 1) return nullptr;
  return std::make_shared<const client::Addr>(client::Addr::TCP(std::string(reinterpret_cast<char*>(buf), 4), *port));
}

// Collects the call's metadata for the authenticator, gathering repeated keys as several values of
// one entry. The authority is not part of gRPC's client metadata, so it is fetched separately and
// added as ":authority" when it is not empty.
extensionauth::Headers IncomingHeaders(const grpc::ServerContextBase& sctx) {
  extensionauth::Headers headers;
  for (const auto& [k, v] : sctx.client_metadata()) {
    headers[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
  }
  grpc::string_ref a = sctx.ExperimentalGetAuthority();
  std::string authority(a.data(), a.size());
  if (!authority.empty()) headers[":authority"].push_back(std::move(authority));
  return headers;
}

// Starts from the client info already in the context, so a peer that cannot be parsed leaves its
// address unchanged, and outside a gRPC call the info is stored again as it was.
Context ContextWithClient(const Context& ctx, bool include_metadata) {
  client::Info info = client::FromContext(ctx);
  grpc::ServerContextBase* sctx = pdata::kesgrpc::ServerContextFrom(ctx);
  if (sctx != nullptr) {
    if (auto addr = ParsePeer(sctx->peer())) info.Addr = std::move(addr);
    if (include_metadata) {
      extensionauth::Headers headers = IncomingHeaders(*sctx);
      client::MetadataMap md(std::make_move_iterator(headers.begin()), std::make_move_iterator(headers.end()));
      auto host = md.find("host");
      auto authority = md.find(":authority");
      // gRPC clients name their target in ":authority", so readers that look for "host" get that
      // value. A non-empty "host" sent by the client wins.
      if ((host == md.end() || host->second.empty()) && authority != md.end() && !authority->second.empty()) {
        md["host"] = authority->second;
      }
      info.Metadata = client::NewMetadata(std::move(md));
    }
  }
  return client::NewContext(ctx, std::move(info));
}

// Stores the metadata as received, without the ":authority" and "host" additions of
// ContextWithClient. Outside a gRPC call the context comes back unchanged, so a later lookup finds
// nothing new.
Context ContextWithIncomingMetadata(const Context& ctx) {
  grpc::ServerContextBase* sctx = pdata::kesgrpc::ServerContextFrom(ctx);
  if (sctx == nullptr) return ctx;
  client::MetadataMap md;
  for (const auto& [k, v] : sctx->client_metadata()) {
    md[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
  }
  return ctx.WithValue(kIncomingMetadataKey, client::NewMetadata(std::move(md)));
}

pdata::kesgrpc::UnaryServerInterceptor NewServerInterceptor(bool include_metadata,
                                                            std::shared_ptr<extensionauth::Server> auth) {
  return [include_metadata, auth = std::move(auth)](
             const Context& ctx, std::any req, const pdata::kesgrpc::UnaryServerInfo&,
             const pdata::kesgrpc::UnaryHandler& handler) -> Result<std::any> {
    // The incoming metadata is stored even when include_metadata is false; that flag governs only
    // the copy in the client info. Both are in place before authentication, so the authenticator
    // can read them from the context.
    Context c = ContextWithIncomingMetadata(ContextWithClient(ctx, include_metadata));
    if (auth == nullptr) return handler(c, std::move(req));
    // authUnaryServerInterceptor
    grpc::ServerContextBase* sctx = pdata::kesgrpc::ServerContextFrom(c);
    if (sctx == nullptr) return ErrNoRequestMetadata();
    auto authed = auth->Authenticate(c, IncomingHeaders(*sctx));
    if (!authed.ok()) {
      // A status error chosen by the authenticator keeps its own code, such as PERMISSION_DENIED.
      // Any other failure is reported as UNAUTHENTICATED with its message.
      if (Error st = errors::AsError<pdata::kesgrpc::StatusError>(authed.error())) return st;
      return pdata::kesgrpc::NewStatusError(grpc::StatusCode::UNAUTHENTICATED, authed.error().Message());
    }
    // The handler gets the context returned by the authenticator, so what authentication added to
    // it reaches the service.
    return handler(*authed, std::move(req));
  };
}

}  // namespace internal

// Null when no interceptor of this server stored metadata in the context, so callers must check
// before use.
const client::Metadata* IncomingMetadataFromContext(const Context& ctx) { return ctx.Value(kIncomingMetadataKey); }

// Eight threads per CPU with a floor of 64: 4 CPUs give 64 and 16 give 128. hardware_concurrency
// may return 0 when it cannot tell, which counts as one CPU.
int MaxServerThreads() {
  int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(64, 8 * cpus);
}

// Both sections are present, not just default: ToServer skips an absent section entirely, while a
// present enforcement policy makes it set whether pings without calls are permitted.
KeepaliveServerConfig NewDefaultKeepaliveServerConfig() {
  KeepaliveServerConfig cfg;
  cfg.ServerParameters = configoptional::Optional<KeepaliveServerParameters>::Some(KeepaliveServerParameters{});
  cfg.EnforcementPolicy = configoptional::Optional<KeepaliveEnforcementPolicy>::Some(KeepaliveEnforcementPolicy{});
  return cfg;
}

ServerConfig NewDefaultServerConfig() {
  ServerConfig cfg;
  cfg.NetAddr.Transport = confignet::TransportTypeTCP;
  cfg.Keepalive = configoptional::Optional<KeepaliveServerConfig>::Some(NewDefaultKeepaliveServerConfig());
  return cfg;
}

ToServerOption WithGrpcServerOption(ServerOption opt) { return ToServerOption(std::move(opt)); }

// Checks what can be judged without opening files or sockets. A message size of 0 passes and
// leaves gRPC's default limit in force.
Error ServerConfig::Validate() const {
  if (MaxRecvMsgSizeMiB < 0 || MaxRecvMsgSizeMiB > kMaxRecvMsgSizeMiB) {
    return Errorf("invalid max_recv_msg_size_mib value, must be between 1 and {}: {}", kMaxRecvMsgSizeMiB,
                  MaxRecvMsgSizeMiB);
  }
  if (ReadBufferSize < 0) return Errorf("invalid read_buffer_size value: {}", ReadBufferSize);
  if (WriteBufferSize < 0) return Errorf("invalid write_buffer_size value: {}", WriteBufferSize);
  if (const configtls::ServerConfig* tls = TLS.Get()) {
    if (Error err = internal::ValidateServerTLSForGRPC(*tls)) return err;
  }
  const std::string& t = NetAddr.Transport.RawText();
  // An empty transport passes because Start treats it as "tcp".
  if (!t.empty() && t != "tcp" && t != "tcp4" && t != "tcp6" && t != "unix") {
    return Errorf("transport {} is not supported by the gRPC server: use \"tcp\", \"tcp4\", \"tcp6\" or \"unix\"",
                  text::Quote(t));
  }
  return Error();
}

// Prepares everything short of listening: errors in TLS, authentication or middlewares surface
// here, before a port is taken. On an error the half-built server is destroyed with srv.
Result<std::unique_ptr<Server>> ServerConfig::ToServer(const Context& ctx, const Extensions* extensions,
                                                       const component::TelemetrySettings& settings,
                                                       const std::vector<ToServerOption>& extra) const {
  std::unique_ptr<Server> srv(new Server());
  // gRPC counts message sizes in an int: larger limits mean its largest. The limit applies to the
  // inflated message: the export services inflate within it (gRPC's own decompression is off).
  int max_recv = GRPC_DEFAULT_MAX_RECV_MESSAGE_LENGTH;
  if (MaxRecvMsgSizeMiB > 0) {
    // The division avoids overflow in the product: INT32_MAX / kMiB is 2047, so 2047 becomes
    // 2146435072 bytes and 2048 or more becomes 2147483647.
    max_recv = static_cast<int>(MaxRecvMsgSizeMiB > INT32_MAX / kMiB ? INT32_MAX : MaxRecvMsgSizeMiB * kMiB);
  }
  // The builder and the inflater share one limit, so compressing a message does not let it grow
  // past what an uncompressed one may have.
  srv->builder_ = std::make_unique<pdata::kesgrpc::InflatingServerBuilder>(max_recv, NewMessageInflater(max_recv));
  grpc::ServerBuilder& b = *srv->builder_;
  srv->net_addr_ = NetAddr;

  if (const configtls::ServerConfig* tls = TLS.Get()) {
    auto loaded = tls->LoadTLSConfig(ctx, settings.Logger);
    if (!loaded.ok()) return loaded.error();
    auto creds = internal::ServerCredentials(*tls, **loaded);
    if (!creds.ok()) return creds.error();
    srv->creds_ = std::move(*creds);
  } else {
    srv->creds_ = grpc::InsecureServerCredentials();
  }

  if (MaxConcurrentStreams != 0) {
    b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, ClampInt(MaxConcurrentStreams));
  }
  if (ReadBufferSize > 0) b.AddChannelArgument(GRPC_ARG_TCP_READ_CHUNK_SIZE, ClampInt(ReadBufferSize));
  if (WriteBufferSize > 0) b.AddChannelArgument(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, ClampInt(WriteBufferSize));

  // Zero durations leave gRPC's own defaults in place.
  if (const KeepaliveServerConfig* ka = Keepalive.Get()) {
    if (const KeepaliveServerParameters* p = ka->ServerParameters.Get()) {
      auto set = [&](const char* arg, std::chrono::nanoseconds d) {
        if (d > std::chrono::nanoseconds::zero()) b.AddChannelArgument(arg, DurationMillis(d));
      };
      set(GRPC_ARG_MAX_CONNECTION_IDLE_MS, p->MaxConnectionIdle);
      set(GRPC_ARG_MAX_CONNECTION_AGE_MS, p->MaxConnectionAge);
      set(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, p->MaxConnectionAgeGrace);
      set(GRPC_ARG_KEEPALIVE_TIME_MS, p->Time);
      set(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, p->Timeout);
    }
    if (const KeepaliveEnforcementPolicy* e = ka->EnforcementPolicy.Get()) {
      if (e->MinTime > std::chrono::nanoseconds::zero()) {
        b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, DurationMillis(e->MinTime));
      }
      // Set for false as well, unlike the durations, because zero is a real choice here.
      b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, e->PermitWithoutStream ? 1 : 0);
    }
  }

  std::shared_ptr<extensionauth::Server> authenticator;
  if (const configauth::Config* auth = Auth.Get()) {
    auto a = auth->GetServerAuthenticator(ctx, extensions);
    if (!a.ok()) return a.error();
    authenticator = std::move(*a);
    // Remembered so that RegisterService can refuse services that would bypass the authenticator,
    // which runs only inside the interceptor.
    srv->has_auth_ = true;
  }

  // A second server on the same port must fail to listen, not share the port's calls.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Bounded threads: calls beyond them are refused with RESOURCE_EXHAUSTED.
  grpc::ResourceQuota quota("kes-grpc-server");
  quota.SetMaxThreads(MaxServerThreads());
  b.SetResourceQuota(quota);

  // Middlewares may carry interceptors for the server's own chain; those run after the client
  // information and authentication, in the order listed.
  std::vector<UnaryServerInterceptor> middleware_interceptors;
  for (const auto& mw : Middlewares) {
    auto opts = mw.GetGRPCServerOptions(ctx, extensions);
    if (!opts.ok()) return Wrap(opts.error(), "failed to get gRPC server options from middleware");
    for (const auto& o : *opts) {
      // Calling an empty std::function would throw, so empty options are skipped.
      if (!o) continue;
      // target() reveals the concrete type inside the option. Interceptor options are picked out
      // here and chained by hand below; the others act on the builder directly.
      if (const auto* chained = o.target<extensionmiddleware::GRPCUnaryServerInterceptorOption>()) {
        if (chained->interceptor) middleware_interceptors.push_back(chained->interceptor);
        continue;
      }
      o(b);
    }
  }
  // The instrumentation runs outermost, around the client information and authentication.
  UnaryServerInterceptor chain = internal::NewServerInterceptor(IncludeMetadata, std::move(authenticator));
  // Each step puts the next interceptor inside the chain so far: for A and B the result is client
  // information and authentication, then A, then B, then the handler.
  for (auto& i : middleware_interceptors) chain = ChainInterceptors(std::move(chain), std::move(i));
  if (UnaryServerInterceptor stats = internal::NewServerStats(settings)) {
    chain = ChainInterceptors(std::move(stats), std::move(chain));
  }
  srv->interceptor_ = std::move(chain);
  // Applied last, to a builder that already carries the configured settings.
  for (const auto& o : extra) {
    if (o.GRPCServerOption()) o.GRPCServerOption()(b);
  }
  return srv;
}

// Calls still running when the server goes are cancelled at once.
Server::~Server() { Shutdown(WithDeadline(Context::Background(), Context::Clock::now()).first); }

// Hands the builder and the finished interceptor chain to register_fn, whose service must run its
// calls through that chain. The mutex is held meanwhile and is not recursive, so register_fn must
// not call back into this Server's locking methods.
Error Server::Register(
    const std::function<std::unique_ptr<grpc::Service>(grpc::ServerBuilder&, const UnaryServerInterceptor&)>&
        register_fn,
    Decompression decompression) {
  std::lock_guard<std::mutex> lk(mu_);
  if (builder_ == nullptr) return NewError("services must be registered before the gRPC server starts");
  std::unique_ptr<grpc::Service> svc = register_fn(*builder_, interceptor_);
  // gRPC's builder and server keep only plain pointers to services, so the Server owns them for as
  // long as they may be called. A null result means there is nothing to own.
  if (svc != nullptr) services_.push_back(std::move(svc));
  // One such service is enough to keep gRPC's decompression on for the whole server.
  if (decompression == Decompression::kGRPCDecompresses) needs_grpc_decompression_ = true;
  return Error();
}

Error Server::RegisterService(std::shared_ptr<grpc::Service> service) {
  std::lock_guard<std::mutex> lk(mu_);
  if (builder_ == nullptr) return NewError("services must be registered before the gRPC server starts");
  if (has_auth_) {
    return NewError(
        "authentication is configured: a plain gRPC service cannot be authenticated, register it with its "
        "interceptor");
  }
  builder_->RegisterService(service.get());
  // A plain service has no inflating step of its own, so gRPC must decompress for it.
  needs_grpc_decompression_ = true;
  services_.push_back(std::move(service));
  return Error();
}

// Works out the listening address, builds the server and, on success, swaps the builder for it.
// The missing builder then makes later registrations and a second Start fail; Shutdown has the
// same effect.
Error Server::Start(const Context&) {
  std::lock_guard<std::mutex> lk(mu_);
  if (builder_ == nullptr) return NewError("the gRPC server was started before");
  const std::string& transport = net_addr_.Transport.RawText();
  const std::string& endpoint = net_addr_.Endpoint;
  std::string listen;
  std::string host;
  bool is_unix = transport == "unix";
  if (is_unix) {
    if (endpoint.empty()) return NewError("unix socket path cannot be empty");
    listen = "unix:" + endpoint;
  } else if (transport.empty() || transport == "tcp" || transport == "tcp4" || transport == "tcp6") {
    auto hp = confignet::SplitHostPort(endpoint);
    if (!hp.ok()) return Wrap(hp.error(), "failed to listen");
    host = hp->host;
    const std::string& port = hp->port;
    std::string h = host;
    if (h.empty()) h = transport == "tcp4" ? "0.0.0.0" : "[::]";
    else if (h.find(':') != std::string::npos) h = "[" + h + "]";
    listen = h + ":" + port;
  } else {
    return Errorf("transport {} is not supported by the gRPC server", text::Quote(transport));
  }
  int selected = 0;
  // gRPC writes the bound port to selected while starting, which tells the real port when the
  // endpoint asks for port 0. Unix sockets have no port, so none is requested.
  builder_->AddListeningPort(listen, creds_, is_unix ? nullptr : &selected);
  std::unique_ptr<grpc::Server> server;
  try {
    // Decided only now because each registration can still ask for gRPC's decompression.
    if (auto* inflating = dynamic_cast<pdata::kesgrpc::InflatingServerBuilder*>(builder_.get());
        inflating != nullptr && !needs_grpc_decompression_) {
      inflating->LeaveDecompressionToServices();
    }
    server = builder_->BuildAndStart();
  } catch (const std::exception& e) {
    return Errorf("failed to start the gRPC server on {}: {}", text::Quote(endpoint), e.what());
  }
  // A failed bind shows as a null server or as a port that is still 0; the port says nothing for a
  // unix socket.
  if (server == nullptr || (!is_unix && selected == 0)) {
    return Errorf("failed to listen on {} {}", transport.empty() ? "tcp" : transport, text::Quote(endpoint));
  }
  builder_.reset();
  server_ = std::move(server);
  if (is_unix) {
    addr_ = endpoint;
  } else {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    addr_ = h + ":" + std::to_string(selected);
  }
  return Error();
}

// Only the first call stops the server; later ones return at once, even while the first still
// waits. The server is moved out under the lock and stopped outside it, so running calls can
// finish without the mutex being held.
void Server::Shutdown(const Context& ctx) {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    builder_.reset();
    server = std::move(server_);
  }
  if (server == nullptr) return;
  if (auto d = ctx.Deadline()) {
    auto left = *d - Context::Clock::now();
    // gRPC expects a system clock time, so the time left is carried over: 5 s left means five
    // seconds from now. A deadline already past gives a time in the past, which cancels running
    // calls immediately.
    server->Shutdown(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  } else {
    server->Shutdown();
  }
  // Returns once the calls have ended, so the services they use may be destroyed afterwards.
  server->Wait();
}

}  // namespace kes::configgrpc
