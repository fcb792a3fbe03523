// Matchers for attribute lists and for the properties that spans and log records share
// (instrumentation scopes, resource attributes, item attributes), built from a legacy match
// section. Built once when the owning component is created, then read from every pipeline thread;
// only the regexp caches inside their filter sets change, and those lock themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collection/internal/filter/filterconfig/filterconfig.h"
#include "collection/internal/filter/filterset/filterset.h"
#include "collection/pkg/pdatautil/hash.h"
#include "core/base/result.h"
#include "core/pdata/pcommon/common.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/value.h"

namespace kes::filter::filtermatcher {

// A configured strict value and its hash, computed once.
struct ValueIdentifier {
  std::shared_ptr<const pcommon::OwnedValue> value;
  pdatautil::Hash value_hash{};
};

// One attribute to test. Neither AttributeValue nor StringFilter set: only the key's presence is
// tested.
struct AttributeMatcher {
  std::string Key;
  // Set for match type "strict" when a value was configured.
  std::optional<ValueIdentifier> AttributeValue;
  // Set for match type "regexp" when a value was configured: built from the one pattern.
  filterset::FilterSetPtr StringFilter;
};

// Matches an attribute map that passes every matcher, in configured order.
class AttributesMatcher {
 public:
  AttributesMatcher() = default;
  explicit AttributesMatcher(std::vector<AttributeMatcher> matchers) : matchers_(std::move(matchers)) {}

  // True without matchers; otherwise false for an empty map, else whether every matcher passes.
  bool Match(pcommon::Map attributes) const;

  const std::vector<AttributeMatcher>& matchers() const { return matchers_; }

 private:
  std::vector<AttributeMatcher> matchers_;
};

// Builds the attribute matchers of a section: config holds the match type and the regexp cache
// settings. Fails with "can't have empty key in the list of attributes", the value conversion's
// error, "match_type=regexp for \"<key>\" only supports Str, but found <type>", a filter set's
// error, or the unrecognised match type (only for attributes that have a value).
[[nodiscard]] Result<AttributesMatcher> NewAttributesMatcher(const filterset::Config& config,
                                                             const std::vector<filterconfig::Attribute>& attributes);

// One instrumentation scope entry: its name, and its version when one was configured.
struct InstrumentationLibraryMatcher {
  filterset::FilterSetPtr Name;
  filterset::FilterSetPtr Version;
};

// The properties spans and log records share: scopes, item attributes, resource attributes.
class PropertiesMatcher {
 public:
  // Every library entry matches the scope, the resource matchers match the resource's attributes,
  // and the item attribute matchers match attributes.
  bool Match(pcommon::Map attributes, pcommon::Resource resource, pcommon::InstrumentationScope scope) const;

 private:
  friend Result<PropertiesMatcher> NewMatcher(const filterconfig::MatchProperties& properties);
  std::vector<InstrumentationLibraryMatcher> libraries_;
  AttributesMatcher attributes_;
  AttributesMatcher resources_;
};

// Fails with "error creating library name filters: <cause>", "error creating library version
// filters: <cause>", "error creating attribute filters: <cause>" or "error creating resource
// filters: <cause>".
[[nodiscard]] Result<PropertiesMatcher> NewMatcher(const filterconfig::MatchProperties& properties);

// A filter set of the section's kind from a non-empty list, its failure behind the prefix
// ("<prefix>: <cause>"); nullptr for an empty list.
[[nodiscard]] Result<filterset::FilterSetPtr> NewOptionalFilterSet(const std::vector<std::string>& texts,
                                                                   const filterset::Config& config,
                                                                   std::string_view prefix);

// The configuration value as a plain attribute value: text, integer, float, bool, list and map as
// they are, a duration as its text, an expanded value as its typed value.
pcommon::RawValue ToRawValue(const confmap::Value& value);

// The text a regexp compares for an attribute value: Str as it is, Int in decimal, Double in its
// shortest plain decimal form ("NaN", "+Inf", "-Inf"), Bool "true"/"false"; nothing for other kinds.
std::optional<std::string> AttributeText(pcommon::Value value);

}  // namespace kes::filter::filtermatcher
