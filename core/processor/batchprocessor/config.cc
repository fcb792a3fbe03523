/*
 * Checks a configuration in a fixed order (sizes, metadata keys, timeout) and returns at the first
 * rule that is broken.
 */
#include "core/processor/batchprocessor/config.h"

#include <set>

#include "core/base/text.h"
#include "core/client/lower.h"

namespace kes::batchprocessor {

Error Config::Validate() const {
  if (SendBatchMaxSize > 0 && SendBatchSize > SendBatchMaxSize) {
    return NewError("send_batch_max_size must be greater or equal to send_batch_size");
  }
  std::set<std::string, std::less<>> seen;
  for (const std::string& key : MetadataKeys) {
    std::string lower = client::ToLower(key);
    // The insert fails when the lower-cased key is already present, so "Tenant" followed by
    // "tenant" is rejected at the second key.
    if (!seen.insert(lower).second) {
      return NewError("duplicate entry in metadata_keys: " + text::Quote(lower) + " (case-insensitive)");
    }
  }
  if (Timeout < std::chrono::nanoseconds::zero()) return NewError("timeout must be greater or equal to 0");
  return Error();
}

}  // namespace kes::batchprocessor
