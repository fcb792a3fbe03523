// The reference from a transport's settings to the authenticator extension that checks incoming
// requests (servers) or adds credentials to outgoing ones (clients), and the lookups that turn it
// into the extension's contract once the host runs.
#pragma once

#include <map>
#include <memory>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/confmap/confmap.h"
#include "core/extension/extensionauth/extensionauth.h"

namespace kes::configauth {

// The running extensions by ID, as the host gives them.
using Extensions = std::map<component::ID, std::shared_ptr<component::Component>>;

// "authenticator not found": no extension has the configured ID.
const Error& ErrAuthenticatorNotFound();
// The extension does not offer the contract a lookup needs.
const Error& ErrNotServer();      // "requested authenticator is not a server authenticator"
const Error& ErrNotHTTPClient();  // "requested authenticator is not a HTTP client authenticator"
const Error& ErrNotGRPCClient();  // "requested authenticator is not a gRPC client authenticator"

struct Config {
  // The authenticator extension (key "authenticator"; left out of an encoded configuration when
  // empty).
  component::ID AuthenticatorID;

  template <class V>
  void Visit(V& v) {
    v("authenticator", AuthenticatorID);
  }
  // Encoding leaves an empty identifier out.
  Error Marshal(confmap::Conf& conf) const;

  // The extension as a server authenticator. extensions may be null (no extensions). A missing
  // extension gives "failed to resolve authenticator \"<id>\": authenticator not found".
  Result<std::shared_ptr<extensionauth::Server>> GetServerAuthenticator(const Context& ctx,
                                                                        const Extensions* extensions) const;
  // The extension as an HTTP client authenticator.
  Result<std::shared_ptr<extensionauth::HTTPClient>> GetHTTPClientAuthenticator(const Context& ctx,
                                                                                const Extensions* extensions) const;
  // The extension as a gRPC client authenticator.
  Result<std::shared_ptr<extensionauth::GRPCClient>> GetGRPCClientAuthenticator(const Context& ctx,
                                                                                const Extensions* extensions) const;
};

}  // namespace kes::configauth
