/*
 * Checks the headers in order and returns the first mistake found. Within a header, the name is
 * checked before the action and the action before the source.
 */
#include "collection/extension/headerssetterextension/config.h"

#include "core/base/text.h"

namespace kes::headerssetterextension {

Error Config::Validate() const {
  if (HeadersConfig.empty()) return NewError("missing headers configuration");
  for (const auto& h : HeadersConfig) {
    if (!h.Key || h.Key->empty()) return NewError("missing header name");
    // No action means upsert (with a warning at creation); any other text is a mistake.
    if (!h.Action.empty() && h.Action != kInsert && h.Action != kUpdate && h.Action != kUpsert &&
        h.Action != kDelete) {
      return NewError("invalid action " + text::Quote(h.Action) +
                      ", must be one of 'insert', 'update', 'upsert', or 'delete'");
    }
    // Delete uses no value, so the source rules are skipped and a source given with it is
    // accepted.
    if (h.Action == kDelete) continue;
    // Presence is counted, not content: an empty value together with from_context makes 2 and is
    // refused, while an empty value alone makes 1 and passes.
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
