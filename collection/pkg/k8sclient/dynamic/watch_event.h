// One event of a watch stream: a JSON line {"type": ..., "object": {...}}.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/base/result.h"

namespace kes::k8sclient {

// API objects are shared and never changed once made (a changed object is a new one).
using Object = std::shared_ptr<const nlohmann::json>;

enum class WatchEventType { kAdded, kModified, kDeleted, kBookmark, kError };

struct WatchEvent {
  WatchEventType type = WatchEventType::kAdded;
  // The object; for kError the Status object.
  Object object;
  // Its metadata.resourceVersion (empty for kError).
  std::string resource_version;
};

// Decodes one line. Fails on invalid JSON, an unknown type, a missing or non-object "object", and
// (but for errors) an object without metadata.
Result<WatchEvent> DecodeWatchEvent(std::string_view line);

// metadata.labels of an object (string values only).
std::map<std::string, std::string, std::less<>> ObjectLabels(const nlohmann::json& obj);

// metadata.<field> of an object as text ("" when absent).
std::string MetaField(const nlohmann::json& obj, const char* field);

}  // namespace kes::k8sclient
