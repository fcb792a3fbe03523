/*
 * Turns a configured middleware ID into the function or options that a transport applies. Each
 * lookup names the contract it needs and the error for an extension of the wrong kind, and passes
 * on a resolution error before it touches the contract. The errors are shared objects, so callers
 * can test for a cause with errors::Is.
 */
#include "core/config/configmiddleware/configmiddleware.h"

namespace kes::configmiddleware {

// The function-local static is built once, on first use, so other static initializers may call
// this in any order.
const Error& ErrMiddlewareNotFound() {
  static const Error e = NewError("middleware not found");
  return e;
}

const Error& ErrNotHTTPClientMiddleware() {
  static const Error e = NewError("requested extension is not an HTTP client middleware");
  return e;
}

const Error& ErrNotHTTPServerMiddleware() {
  static const Error e = NewError("requested extension is not an HTTP server middleware");
  return e;
}

const Error& ErrNotGRPCClientMiddleware() {
  static const Error e = NewError("requested extension is not a gRPC client middleware");
  return e;
}

const Error& ErrNotGRPCServerMiddleware() {
  static const Error e = NewError("requested extension is not a gRPC server middleware");
  return e;
}

Error NotFound(const component::ID& id) {
  // Wrapping adds the ID to the text but keeps the cause, so errors::Is still matches
  // ErrMiddlewareNotFound.
  return Wrap(ErrMiddlewareNotFound(), "failed to resolve middleware " + text::Quote(id.String()));
}

Result<extensionmiddleware::WrapRoundTripperFunc> Config::GetHTTPClientRoundTripper(
    const Context& ctx, const Extensions* extensions) const {
  auto m = Resolve<extensionmiddleware::HTTPClient>(extensions, ErrNotHTTPClientMiddleware());
  // Both failures leave here: an unknown ID and an extension without the HTTP client contract.
  if (!m.ok()) return m.error();
  return (*m)->GetHTTPRoundTripper(ctx);
}

Result<extensionmiddleware::WrapHTTPHandlerFunc> Config::GetHTTPServerHandler(const Context& ctx,
                                                                              const Extensions* extensions) const {
  auto m = Resolve<extensionmiddleware::HTTPServer>(extensions, ErrNotHTTPServerMiddleware());
  if (!m.ok()) return m.error();
  return (*m)->GetHTTPHandler(ctx);
}

Result<std::vector<extensionmiddleware::GRPCClientOption>> Config::GetGRPCClientOptions(
    const Context& ctx, const Extensions* extensions) const {
  auto m = Resolve<extensionmiddleware::GRPCClient>(extensions, ErrNotGRPCClientMiddleware());
  if (!m.ok()) return m.error();
  return (*m)->GetGRPCClientOptions(ctx);
}

Result<std::vector<extensionmiddleware::GRPCServerOption>> Config::GetGRPCServerOptions(
    const Context& ctx, const Extensions* extensions) const {
  auto m = Resolve<extensionmiddleware::GRPCServer>(extensions, ErrNotGRPCServerMiddleware());
  if (!m.ok()) return m.error();
  return (*m)->GetGRPCServerOptions(ctx);
}

}  // namespace kes::configmiddleware
