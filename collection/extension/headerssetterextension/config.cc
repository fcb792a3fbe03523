#include "collection/extension/headerssetterextension/config.h"

namespace kes::headerssetterextension {

Error Config::Validate() const {
  if (HeadersConfig.empty()) return NewError("missing headers configuration");
  for (const auto& h : HeadersConfig) {
    if (!h.Key || h.Key->empty()) return NewError("missing header name");
    if (h.Action == kDelete) continue;
    int sources = (h.FromContext ? 1 : 0) + (h.FromAttribute ? 1 : 0) + (h.Value ? 1 : 0) + (h.ValueFile ? 1 : 0);
    if (sources == 0) {
      return NewError("missing header source, must be 'from_context', 'from_attribute', 'value', or 'value_file'");
    }
    if (sources > 1) {
      return NewError(
          "invalid header source, must be only one of 'from_context', 'from_attribute', 'value', or 'value_file'");
    }
  }
  return Error();
}

}  // namespace kes::headerssetterextension
