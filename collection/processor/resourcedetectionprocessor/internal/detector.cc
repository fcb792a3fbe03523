/*
 * Turns absent platform metadata into a debug log entry plus an empty result or an error, as the
 * fail flag asks.
 */
#include "collection/processor/resourcedetectionprocessor/internal/detector.h"

#include "core/log/field.h"

namespace kes::resourcedetectionprocessor::internal {

Result<Detected> MetadataUnavailable(const log::Logger& logger, std::string_view log_message,
                                     std::string_view platform, const Error& cause, bool fail_on_missing_metadata) {
  if (cause) {
    logger.Debug(log_message, log::Err(cause));
  } else {
    logger.Debug(log_message);
  }
  if (!fail_on_missing_metadata) return Detected{};
  // For platform "ecs" without a cause the error reads "ecs metadata unavailable: ecs metadata is
  // nil".
  const Error why = cause ? cause : Errorf("{} metadata is nil", platform);
  return Wrap(why, std::string(platform) + " metadata unavailable");
}

}  // namespace kes::resourcedetectionprocessor::internal
