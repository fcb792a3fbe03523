// The attribute action engine: an ordered list of configured actions (insert, update, upsert,
// delete, hash, extract, convert) compiled once into an immutable AttrProc, then applied to one
// attribute Map at a time. The attributes processor runs it on span, log record and data point
// attributes, the resource processor on resource attributes.
//
// An AttrProc is read-only after NewAttrProc: any number of threads may call Process at once, each
// on a map of its own. Expressions are compiled and literal values converted at construction;
// Process only looks keys up, copies values and matches the compiled expressions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/confmap/value.h"
#include "core/log/logger.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/value.h"

namespace kes::attraction {

// The action of one entry, compared in lower case.
using Action = std::string;

inline constexpr std::string_view kInsert = "insert";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kUpsert = "upsert";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kHash = "hash";
inline constexpr std::string_view kExtract = "extract";
inline constexpr std::string_view kConvert = "convert";

// One configured action. A null value or default value counts as not given.
struct ActionKeyValue {
  // The attribute the action works on.
  std::string Key;
  // insert, update, upsert: the literal to write (any configuration value).
  confmap::Value Value;
  // insert, update, upsert: written when the configured source yields nothing.
  confmap::Value DefaultValue;
  // delete, hash: further attributes whose keys the expression matches; extract: the expression
  // with named groups applied to the value of Key.
  std::string RegexPattern;
  // insert, update, upsert: another attribute of the same map.
  std::string FromAttribute;
  // insert, update, upsert: "client.address", "metadata.<name>", "auth.<name>" or a metadata name.
  std::string FromContext;
  // convert: "int", "double" or "string".
  std::string ConvertedType;
  attraction::Action Action;

  template <class V>
  void Visit(V& v) {
    v("key", Key);
    v("value", Value);
    v("default_value", DefaultValue);
    v("pattern", RegexPattern);
    v("from_attribute", FromAttribute);
    v("from_context", FromContext);
    v("converted_type", ConvertedType);
    v("action", Action);
  }
};

// The actions in the order they are applied.
struct Settings {
  std::vector<ActionKeyValue> Actions;

  template <class V>
  void Visit(V& v) {
    v("actions", Actions);
  }
};

class AttrProc {
 public:
  // Applies every action in order to attrs, which the caller owns for the call. ctx carries the
  // request's client information (from_context); logger receives the debug entries of convert.
  // Never fails: a missing source, an absent key, a pattern that does not match or a value of the
  // wrong kind leaves the map as it is.
  void Process(const Context& ctx, const log::Logger& logger, pcommon::Map attrs) const;

  // The number of compiled actions.
  size_t Len() const;

  // One compiled action; its record is private to attraction.cc.
  struct AttributeAction;

 private:
  friend Result<AttrProc> NewAttrProc(Settings& settings);

  std::shared_ptr<const std::vector<AttributeAction>> actions_;
};

// Compiles the actions, in order; the first configuration fault is the error ("error creating
// AttrProc due to missing required field \"key\" at the 0-th action", "error with key \"k\"
// (1-th action): error creating AttrProc ..."). Writes each action's lower-cased text back into
// settings.
[[nodiscard]] Result<AttrProc> NewAttrProc(Settings& settings);

}  // namespace kes::attraction
