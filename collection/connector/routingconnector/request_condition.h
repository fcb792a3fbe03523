// Request conditions of the deprecated `request` context: request["<name>"] == "<value>" or
// request["<name>"] != "<value>", tested against the metadata of the incoming request.
#pragma once

#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"

namespace kes::routingconnector {

class RequestCondition {
 public:
  // True when a value under the name satisfies the comparison: first among the incoming gRPC
  // metadata of the call (name in lower case), then among the client metadata (any letter case).
  // A name with no values matches neither == nor !=.
  bool Matches(const Context& ctx) const;

  const std::string& attribute_name() const { return attribute_name_; }
  const std::string& value() const { return value_; }
  bool equal() const { return equal_; }

 private:
  friend Result<RequestCondition> ParseRequestCondition(std::string_view text);
  bool Test(std::string_view v) const { return (v == value_) == equal_; }

  std::string attribute_name_;
  std::string value_;
  bool equal_ = true;
};

// Errors: "condition is empty"; "condition does not contain a valid comparator"; "condition
// contains multiple comparators"; "condition must have format 'request[\"<name>\"] <comparator>
// <value>'" (left side); "condition must have format 'request[\"<name>\"] <comparator>
// \"<value>\"'" (right side).
Result<RequestCondition> ParseRequestCondition(std::string_view text);

}  // namespace kes::routingconnector
