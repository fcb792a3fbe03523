// The reference from a transport's settings to a middleware extension, which wraps HTTP round
// trippers and handlers or adds gRPC options, and its resolution once the host runs.
//
// The four lookups of the transports (GetHTTPClientRoundTripper, GetHTTPServerHandler,
// GetGRPCClientOptions, GetGRPCServerOptions) each resolve the extension as their middleware
// contract with Resolve, call the contract's one operation with the context and return its result
// unchanged.
#pragma once

#include <map>
#include <memory>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/base/text.h"
#include "core/component/component.h"
#include "core/confmap/confmap.h"
#include "core/extension/extensionmiddleware/extensionmiddleware.h"

namespace kes::configmiddleware {

// The running extensions by ID, as the host gives them.
using Extensions = std::map<component::ID, std::shared_ptr<component::Component>>;

// "middleware not found": no extension has the configured ID.
const Error& ErrMiddlewareNotFound();
// The extension does not offer the contract a lookup needs.
const Error& ErrNotHTTPClientMiddleware();  // "requested extension is not an HTTP client middleware"
const Error& ErrNotHTTPServerMiddleware();  // "requested extension is not an HTTP server middleware"
const Error& ErrNotGRPCClientMiddleware();  // "requested extension is not a gRPC client middleware"
const Error& ErrNotGRPCServerMiddleware();  // "requested extension is not a gRPC server middleware"

// "failed to resolve middleware \"<id>\": middleware not found" for the identifier.
Error NotFound(const component::ID& id);

struct Config {
  // The middleware extension (key "id").
  component::ID ID;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
  }

  // The extension as Contract. extensions may be null (no extensions). A missing extension gives
  // NotFound(ID); one that does not offer Contract gives wrong_kind.
  template <class Contract>
  Result<std::shared_ptr<Contract>> Resolve(const Extensions* extensions, const Error& wrong_kind) const {
    if (extensions != nullptr) {
      if (auto it = extensions->find(ID); it != extensions->end()) {
        if (auto contract = std::dynamic_pointer_cast<Contract>(it->second)) return contract;
        return wrong_kind;
      }
    }
    return NotFound(ID);
  }

  Result<extensionmiddleware::WrapRoundTripperFunc> GetHTTPClientRoundTripper(const Context& ctx,
                                                                              const Extensions* extensions) const;
  Result<extensionmiddleware::WrapHTTPHandlerFunc> GetHTTPServerHandler(const Context& ctx,
                                                                        const Extensions* extensions) const;
  Result<std::vector<extensionmiddleware::GRPCClientOption>> GetGRPCClientOptions(const Context& ctx,
                                                                                  const Extensions* extensions) const;
  Result<std::vector<extensionmiddleware::GRPCServerOption>> GetGRPCServerOptions(const Context& ctx,
                                                                                  const Extensions* extensions) const;
};

}  // namespace kes::configmiddleware
