/*
 * Checks the routing table before a connector is built from it. Validate walks the rows in order
 * and returns the first error of ValidateRow; action words are already refused while decoding, by
 * UnmarshalText. Statements and ordinary conditions are not parsed here, only request conditions
 * are.
 */
#include "collection/connector/routingconnector/config.h"

#include "collection/connector/routingconnector/request_condition.h"

namespace kes::routingconnector {

// The match is exact, so "Copy" is refused. On an error the earlier value stays.
Error Action::UnmarshalText(std::string_view text) {
  if (text == "move" || text == "copy") {
    value_ = std::string(text);
    return Error();
  }
  return NewError("invalid Action string: " + std::string(text));
}

namespace {

Error ValidateRow(const RoutingTableItem& item) {
  if (item.Statement.empty() && item.Condition.empty()) {
    return NewError("invalid route: no condition or statement provided");
  }
  if (!item.Statement.empty() && !item.Condition.empty()) {
    return NewError("invalid route: both condition and statement provided");
  }
  if (item.Pipelines.empty()) return NewError("invalid route: no pipelines defined");
  const std::string& action = item.Action.String();
  if (!action.empty() && action != "copy" && action != "move") {
    return NewError("invalid routing action: if provided should be one of move/copy");
  }
  const std::string& c = item.Context;
  // Context names are case-sensitive too, and an empty one is accepted.
  if (c.empty() || c == "resource" || c == "span" || c == "metric" || c == "datapoint" || c == "log" || c == "kescol") {
    return Error();
  }
  if (c == "request") {
    // Exactly one of the two texts is set by now, so this turns away the rows that carry a
    // statement.
    if (!item.Statement.empty() || item.Condition.empty()) {
      return NewError("\"request\" context requires a 'condition'");
    }
    // Parsed only for its error; the result is thrown away.
    auto parsed = ParseRequestCondition(item.Condition);
    return parsed.ok() ? Error() : parsed.error();
  }
  return NewError("invalid context: " + c);
}

}  // namespace

Error Config::Validate() const {
  if (Table.empty()) return NewError("invalid routing table: the routing table is empty");
  for (const auto& item : Table) {
    if (Error err = ValidateRow(item)) return err;
  }
  return Error();
}

}  // namespace kes::routingconnector
