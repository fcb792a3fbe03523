/*
 * Refuses exporter settings that contradict each other, reporting the first problem found.
 */
#include "core/exporter/debugexporter/config.h"

#include "core/base/text.h"

namespace kes::debugexporter {

Error Config::Validate() const {
  if (Verbosity != configtelemetry::LevelBasic && Verbosity != configtelemetry::LevelNormal &&
      Verbosity != configtelemetry::LevelDetailed) {
    return NewError("verbosity level " + text::Quote(Verbosity.String()) + " is not supported");
  }
  if (UseInternalLogger && OutputPaths.has_value()) {
    return NewError("output_paths is not supported when use_internal_logger is true");
  }
  // Only a present but empty list fails here; an absent one passes, because it selects standard
  // output.
  if (!UseInternalLogger && OutputPaths.has_value() && OutputPaths->empty()) {
    return NewError("output_paths must not be empty when use_internal_logger is false");
  }
  return Error();
}

}  // namespace kes::debugexporter
