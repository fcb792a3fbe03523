#include "core/config/configmiddleware/configmiddleware.h"

namespace kes::configmiddleware {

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
  return Wrap(ErrMiddlewareNotFound(), "failed to resolve middleware " + text::Quote(id.String()));
}

}  // namespace kes::configmiddleware
