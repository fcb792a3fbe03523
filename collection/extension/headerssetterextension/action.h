// What a header does to outgoing HTTP headers and gRPC metadata. HTTP header names are used in
// their canonical form (and replace every other spelling of the same name); gRPC metadata keys
// exactly as configured.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/extension/extensionauth/extensionauth.h"

namespace kes::headerssetterextension::action {

using Metadata = std::map<std::string, std::string>;

class Action {
 public:
  virtual ~Action() = default;
  virtual void ApplyOnHeaders(extensionauth::Headers& headers, const std::string& value) const = 0;
  virtual void ApplyOnMetadata(Metadata& metadata, const std::string& value) const = 0;
};

// Sets the header when it is absent or its first value is empty; the key when it is absent.
std::unique_ptr<Action> Insert(std::string key);
// Sets the header when its first value is not empty; the key when it is present.
std::unique_ptr<Action> Update(std::string key);
// Always sets.
std::unique_ptr<Action> Upsert(std::string key);
// Removes the header with all its values, or the key.
std::unique_ptr<Action> Delete(std::string key);

}  // namespace kes::headerssetterextension::action
