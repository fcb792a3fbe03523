/*
 * Matches the type against a deny list of two and reads nothing else, so a newly added type passes
 * this check unless it is listed too.
 */
#include "core/config/configgrpc/internal/grpccompression/grpccompression.h"

#include "core/base/text.h"

namespace kes::configgrpc::grpccompression {

Error ValidateCompression(const configcompression::Type& type) {
  if (type == configcompression::TypeSnappy || type == configcompression::TypeZstd) {
    return Errorf("compression type {} is not supported by the gRPC transport: use \"gzip\" or no compression",
                  text::Quote(type.RawText()));
  }
  return Error();
}

}  // namespace kes::configgrpc::grpccompression
