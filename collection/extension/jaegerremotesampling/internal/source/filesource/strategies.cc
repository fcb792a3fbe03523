/*
 * Turns the JSON text of a strategies document into ready-made answers in two steps.
 * DecodeStrategies parses the text into plain structs and stops at the first value of the wrong
 * type; BuildStrategies then makes one response per service plus a default, merging the default's
 * per-operation entries into the services. Unknown strategy types pass the first step and are
 * replaced with a warning in the second. Responses are held through pointers to const, so finished
 * strategies can be shared between readers.
 */
#include "collection/extension/jaegerremotesampling/internal/source/filesource/strategies.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kes::jaegerremotesampling::filesource {

namespace {

namespace pb = jaeger::api_v2;

using Json = nlohmann::ordered_json;

// Stands in wherever no usable rate exists: no default strategy, an unknown type, or the default
// probability of a rate-limiting service that lists operations.
constexpr double kDefaultSamplingProbability = 0.001;
constexpr std::string_view kProbabilistic = "probabilistic";
constexpr std::string_view kRateLimiting = "ratelimiting";

// Folds ASCII letters only; other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Error Mismatch(const Json& v, std::string_view key, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, type);
}

// Decodes the members of an object: field(key, value) for each member in document order; a later
// member of the same key (in any letter case) overrides an earlier one.
template <class Field>
Error DecodeObject(const Json& j, std::string_view what, Field field) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return Errorf("json: cannot unmarshal {} into value of type {}", j.type_name(), what);
  for (const auto& [key, value] : j.items()) {
    // A null member counts as absent and does not reset an earlier one: {"param": 0.5, "PARAM":
    // null} keeps 0.5.
    if (value.is_null()) continue;
    if (Error err = field(std::string_view(key), value)) return err;
  }
  return Error();
}

Error DecodeString(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return Mismatch(v, key, "string");
  out = v.get<std::string>();
  return Error();
}

// Handles the two keys that services and operations share. matched is set even when the value is
// refused, so the caller returns at once, with the error or with success, and tries its own keys
// only when it stays false.
Error DecodeKeys(std::string_view key, const Json& v, StrategyKeys& out, bool* matched) {
  *matched = true;
  // Errors name the key in this lower-case spelling, whatever the document wrote.
  if (EqualFold(key, "type")) return DecodeString(v, "type", out.Type);
  if (EqualFold(key, "param")) {
    if (!v.is_number()) return Mismatch(v, "param", "float64");
    out.Param = v.get<double>();
    return Error();
  }
  *matched = false;
  return Error();
}

// A list of objects; null entries are left out.
template <class T, class DecodeOne>
Error DecodeList(const Json& v, std::string_view key, std::vector<T>& out, DecodeOne one) {
  if (!v.is_array()) return Mismatch(v, key, "list");
  // A repeated list key, such as one in another letter case, replaces the earlier list instead of
  // extending it.
  out.clear();
  for (const Json& e : v) {
    if (e.is_null()) continue;
    T item;
    if (Error err = one(e, item)) return err;
    out.push_back(std::move(item));
  }
  return Error();
}

Error DecodeOperation(const Json& j, OperationStrategy& out) {
  return DecodeObject(j, "operationStrategy", [&out](std::string_view key, const Json& v) -> Error {
    bool matched = false;
    if (Error err = DecodeKeys(key, v, out.Strategy, &matched); err || matched) return err;
    if (EqualFold(key, "operation")) return DecodeString(v, "operation", out.Operation);
    return Error();
  });
}

Error DecodeService(const Json& j, ServiceStrategy& out) {
  return DecodeObject(j, "serviceStrategy", [&out](std::string_view key, const Json& v) -> Error {
    bool matched = false;
    if (Error err = DecodeKeys(key, v, out.Strategy, &matched); err || matched) return err;
    if (EqualFold(key, "service")) return DecodeString(v, "service", out.Service);
    if (EqualFold(key, "operation_strategies")) {
      return DecodeList(v, "operation_strategies", out.OperationStrategies, DecodeOperation);
    }
    return Error();
  });
}

log::Value StrategyRecord(const StrategyKeys& s) {
  return log::Value::Map{{"type", log::Value(s.Type)}, {"param", log::Value(s.Param)}};
}

// Truncated toward zero, saturating at the 32-bit range (NaN gives 0).
int32_t TracesPerSecond(double param) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for values that
  // int32_t cannot hold.
  if (std::isnan(param)) return 0;
  if (param >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (param <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(param);
}

pb::SamplingStrategyResponse Probabilistic(double rate) {
  pb::SamplingStrategyResponse r;
  r.set_strategytype(pb::PROBABILISTIC);
  r.mutable_probabilisticsampling()->set_samplingrate(rate);
  return r;
}

pb::SamplingStrategyResponse ParseStrategy(const StrategyKeys& s, const log::Logger& logger) {
  // The value of "type" is compared exactly, unlike the keys: "Probabilistic" falls through to the
  // warning and gets rate 0.001, and its param is dropped.
  if (s.Type == kProbabilistic) return Probabilistic(s.Param);
  if (s.Type == kRateLimiting) {
    pb::SamplingStrategyResponse r;
    r.set_strategytype(pb::RATE_LIMITING);
    r.mutable_ratelimitingsampling()->set_maxtracespersecond(TracesPerSecond(s.Param));
    return r;
  }
  logger.Warn("Failed to parse sampling strategy", log::Any("strategy", StrategyRecord(s)));
  return Probabilistic(kDefaultSamplingProbability);
}

bool IsProbabilistic(const pb::SamplingStrategyResponse& r) { return r.strategytype() == pb::PROBABILISTIC; }

// Builds one response from a service entry or from the default. Per-operation sampling is set
// whenever the entry lists operations, even if each of them is skipped below, and BuildStrategies
// relies on that presence.
pb::SamplingStrategyResponse ParseServiceStrategies(const ServiceStrategy& s, const log::Logger& logger) {
  pb::SamplingStrategyResponse r = ParseStrategy(s.Strategy, logger);
  if (s.OperationStrategies.empty()) return r;
  pb::PerOperationSamplingStrategies ops;
  ops.set_defaultsamplingprobability(IsProbabilistic(r) ? r.probabilisticsampling().samplingrate()
                                                        : kDefaultSamplingProbability);
  for (const OperationStrategy& op : s.OperationStrategies) {
    pb::SamplingStrategyResponse sr = ParseStrategy(op.Strategy, logger);
    // A rate-limiting operation gets no entry. One with an unknown type does: ParseStrategy has
    // already turned it into probabilistic 0.001.
    if (sr.strategytype() == pb::RATE_LIMITING) {
      logger.Warn(fmt::format("Operation strategies only supports probabilistic sampling at the moment,'{}' "
                              "defaulting to probabilistic sampling with probability {:.6f}",
                              op.Operation, ops.defaultsamplingprobability()),
                  log::Any("strategy", log::Value::Map{{"operation", log::Value(op.Operation)},
                                                       {"type", log::Value(op.Strategy.Type)},
                                                       {"param", log::Value(op.Strategy.Param)}}));
      continue;
    }
    auto* entry = ops.add_peroperationstrategies();
    entry->set_operation(op.Operation);
    *entry->mutable_probabilisticsampling() = sr.probabilisticsampling();
  }
  *r.mutable_operationsampling() = std::move(ops);
  return r;
}

// Appends the default's per-operation entries whose operation the service's list lacks.
void MergePerOperation(const pb::PerOperationSamplingStrategies& defaults, pb::PerOperationSamplingStrategies& own) {
  // Only the service's own entries are compared, not those appended here, so the count is taken
  // before the loop. Own [b] with defaults [a, b] gives [b, a], and b keeps the service's rate.
  const int own_count = own.peroperationstrategies_size();
  for (const auto& d : defaults.peroperationstrategies()) {
    bool present = false;
    for (int i = 0; i < own_count && !present; ++i) present = own.peroperationstrategies(i).operation() == d.operation();
    if (!present) *own.add_peroperationstrategies() = d;
  }
}

// The default's per-operation strategies for a service without its own; a probabilistic service
// puts its own rate in as the default probability.
void InheritPerOperation(const pb::SamplingStrategyResponse& defaults, pb::SamplingStrategyResponse& service) {
  *service.mutable_operationsampling() = defaults.operationsampling();
  // With a default of 0.3, a probabilistic service at 0.4 gets the probability 0.4, while a
  // rate-limiting one keeps the copied 0.3.
  if (IsProbabilistic(service)) {
    service.mutable_operationsampling()->set_defaultsamplingprobability(service.probabilisticsampling().samplingrate());
  }
}

}  // namespace

Result<std::optional<Strategies>> DecodeStrategies(std::string_view text) {
  Json j;
  try {
    // Reads the whole text, so empty input or anything but whitespace after the value throws, and
    // the exception becomes an error here.
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    return NewError(e.what());
  }
  if (j.is_null()) return std::optional<Strategies>();
  Strategies doc;
  Error err = DecodeObject(j, "strategies", [&doc](std::string_view key, const Json& v) -> Error {
    if (EqualFold(key, "default_strategy")) {
      // Decoded into a fresh value, so a repeated default replaces the earlier one whole. It takes
      // the same keys as a service, but BuildStrategies does not use its service name.
      ServiceStrategy s;
      if (Error e = DecodeService(v, s)) return e;
      doc.DefaultStrategy = std::move(s);
    } else if (EqualFold(key, "service_strategies")) {
      return DecodeList(v, "service_strategies", doc.ServiceStrategies, DecodeService);
    }
    return Error();
  });
  if (err) return err;
  return std::optional<Strategies>(std::move(doc));
}

StrategyPtr DefaultStrategyResponse() {
  // Built once, on first use, and shared by all callers; C++ makes that initialisation
  // thread-safe.
  static const StrategyPtr def =
      std::make_shared<const pb::SamplingStrategyResponse>(Probabilistic(kDefaultSamplingProbability));
  return def;
}

std::shared_ptr<const StoredStrategies> DefaultStrategies() {
  auto s = std::make_shared<StoredStrategies>();
  s->default_strategy = DefaultStrategyResponse();
  return s;
}

std::shared_ptr<const StoredStrategies> BuildStrategies(const Strategies& doc, bool include_default_op_strategies,
                                                        const log::Logger& logger) {
  auto out = std::make_shared<StoredStrategies>();
  // A missing default is built directly, without a warning, and has no operations for services to
  // inherit.
  pb::SamplingStrategyResponse defaults = doc.DefaultStrategy ? ParseServiceStrategies(*doc.DefaultStrategy, logger)
                                                              : Probabilistic(kDefaultSamplingProbability);
  for (const ServiceStrategy& s : doc.ServiceStrategies) {
    pb::SamplingStrategyResponse r = ParseServiceStrategies(s, logger);
    if (defaults.has_operationsampling()) {
      const auto& default_ops = defaults.operationsampling();
      if (r.has_operationsampling()) {
        if (include_default_op_strategies || default_ops.peroperationstrategies_size() > 0) {
          MergePerOperation(default_ops, *r.mutable_operationsampling());
        }
      } else if (include_default_op_strategies || IsProbabilistic(r)) {
        // Reached by services without operations of their own. In the excluding form a
        // rate-limiting service is passed over and keeps its plain answer.
        InheritPerOperation(defaults, r);
      }
    }
    // Assignment lets a later entry with the same service name replace an earlier one, although
    // both have been parsed and may have logged warnings.
    out->service_strategies[s.Service] = std::make_shared<const pb::SamplingStrategyResponse>(std::move(r));
  }
  // Moved only after the loop, because each service reads the default's operations from it.
  out->default_strategy = std::make_shared<const pb::SamplingStrategyResponse>(std::move(defaults));
  return out;
}

}  // namespace kes::jaegerremotesampling::filesource
