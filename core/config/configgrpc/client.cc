#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_interceptor.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/base/text.h"
#include "core/config/configgrpc/configgrpc.h"
#include "core/config/configgrpc/internal.h"
#include "core/config/configgrpc/internal/grpccompression/grpccompression.h"
#include "core/config/confignet/confignet.h"
#include "core/pdata/kesgrpc/status.h"

namespace kes::configgrpc {
namespace {

constexpr std::string_view kHTTPPrefix = "http://";
constexpr std::string_view kHTTPSPrefix = "https://";
constexpr std::string_view kUnixPrefix = "unix://";

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of a URL-like "scheme://authority/path?query#fragment", or nullopt when it
// does not parse as a URL (bad scheme, bad port in the authority, bad escape in the path).
std::optional<std::string> URLPath(std::string_view s) {
  size_t sep = s.find("://");
  if (sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(s[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = s.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("#"));
  rest = rest.substr(0, rest.find_first_of("?"));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // An authority's port, when present, is digits only.
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    for (char c : authority.substr(colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = HexValue(path[i + 1]), lo = HexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int ClampInt(int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT32_MAX)); }

int DurationMillis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

// addHeadersIfAbsent as a client interceptor: before the initial metadata goes out, every
// configured header whose lower-case name the call does not carry yet is added. gRPC sends
// metadata keys in lower case, so the name is added lower-cased.
class HeadersInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit HeadersInterceptor(std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> headers)
      : headers_(std::move(headers)) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      std::multimap<std::string, std::string>* md = methods->GetSendInitialMetadata();
      // Decide against what the caller set, not against pairs added here.
      std::vector<const std::pair<std::string, std::string>*> add;
      for (const auto& h : *headers_) {
        if (md->find(h.first) == md->end()) add.push_back(&h);
      }
      for (const auto* h : add) md->emplace(h->first, h->second);
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> headers_;
};

class HeadersInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit HeadersInterceptorFactory(std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> headers)
      : headers_(std::move(headers)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new HeadersInterceptor(headers_);
  }

 private:
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> headers_;
};

// The metadata of the authenticator's per-call credentials for one call, in lower-case keys, or
// the status that fails the call: the error's own gRPC status, else UNAVAILABLE with its text.
grpc::Status CallMetadata(extensionauth::PerRPCCredentials& creds, const Context& ctx, std::string_view service_url,
                          std::vector<std::pair<std::string, std::string>>* out) {
  auto md = creds.GetRequestMetadata(ctx, service_url);
  if (!md.ok()) {
    if (const auto* st = errors::As<pdata::kesgrpc::StatusError>(md.error())) return st->ToStatus();
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, md.error().Message());
  }
  for (const auto& [k, v] : *md) out->emplace_back(ToLower(k), v);
  return grpc::Status::OK;
}

// The per-call credentials of one call, asked with that call's context. gRPC runs the plugin on
// threads of its own, so the context travels in the plugin.
class AuthPlugin final : public grpc::MetadataCredentialsPlugin {
 public:
  AuthPlugin(std::shared_ptr<extensionauth::PerRPCCredentials> creds, Context ctx)
      : creds_(std::move(creds)), ctx_(std::move(ctx)) {}

  bool IsBlocking() const override { return true; }
  const char* GetType() const override { return "kes.auth"; }

  grpc::Status GetMetadata(grpc::string_ref service_url, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<grpc::string, grpc::string>* metadata) override {
    std::vector<std::pair<std::string, std::string>> md;
    grpc::Status st = CallMetadata(*creds_, ctx_, std::string_view(service_url.data(), service_url.size()), &md);
    if (!st.ok()) return st;
    for (auto& [k, v] : md) metadata->emplace(std::move(k), std::move(v));
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<extensionauth::PerRPCCredentials> creds_;
  const Context ctx_;
};

// Puts the per-call credentials on every call of a channel, bound to the context of the call
// (its client information and deadline; the background context for a call started otherwise).
// gRPC creates interceptors on the thread that starts the call and before the call's first
// metadata goes out, so the credentials are set there; no interceptor is kept. The credentials
// ride plaintext channels only when they do not require transport security (checked when the
// channel is made), hence the security level given.
class CallCredentialsFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  CallCredentialsFactory(std::shared_ptr<extensionauth::PerRPCCredentials> creds, grpc_security_level level)
      : creds_(std::move(creds)), level_(level) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    const Context* starting = pdata::kesgrpc::StartingClientCall();
    Context ctx = starting != nullptr ? *starting : Context::Background();
    info->client_context()->set_credentials(grpc::experimental::MetadataCredentialsFromPlugin(
        std::make_unique<AuthPlugin>(creds_, std::move(ctx)), level_));
    return nullptr;
  }

 private:
  const std::shared_ptr<extensionauth::PerRPCCredentials> creds_;
  const grpc_security_level level_;
};

// args with the user agent replaced: gRPC joins every user-agent argument it is given, so the
// arguments are copied without the ones set before.
grpc::ChannelArguments WithUserAgent(const grpc::ChannelArguments& args, const std::string& user_agent) {
  grpc::ChannelArguments out;  // holds the library's own identification
  out.SetUserAgentPrefix(user_agent);
  grpc_channel_args c = args.c_channel_args();
  for (size_t i = 0; i < c.num_args; ++i) {
    const grpc_arg& a = c.args[i];
    if (std::string_view(a.key) == GRPC_ARG_PRIMARY_USER_AGENT_STRING) continue;
    switch (a.type) {
      case GRPC_ARG_STRING:
        out.SetString(a.key, a.value.string);
        break;
      case GRPC_ARG_INTEGER:
        out.SetInt(a.key, a.value.integer);
        break;
      case GRPC_ARG_POINTER:
        out.SetPointerWithVtable(a.key, a.value.pointer.p, a.value.pointer.vtable);
        break;
    }
  }
  return out;
}

}  // namespace

namespace internal {

Result<std::string> GetGRPCCompressionName(const configcompression::Type& type) {
  if (type == configcompression::TypeGzip) return std::string("gzip");
  if (Error err = grpccompression::ValidateCompression(type)) return err;
  return Errorf("unsupported compression type {}", text::Quote(type.RawText()));
}

std::string ServiceConfigJSON(std::string_view balancer_name, bool wait_for_ready) {
  std::string lb;
  if (!balancer_name.empty()) lb = "\"loadBalancingPolicy\":" + text::Quote(balancer_name);
  std::string mc;
  if (wait_for_ready) mc = R"("methodConfig":[{"name":[{}],"waitForReady":true}])";
  if (lb.empty() && mc.empty()) return "";
  if (lb.empty()) return "{" + mc + "}";
  if (mc.empty()) return "{" + lb + "}";
  return "{" + lb + "," + mc + "}";
}

}  // namespace internal

KeepaliveClientConfig NewDefaultKeepaliveClientConfig() {
  return KeepaliveClientConfig{std::chrono::seconds(10), std::chrono::seconds(10), false};
}

ClientConfig NewDefaultClientConfig() {
  ClientConfig cfg;
  cfg.TLS = configtls::NewDefaultClientConfig();
  cfg.Keepalive = configoptional::Optional<KeepaliveClientConfig>::Some(NewDefaultKeepaliveClientConfig());
  cfg.BalancerName = "round_robin";
  return cfg;
}

ToClientConnOption WithGrpcDialOption(DialOption opt) { return ToClientConnOption(std::move(opt)); }

std::string ClientConfig::SanitizedEndpoint() const {
  std::string_view ep = Endpoint;
  if (ep.starts_with(kHTTPPrefix)) return std::string(ep.substr(kHTTPPrefix.size()));
  if (ep.starts_with(kHTTPSPrefix)) return std::string(ep.substr(kHTTPSPrefix.size()));
  if (ep.find("://") != std::string_view::npos) {
    std::optional<std::string> path = URLPath(ep);
    if (!path) return Endpoint;
    if (!path->empty() && (*path)[0] == '/') path->erase(0, 1);
    return *path;
  }
  return Endpoint;
}

std::string ClientConfig::GRPCDialTarget() const {
  std::string_view ep = Endpoint;
  if (ep.starts_with(kHTTPPrefix) || ep.starts_with(kHTTPSPrefix)) return SanitizedEndpoint();
  return Endpoint;
}

Error ClientConfig::Validate() const {
  // What the transport cannot carry, whatever the endpoint.
  if (Error err = grpccompression::ValidateCompression(Compression)) return err;
  if (Error err = internal::ValidateTLSForGRPC(TLS.Config)) return err;

  if (std::string_view(Endpoint).starts_with(kUnixPrefix)) {
    if (Endpoint.size() == kUnixPrefix.size()) return NewError("unix socket path cannot be empty");
    return Error();
  }
  std::string ep = SanitizedEndpoint();
  if (!ep.empty()) {
    auto hp = confignet::SplitHostPort(ep);
    if (!hp.ok()) return hp.error();
    if (!text::ParseInt<int64_t>(hp->port).ok()) return Errorf("invalid port \"{}\"", hp->port);
  }
  if (!BalancerName.empty() && BalancerName != "pick_first" && BalancerName != "round_robin") {
    return Errorf("invalid balancer_name: {}", BalancerName);
  }
  return Error();
}

Result<std::shared_ptr<ClientConn>> ClientConfig::ToClientConn(const Context& ctx, const Extensions* extensions,
                                                               const component::TelemetrySettings& settings,
                                                               const std::vector<ToClientConnOption>& extra) const {
  grpc::ChannelArguments args;

  // Default call options: wait-for-ready (in the service configuration below) and compression.
  if (Compression.IsCompressed()) {
    auto name = internal::GetGRPCCompressionName(Compression);
    if (!name.ok()) return name.error();
    args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  }

  // Transport credentials.
  auto tls = TLS.LoadTLSConfig(ctx);
  if (!tls.ok()) return tls.error();
  const std::shared_ptr<grpc::ChannelCredentials> plaintext = grpc::InsecureChannelCredentials();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (*tls != nullptr) {
    auto c = internal::ClientCredentials(**tls);
    if (!c.ok()) return c.error();
    creds = std::move(*c);
    if (!(*tls)->ServerName.empty()) args.SetSslTargetNameOverride((*tls)->ServerName);
  } else if (std::string_view(Endpoint).starts_with(kHTTPSPrefix)) {
    auto c = internal::ClientCredentials(configtls::TLSConfig{});
    if (!c.ok()) return c.error();
    creds = std::move(*c);
  } else {
    creds = plaintext;
  }

  if (ReadBufferSize > 0) args.SetInt(GRPC_ARG_TCP_READ_CHUNK_SIZE, ClampInt(ReadBufferSize));
  if (WriteBufferSize > 0) args.SetInt(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, ClampInt(WriteBufferSize));

  if (const KeepaliveClientConfig* ka = Keepalive.Get()) {
    if (ka->Time > std::chrono::nanoseconds::zero()) args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, DurationMillis(ka->Time));
    if (ka->Timeout > std::chrono::nanoseconds::zero())
      args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, DurationMillis(ka->Timeout));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, ka->PermitWithoutStream ? 1 : 0);
  }

  // Per-call credentials of the authenticator, set on each call by an interceptor factory.
  std::unique_ptr<CallCredentialsFactory> call_creds;
  if (const configauth::Config* auth = Auth.Get()) {
    if (extensions == nullptr) {
      return NewError("authentication was configured but this component or its host does not support extensions");
    }
    auto authenticator = auth->GetGRPCClientAuthenticator(ctx, extensions);
    if (!authenticator.ok()) return authenticator.error();
    auto per_rpc = (*authenticator)->PerRPCCredentials();
    if (!per_rpc.ok()) return per_rpc.error();
    grpc_security_level level = GRPC_PRIVACY_AND_INTEGRITY;
    if (creds == plaintext) {
      if ((*per_rpc)->RequireTransportSecurity()) {
        return NewError(
            "grpc: the credentials require transport level security (use grpc.WithTransportCredentials() to set)");
      }
      level = GRPC_SECURITY_NONE;
    }
    call_creds = std::make_unique<CallCredentialsFactory>(std::move(*per_rpc), level);
  }

  std::string service_config = internal::ServiceConfigJSON(BalancerName, WaitForReady);
  if (!service_config.empty()) args.SetServiceConfigJSON(service_config);

  if (!Authority.empty()) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, Authority);

  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  if (auto stats = internal::NewClientStats(settings)) interceptors.push_back(std::move(stats));
  if (call_creds) interceptors.push_back(std::move(call_creds));
  if (!Headers.empty()) {
    auto headers = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    for (const auto& p : Headers) headers->emplace_back(ToLower(p.Name), p.Value.RawText());
    interceptors.push_back(std::make_unique<HeadersInterceptorFactory>(std::move(headers)));
  }

  if (!Middlewares.empty()) {
    if (extensions == nullptr) {
      return NewError("middlewares were configured but this component or its host does not support extensions");
    }
    for (const auto& mw : Middlewares) {
      auto opts = mw.GetGRPCClientOptions(ctx, extensions);
      if (!opts.ok()) return Wrap(opts.error(), "failed to get gRPC client options from middleware");
      for (const auto& o : *opts) {
        if (o) o(args);
      }
    }
  }

  for (const auto& o : extra) {
    if (o.GRPCDialOption()) o.GRPCDialOption()(args);
  }

  // Last, so that it replaces a user agent set by a middleware or an extra option; gRPC appends its
  // own identification.
  if (!UserAgent.empty()) args = WithUserAgent(args, UserAgent);

  std::string target = GRPCDialTarget();
  std::shared_ptr<grpc::Channel> channel;
  try {
    channel = grpc::experimental::CreateCustomChannelWithInterceptors(target, creds, args, std::move(interceptors));
  } catch (const std::exception& e) {
    return Errorf("failed to create the gRPC channel for {}: {}", text::Quote(target), e.what());
  }
  if (channel == nullptr) return Errorf("failed to create the gRPC channel for {}", text::Quote(target));
  // Connect now rather than at the first call.
  channel->GetState(/*try_to_connect=*/true);
  return std::make_shared<ClientConn>(std::move(channel), std::move(target));
}

}  // namespace kes::configgrpc
