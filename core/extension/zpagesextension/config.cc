/*
 * Checks the extension's settings: an empty endpoint yields a fixed error, and every other
 * configuration passes.
 */
#include "core/extension/zpagesextension/config.h"

namespace kes::zpagesextension {

Error Config::Validate() const {
  if (ServerConfig.NetAddr.Endpoint.empty()) {
    static const Error err = NewError("\"endpoint\" is required when using the \"zpages\" extension");
    return err;
  }
  return Error();
}

}  // namespace kes::zpagesextension
