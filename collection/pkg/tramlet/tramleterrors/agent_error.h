// AgentError: the log pipeline library's own failures, with what went wrong, what the user can do
// and named details.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/log/field.h"

namespace kes::tramleterrors {

// Details are shared: WithDetails on an error adds to the map every holder of that error sees.
using ErrorDetails = std::map<std::string, std::string>;

class AgentError final : public ErrorNode {
 public:
  AgentError(std::string description, std::string suggestion, std::shared_ptr<ErrorDetails> details)
      : Description(std::move(description)), Suggestion(std::move(suggestion)), Details(std::move(details)) {}
  // The description, then ": " and the details as a JSON object when there are any.
  std::string Message() const override;
  // Writes the error as a structured log object: "description", "suggestion" when set, "details".
  std::shared_ptr<const log::ObjectMarshaler> LogObject() const;

  std::string Description;
  std::string Suggestion;
  std::shared_ptr<ErrorDetails> Details;
};

// An AgentError whose details are the texts taken in pairs, key first (an odd last text ignored).
Error NewError(std::string description, std::string suggestion, std::vector<std::string> details = {});

// Adds the pairs to the AgentError in err's chain (a copy of it is returned, sharing the details);
// a plain error becomes an AgentError with its text as description.
Error WithDetails(const Error& err, std::vector<std::string> details);

}  // namespace kes::tramleterrors
