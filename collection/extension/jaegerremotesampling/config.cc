/*
 * Decodes the sampling configuration over its defaults and checks that it names at least one
 * endpoint and exactly one source.
 */
#include "collection/extension/jaegerremotesampling/config.h"

namespace kes::jaegerremotesampling {

Error Config::Unmarshal(confmap::Conf& conf) {
  if (conf.IsNil()) return Error();
  // The nulls are noted before decoding and applied after it, so an endpoint filled in by the
  // defaults is still removed.
  const bool http_null = conf.IsSet("http") && conf.Get("http").IsNull();
  const bool grpc_null = conf.IsSet("grpc") && conf.Get("grpc").IsNull();
  if (Error err = conf.Unmarshal(*this)) return err;
  if (http_null) HTTP.reset();
  if (grpc_null) GRPC.reset();
  return Error();
}

Error Config::Validate() const {
  if (!HTTP && !GRPC) return NewError("no protocols selected to serve the strategies, use 'grpc', 'http', or both");
  if (!Source.File.empty() && Source.Remote) {
    return NewError("too many sources specified, has to be either 'file' or 'remote'");
  }
  if (Source.File.empty() && !Source.Remote)
    return NewError("no sources specified, has to be either 'file' or 'remote'");
  return Error();
}

}  // namespace kes::jaegerremotesampling
