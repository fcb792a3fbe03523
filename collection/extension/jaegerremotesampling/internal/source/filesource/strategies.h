// The strategies document (a JSON object read from a file or URL) and the strategies built from
// it: one answer per service and a default answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collection/extension/jaegerremotesampling/internal/source/source.h"
#include "core/base/result.h"
#include "core/log/logger.h"

namespace kes::jaegerremotesampling::filesource {

using source::StrategyPtr;

// The largest document read, from a file or an answer.
inline constexpr size_t kMaxDocumentBytes = 16 << 20;

// "type" ("probabilistic" or "ratelimiting") and "param" (sampling rate, or traces per second).
struct StrategyKeys {
  std::string Type;
  double Param = 0;
};

struct OperationStrategy {
  std::string Operation;
  StrategyKeys Strategy;
};

struct ServiceStrategy {
  std::string Service;
  std::vector<OperationStrategy> OperationStrategies;
  StrategyKeys Strategy;
};

struct Strategies {
  std::optional<ServiceStrategy> DefaultStrategy;
  std::vector<ServiceStrategy> ServiceStrategies;
};

// Decodes a document: keys match their names in any letter case, unknown keys are ignored, null
// values and null list entries are absent. The text "null" is no document (nullopt). Fails with
// the JSON reader's error, or "json: cannot unmarshal <kind> into <key> of type <type>".
Result<std::optional<Strategies>> DecodeStrategies(std::string_view text);

// What the store answers from: replaced whole by each load, never changed once published.
struct StoredStrategies {
  StrategyPtr default_strategy;
  std::unordered_map<std::string, StrategyPtr> service_strategies;
};

// Probabilistic, sampling rate 0.001.
StrategyPtr DefaultStrategyResponse();
// The default answer and no services.
std::shared_ptr<const StoredStrategies> DefaultStrategies();

// Builds the strategies of a document. include_default_op_strategies selects how a service
// inherits the default's per-operation strategies: always (a rate-limiting service keeps the
// default's probability), or only probabilistic services without their own and, for services
// with their own, only a non-empty default list. Unknown strategy types and rate-limiting
// operation strategies are logged (warnings) and replaced or skipped.
std::shared_ptr<const StoredStrategies> BuildStrategies(const Strategies& doc, bool include_default_op_strategies,
                                                        const log::Logger& logger);

}  // namespace kes::jaegerremotesampling::filesource
