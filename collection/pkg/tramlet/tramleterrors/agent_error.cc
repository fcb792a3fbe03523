/*
 * Builds errors that carry a description, a suggestion and a map of named details, and renders
 * them as text or as a log object. NewError starts a fresh map, while WithDetails looks for an
 * AgentError in the chain and extends the map it already has. Both renderings leave out a null or
 * empty map.
 */
#include "collection/pkg/tramlet/tramleterrors/agent_error.h"

#include <nlohmann/json.hpp>

namespace kes::tramleterrors {

namespace {

void AddPairs(ErrorDetails& d, const std::vector<std::string>& kv) {
  // Stops before an unpaired last text: three texts give one pair. A repeated key keeps the later
  // value.
  for (size_t i = 0; i + 1 < kv.size(); i += 2) d[kv[i]] = kv[i + 1];
}

class DetailsObject final : public log::ObjectMarshaler {
 public:
  explicit DetailsObject(std::shared_ptr<ErrorDetails> d) : d_(std::move(d)) {}
  Error MarshalLogObject(log::ObjectEncoder& enc) const override {
    for (const auto& [k, v] : *d_) enc.AddString(k, v);
    return Error();
  }

 private:
  std::shared_ptr<ErrorDetails> d_;
};

class ErrorObject final : public log::ObjectMarshaler {
 public:
  // Copies the texts but shares the map, so pairs added before the object is marshalled still
  // reach the log.
  explicit ErrorObject(const AgentError& e) : desc_(e.Description), sugg_(e.Suggestion), details_(e.Details) {}
  Error MarshalLogObject(log::ObjectEncoder& enc) const override {
    enc.AddString("description", desc_);
    if (!sugg_.empty()) enc.AddString("suggestion", sugg_);
    if (details_ != nullptr && !details_->empty()) {
      return enc.AddObject("details", DetailsObject(details_));
    }
    return Error();
  }

 private:
  std::string desc_;
  std::string sugg_;
  std::shared_ptr<ErrorDetails> details_;
};

}  // namespace

std::string AgentError::Message() const {
  if (Details == nullptr || Details->empty()) return Description;
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : *Details) j[k] = v;
  // The replace handler substitutes invalid UTF-8; the default one would throw while an error is
  // being reported.
  return Description + ": " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<const log::ObjectMarshaler> AgentError::LogObject() const {
  return std::make_shared<ErrorObject>(*this);
}

Error NewError(std::string description, std::string suggestion, std::vector<std::string> details) {
  auto d = std::make_shared<ErrorDetails>();
  AddPairs(*d, details);
  return MakeError<AgentError>(std::move(description), std::move(suggestion), std::move(d));
}

Error WithDetails(const Error& err, std::vector<std::string> details) {
  if (const AgentError* ae = errors::As<AgentError>(err)) {
    // There is no map to extend, so a new error gets its own and the one found keeps its null
    // Details.
    if (ae->Details == nullptr) return NewError(ae->Description, ae->Suggestion, std::move(details));
    AddPairs(*ae->Details, details);
    return MakeError<AgentError>(ae->Description, ae->Suggestion, ae->Details);
  }
  return NewError(err.Message(), "", std::move(details));
}

}  // namespace kes::tramleterrors
