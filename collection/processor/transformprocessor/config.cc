/*
 * Decodes the transform section and checks its statements. Unmarshal brings each statement list
 * into the grouped form, merges the result back into the configuration and only then decodes it
 * into the struct. Validate parses the decoded groups with the function tables stored in the
 * Config, so those have to be filled in beforehand.
 */
#include "collection/processor/transformprocessor/config.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "collection/processor/transformprocessor/internal/common/processor.h"
#include "collection/processor/transformprocessor/internal/metadata/metadata.h"
#include "core/log/logger.h"

namespace kes::transformprocessor {

namespace {

constexpr std::array<std::string_view, 4> kStatementKeys = {"trace_statements", "metric_statements",
                                                             "log_statements", "profile_statements"};

// Returns a reference to v or to a value inside it, so v must outlive the result.
const confmap::Value& Unexpanded(const confmap::Value& v) { return v.IsExpanded() ? v.AsExpanded().value : v; }

// The list of `key` in its advanced form: plain texts become one group holding them in order.
Result<confmap::List> Normalise(std::string_view key, const confmap::Value& value) {
  const confmap::Value& v = Unexpanded(value);
  if (!v.IsList()) {
    return NewError("'" + std::string(key) + "' expected an array, got " + std::string(confmap::TypeName(v)));
  }
  confmap::List statements;
  confmap::List groups;
  for (const confmap::Value& item : v.AsList()) {
    // Unwrapped only to test its kind; the list that is built stores the original item, with its
    // expansion wrapper if it has one.
    const confmap::Value& plain = Unexpanded(item);
    if (plain.IsNull()) {
      return NewError("invalid " + std::string(key) + " item: empty statement list items are not supported");
    }
    const bool basic = plain.IsString();
    // Each kind checks that the other list is still empty, so at most one of the two ever fills.
    // For a text followed by a map, the map is refused because `statements` already holds one
    // entry.
    if (basic ? !groups.empty() : !statements.empty()) {
      return NewError(
          "configuring multiple configuration styles is not supported, please use only Basic configuration or only "
          "Advanced configuration");
    }
    (basic ? statements : groups).push_back(item);
  }
  // Reached with groups only, or with an empty input, which yields an empty list. Two texts "a"
  // and "b" instead become a single group whose statements are [a, b].
  if (statements.empty()) return groups;
  confmap::Map group;
  group.emplace("statements", confmap::Value(std::move(statements)));
  return confmap::List{confmap::Value(std::move(group))};
}

// The caller must have checked that pc holds a value, as it is dereferenced here. Parsed records
// are discarded; only the errors are kept, and a bad group does not stop the next one.
template <class R>
void ParseAll(const Result<ktl::ParserCollection<R>>& pc, const std::vector<common::ContextStatements>& groups,
              std::vector<Error>& errs) {
  for (const common::ContextStatements& group : groups) {
    auto record = common::ParseContextStatements(*pc, group);
    if (!record.ok()) errs.push_back(record.error());
  }
}

}  // namespace

Error Config::Unmarshal(confmap::Conf& conf) {
  if (conf.IsNil()) return Error();
  confmap::Map normalised;
  for (std::string_view key : kStatementKeys) {
    if (!conf.IsSet(key)) continue;
    const confmap::Value value = conf.Get(key);
    auto list = Normalise(key, value);
    if (!list.ok()) return list.error();
    // An empty list adds nothing to the merge, so that key stays as it was written.
    if (!list->empty()) normalised.emplace(std::string(key), confmap::Value(std::move(*list)));
  }
  if (!normalised.empty()) {
    // Has to happen before the decoding below, which reads the groups from conf.
    if (Error err = conf.Merge(confmap::Conf::NewFromStringMap(std::move(normalised)))) return err;
  }
  return conf.Unmarshal(*this);
}

Error Config::Validate() const {
  component::TelemetrySettings settings;
  settings.Logger = log::NewNop();
  std::vector<Error> errs;
  if (!TraceStatements.empty()) {
    auto pc = common::NewTraceParserCollection(
        settings, {common::WithSpanParser(span_functions), common::WithSpanEventParser(span_event_functions)});
    // A collection that cannot be built ends validation at once, unlike a statement that fails to
    // parse, which is gathered in errs.
    if (!pc.ok()) return pc.error();
    ParseAll(pc, TraceStatements, errs);
  }
  if (!MetricStatements.empty()) {
    auto pc = common::NewMetricParserCollection(
        settings, {common::WithMetricParser(metric_functions), common::WithDataPointParser(data_point_functions),
                   common::WithExemplarParser(exemplar_functions)});
    if (!pc.ok()) return pc.error();
    ParseAll(pc, MetricStatements, errs);
  }
  if (!LogStatements.empty()) {
    auto pc = common::NewLogParserCollection(settings, {common::WithLogParser(log_functions)});
    if (!pc.ok()) return pc.error();
    ParseAll(pc, LogStatements, errs);
  }
  if (!ProfileStatements.empty()) {
    auto pc = common::NewProfileParserCollection(settings, {common::WithProfileParser(profile_functions)});
    if (!pc.ok()) return pc.error();
    ParseAll(pc, ProfileStatements, errs);
  }
  // Tested whether or not there are log statements.
  if (FlattenData && !metadata::FlattenLogsFeatureGate().IsEnabled()) {
    errs.push_back(NewError("'flatten_data' requires the 'transform.flatten.logs' feature gate to be enabled"));
  }
  return Join(errs, "; ");
}

}  // namespace kes::transformprocessor
