/*
 * Decodes the queue settings and checks them. Each check returns the first broken rule it meets,
 * and the queue's own check looks only at its fields and at how they fit the batch; the batch and
 * partition rules stand in their own methods.
 */
#include "core/exporter/exporterhelper/internal/queuebatch/config.h"

#include <algorithm>
#include <set>

#include "core/base/text.h"

namespace kes::exporterhelper::queuebatch {

Error PartitionConfig::Validate() const {
  std::set<std::string> seen;
  for (const auto& k : MetadataKeys) {
    std::string lower = k;
    // Goes through unsigned char because tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!seen.insert(lower).second) {
      return Errorf("duplicate entry in metadata_keys: {} (case-insensitive)", text::Quote(lower));
    }
  }
  return Error();
}

Error BatchConfig::Validate() const {
  if (Sizer != request::SizerTypeItems && Sizer != request::SizerTypeBytes) {
    return Errorf("`batch` supports only `items` or `bytes` sizer, found {}", text::Quote(Sizer.String()));
  }
  if (FlushTimeout.count() <= 0) return Errorf("`flush_timeout` must be positive, found {}", FlushTimeout.count());
  if (MinSize < 0) return Errorf("`min_size` must be non-negative, found {}", MinSize);
  if (MaxSize < 0) return Errorf("`max_size` must be non-negative, found {}", MaxSize);
  // A maximum of 0 means no limit, so it may be below the minimum.
  if (MaxSize > 0 && MaxSize < MinSize) {
    return Errorf("`max_size` ({}) must be greater or equal to `min_size` ({})", MaxSize, MinSize);
  }
  return Error();
}

Error Config::Unmarshal(confmap::Conf& conf) {
  if (Error e = conf.Unmarshal(*this)) return e;
  // Runs after decoding, when Batch holds its final state. An explicit batch sizer wins, and
  // without an enabled batch nothing is copied.
  if (conf.IsSet("sizer") && !conf.IsSet("batch::sizer") && conf.IsSet("batch") && !conf.Get("batch").IsNull()) {
    if (BatchConfig* b = Batch.Get()) b->Sizer = Sizer;
  }
  return Error();
}

Error Config::Validate() const {
  if (NumConsumers <= 0) return NewError("`num_consumers` must be positive");
  if (QueueSize <= 0) return NewError("`queue_size` must be positive");
  if (StorageID && WaitForResult) {
    return NewError("`wait_for_result` is not supported with a persistent queue configured with `storage`");
  }
  // The sizes compare only in the same unit: 2000 bytes against a queue of 1000 bytes fails, 2000
  // items does not.
  if (const BatchConfig* b = Batch.Get(); b != nullptr && b->Sizer == Sizer && b->MinSize > QueueSize) {
    return NewError("`min_size` must be less than or equal to `queue_size`");
  }
  return Error();
}

Config NewDefaultConfig() {
  Config c;
  c.Batch = configoptional::Default(BatchConfig{});
  return c;
}

}  // namespace kes::exporterhelper::queuebatch
