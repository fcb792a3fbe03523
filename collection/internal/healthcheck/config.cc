/*
 * Builds the health check's default configuration and checks a decoded one. The HTTP defaults
 * start from the legacy server defaults and turn keep-alives back on; NewDefaultConfig places them
 * and the gRPC ones in optional sections that hold no value until written. Validate returns the
 * first failure it meets and follows one of two branches, picked by use_v2, so the other branch's
 * settings go unchecked.
 */
#include "collection/internal/healthcheck/config.h"

namespace kes::healthcheck {

namespace {

// A disabled path passes whatever it holds. The empty test comes first, so Path[0] is read only
// from a non-empty string: "status" is bad, "/status" is good.
bool BadPath(const PathConfig& p) { return p.Enabled && (p.Path.empty() || p.Path[0] != '/'); }

}  // namespace

confighttp::ServerConfig NewDefaultLegacyServerConfig() {
  confighttp::ServerConfig s = confighttp::NewDefaultServerConfig();
  s.NetAddr.Endpoint = "localhost:13133";
  s.ReadHeaderTimeout = {};
  s.WriteTimeout = {};
  s.IdleTimeout = {};
  s.KeepAlivesEnabled = false;
  return s;
}

HTTPConfig NewDefaultHTTPConfig() {
  HTTPConfig h;
  h.ServerConfig = NewDefaultLegacyServerConfig();
  h.ServerConfig.KeepAlivesEnabled = true;
  h.Status = PathConfig{true, "/status", false};
  h.Config = PathConfig{false, "/config", false};
  return h;
}

GRPCConfig NewDefaultGRPCConfig() {
  GRPCConfig g;
  g.ServerConfig = configgrpc::NewDefaultServerConfig();
  g.ServerConfig.NetAddr.Endpoint = "localhost:13132";
  return g;
}

Config NewDefaultConfig() {
  Config c;
  c.Legacy.ServerConfig = NewDefaultLegacyServerConfig();
  c.GRPC = configoptional::Optional<GRPCConfig>::Default(NewDefaultGRPCConfig());
  c.HTTP = configoptional::Optional<HTTPConfig>::Default(NewDefaultHTTPConfig());
  c.ComponentHealth = configoptional::Optional<ComponentHealthConfig>::Default(ComponentHealthConfig{});
  return c;
}

Error Config::Validate() const {
  if (Legacy.UseV2) {
    // Either section alone is enough; the blocks below check only those present.
    if (!HTTP.HasValue() && !GRPC.HasValue()) return NewError("must specify at least one protocol");
    if (const HTTPConfig* h = HTTP.Get()) {
      if (h->ServerConfig.NetAddr.Endpoint.empty()) return NewError("http endpoint required");
      if (BadPath(h->Status) || BadPath(h->Config)) return NewError("path must start with /");
    }
    if (const GRPCConfig* g = GRPC.Get(); g != nullptr && g->ServerConfig.NetAddr.Endpoint.empty()) {
      return NewError("grpc endpoint required");
    }
    return Error();
  }
  if (Legacy.ServerConfig.NetAddr.Endpoint.empty()) return NewError("http endpoint required");
  if (Legacy.Path.empty() || Legacy.Path[0] != '/') return NewError("path must start with /");
  return Error();
}

}  // namespace kes::healthcheck
