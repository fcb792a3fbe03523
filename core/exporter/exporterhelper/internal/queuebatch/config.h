// The sending_queue section of queued exporters, with its batch and partition sub-sections.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/component/identifiable.h"
#include "core/config/configoptional/optional.h"
#include "core/confmap/confmap.h"
#include "core/exporter/exporterhelper/internal/request/request.h"

namespace kes::exporterhelper::queuebatch {

// Requests whose client metadata differs in the values of these keys are never batched together.
struct PartitionConfig {
  std::vector<std::string> MetadataKeys;

  template <class V>
  void Visit(V& v) {
    v("metadata_keys", MetadataKeys);
  }
  // No key twice, case-insensitively.
  Error Validate() const;
};

struct BatchConfig {
  // Longest time a batch waits for more data.
  std::chrono::nanoseconds FlushTimeout = std::chrono::milliseconds(200);
  // Unit of MinSize and MaxSize: items or bytes.
  request::SizerType Sizer = request::SizerTypeItems;
  // Size at which a batch is sent at once.
  int64_t MinSize = 8192;
  // Largest batch; larger requests are split. 0: no limit.
  int64_t MaxSize = 0;
  PartitionConfig Partition;

  template <class V>
  void Visit(V& v) {
    v("flush_timeout", FlushTimeout);
    v("sizer", Sizer);
    v("min_size", MinSize);
    v("max_size", MaxSize);
    v("partition", Partition);
  }
  Error Validate() const;
};

struct Config {
  // The exporter's send waits until the queued request was exported and returns that outcome.
  bool WaitForResult = false;
  // Unit of QueueSize.
  request::SizerType Sizer = request::SizerTypeRequests;
  int64_t QueueSize = 1000;
  // A send that does not fit waits for room instead of failing.
  bool BlockOnOverflow = false;
  // The storage extension of a persistent queue; absent: in memory.
  std::optional<component::ID> StorageID;
  int NumConsumers = 10;
  configoptional::Optional<BatchConfig> Batch;

  template <class V>
  void Visit(V& v) {
    v("wait_for_result", WaitForResult);
    v("sizer", Sizer);
    v("queue_size", QueueSize);
    v("block_on_overflow", BlockOnOverflow);
    v("storage", StorageID);
    v("num_consumers", NumConsumers);
    v("batch", Batch);
  }
  // Decodes the section; a sizer given for the queue but not for an enabled batch section is the
  // batch's sizer too.
  Error Unmarshal(confmap::Conf& conf);
  Error Validate() const;
};

// The defaults: 1000 requests, 10 consumers, the batch section prepared but not enabled.
Config NewDefaultConfig();

}  // namespace kes::exporterhelper::queuebatch
