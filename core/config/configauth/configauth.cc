/*
 * Turns a configured authenticator ID into the contract a transport needs. The three getters
 * differ only in the contract type and the error they hand to one shared lookup, which finds the
 * extension by ID and then asks whether it implements that contract. Failures are returned as
 * fixed errors, so callers can tell them apart by identity as well as by text.
 */
#include "core/config/configauth/configauth.h"

#include "core/base/text.h"

namespace kes::configauth {

const Error& ErrAuthenticatorNotFound() {
  // Built on the first call and then shared, so each caller compares against the same error
  // object.
  static const Error e = NewError("authenticator not found");
  return e;
}

const Error& ErrNotServer() {
  static const Error e = NewError("requested authenticator is not a server authenticator");
  return e;
}

const Error& ErrNotHTTPClient() {
  static const Error e = NewError("requested authenticator is not a HTTP client authenticator");
  return e;
}

const Error& ErrNotGRPCClient() {
  static const Error e = NewError("requested authenticator is not a gRPC client authenticator");
  return e;
}

namespace {

template <class Contract>
Result<std::shared_ptr<Contract>> Lookup(const component::ID& id, const Extensions* extensions,
                                         const Error& wrong_kind) {
  if (extensions != nullptr) {
    if (auto it = extensions->find(id); it != extensions->end()) {
      // A cast across to a sibling base: it gives null when the extension does not implement the
      // contract, otherwise a pointer that shares ownership of the extension.
      if (auto contract = std::dynamic_pointer_cast<Contract>(it->second)) return contract;
      return wrong_kind;
    }
  }
  // A null map and an unknown ID both end here; wrapping adds the quoted ID and keeps the fixed
  // error findable with errors::Is.
  return Wrap(ErrAuthenticatorNotFound(), "failed to resolve authenticator " + text::Quote(id.String()));
}

}  // namespace

Error Config::Marshal(confmap::Conf& conf) const {
  confmap::Map m;
  if (!AuthenticatorID.Type().empty()) m.emplace("authenticator", confmap::Value(AuthenticatorID.String()));
  return conf.Marshal(confmap::Value(std::move(m)));
}

Result<std::shared_ptr<extensionauth::Server>> Config::GetServerAuthenticator(const Context&,
                                                                              const Extensions* extensions) const {
  return Lookup<extensionauth::Server>(AuthenticatorID, extensions, ErrNotServer());
}

Result<std::shared_ptr<extensionauth::HTTPClient>> Config::GetHTTPClientAuthenticator(
    const Context&, const Extensions* extensions) const {
  return Lookup<extensionauth::HTTPClient>(AuthenticatorID, extensions, ErrNotHTTPClient());
}

Result<std::shared_ptr<extensionauth::GRPCClient>> Config::GetGRPCClientAuthenticator(
    const Context&, const Extensions* extensions) const {
  return Lookup<extensionauth::GRPCClient>(AuthenticatorID, extensions, ErrNotGRPCClient());
}

}  // namespace kes::configauth
