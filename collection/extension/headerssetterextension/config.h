// The configuration of the headers setter: the headers to edit, in order, and an optional client
// authenticator to chain.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/component/component.h"
#include "core/config/configopaque/opaque.h"
#include "core/confmap/confmap.h"

namespace kes::headerssetterextension {

// "insert", "update", "upsert" or "delete".
using ActionValue = std::string;

inline constexpr const char* kInsert = "insert";
inline constexpr const char* kUpdate = "update";
inline constexpr const char* kUpsert = "upsert";
inline constexpr const char* kDelete = "delete";

// One header; every key but action tells absent from present (an empty text is present).
struct HeaderConfig {
  ActionValue Action;
  std::optional<std::string> Key;
  // A fixed value (often a key: printed "[REDACTED]" like every secret).
  std::optional<configopaque::String> Value;
  // A file whose trimmed content is the value, watched for changes.
  std::optional<std::string> ValueFile;
  // The key of the client metadata to copy.
  std::optional<std::string> FromContext;
  // The name of the authentication attribute to copy.
  std::optional<std::string> FromAttribute;
  // Used by from_context and from_attribute when nothing is found.
  std::optional<configopaque::String> DefaultValue;

  template <class V>
  void Visit(V& v) {
    v("action", Action, confmap::kOmitEmpty);
    v("key", Key, confmap::kOmitEmpty);
    v("value", Value, confmap::kOmitEmpty);
    v("value_file", ValueFile, confmap::kOmitEmpty);
    v("from_context", FromContext, confmap::kOmitEmpty);
    v("from_attribute", FromAttribute, confmap::kOmitEmpty);
    v("default_value", DefaultValue, confmap::kOmitEmpty);
  }
};

struct Config {
  std::vector<HeaderConfig> HeadersConfig;
  std::optional<component::ID> AdditionalAuth;

  template <class V>
  void Visit(V& v) {
    v("headers", HeadersConfig, confmap::kOmitEmpty);
    v("additional_auth", AdditionalAuth, confmap::kOmitEmpty);
  }

  // "missing headers configuration", "missing header name", "missing header source, must be
  // 'from_context', 'from_attribute', 'value', or 'value_file'", "invalid header source, must be
  // only one of 'from_context', 'from_attribute', 'value', or 'value_file'"; the first failure.
  Error Validate() const;
};

}  // namespace kes::headerssetterextension
