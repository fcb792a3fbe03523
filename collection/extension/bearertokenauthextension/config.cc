/*
 * Requires at least one token source and refuses the two inline forms together; a filename beside
 * either inline form passes.
 */
#include "collection/extension/bearertokenauthextension/config.h"

namespace kes::bearertokenauthextension {

Error Config::Validate() const {
  if (BearerToken.empty() && Tokens.empty() && Filename.empty()) return NewError("no bearer token provided");
  if (!BearerToken.empty() && !Tokens.empty()) return NewError("either tokens or token should be provided, not both");
  return Error();
}

}  // namespace kes::bearertokenauthextension
