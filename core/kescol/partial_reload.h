// The fingerprint of a running configuration and the rule that decides whether a reload changed
// only receivers, so that the running service can rebuild just those receivers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/identifiable.h"
#include "core/confmap/conf.h"
#include "core/confmap/value.h"
#include "core/pipeline/pipeline.h"
#include "core/service/pipelines/config.h"

namespace kes::kescol {

struct PipelineFingerprint {
  std::vector<component::ID> receivers;
  std::vector<component::ID> processors;
  std::vector<component::ID> exporters;
};

struct ConfigFingerprint {
  // service::telemetry, extensions, processors, exporters and connectors of the resolved tree.
  uint64_t non_receiver_hash = 0;
  std::map<component::ID, uint64_t> receiver_hashes;
  std::vector<component::ID> extensions;
  std::map<pipeline::ID, PipelineFingerprint> pipelines;
};

// 64-bit FNV-1a of the value's JSON text (object keys in byte order, no white space); "could not
// encode value for fingerprint: <cause>" for a value JSON cannot hold (NaN, infinities).
Result<uint64_t> HashValue(const confmap::Value& value);
// The hash of one map from each key path to the value found there (null when absent).
Result<uint64_t> HashSections(const confmap::Conf& conf, const std::vector<std::string_view>& keys);
// One hash per entry of the map under key, by component ID.
Result<std::map<component::ID, uint64_t>> HashEntriesByID(const confmap::Conf& conf, std::string_view key);

// The fingerprint of a resolved tree and its decoded pipelines and service extension list.
Result<ConfigFingerprint> FingerprintForPartialReload(const confmap::Conf& conf,
                                                      const service::pipelines::Config& pipelines,
                                                      const std::vector<component::ID>& extensions);

// Whether the new configuration differs from the old one in receivers only.
bool ReceiversOnlyChanged(const ConfigFingerprint& old_fp, const ConfigFingerprint& new_fp,
                          const std::function<bool(const component::ID&)>& is_connector);

}  // namespace kes::kescol
