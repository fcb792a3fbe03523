/*
 * Turns a legacy match section into matchers once, then tests items against them. NewMatcher
 * builds the scope filter sets itself and hands the attribute and resource lists to
 * NewAttributesMatcher, which converts configured values with ToRawValue and keeps either a filter
 * set or a value with its hash. Configuration errors surface while building, so the Match methods
 * return a plain bool. All configured conditions must hold, and matching stops at the first that
 * does not. Regexp matching works on the text from AttributeText and strict matching on typed
 * values, so the Int 200 satisfies the pattern '^2' but not the strict string '200'.
 */
#include "collection/internal/filter/filtermatcher/filtermatcher.h"

#include "core/base/text.h"

namespace kes::filter::filtermatcher {

namespace {

// Equality with a configured strict value: same kind, then the scalar, or the content hash of a
// map, list, bytes or empty value.
bool SameValue(pcommon::Value attribute, const ValueIdentifier& want) {
  pcommon::Value configured = want.value->view();
  // There is no conversion between kinds: a configured Int 200 matches neither the Double 200.0
  // nor the Str "200". Past this check both sides can be read with the same accessor.
  if (attribute.Type() != configured.Type()) return false;
  switch (attribute.Type()) {
    case pcommon::ValueType::Str:
      return attribute.Str() == configured.Str();
    case pcommon::ValueType::Int:
      return attribute.Int() == configured.Int();
    case pcommon::ValueType::Double:
      // Floating-point equality, so a configured NaN matches nothing, not even a NaN attribute.
      return attribute.Double() == configured.Double();
    case pcommon::ValueType::Bool:
      return attribute.Bool() == configured.Bool();
    default:
      // Only the attribute is hashed per item, as the configured side was hashed at build time.
      // Key order in a map does not affect the result, but element order in a list does: [1, 2]
      // does not match [2, 1].
      return pdatautil::ValueHash(attribute) == want.value_hash;
  }
}

}  // namespace

pcommon::RawValue ToRawValue(const confmap::Value& value) {
  switch (value.kind()) {
    case confmap::Value::Kind::kNull:
      return pcommon::RawValue();
    case confmap::Value::Kind::kBool:
      return pcommon::RawValue(value.AsBool());
    case confmap::Value::Kind::kInt:
      return pcommon::RawValue(value.AsInt());
    case confmap::Value::Kind::kFloat:
      return pcommon::RawValue(value.AsFloat());
    case confmap::Value::Kind::kString:
      return pcommon::RawValue(value.AsString());
    case confmap::Value::Kind::kDuration:
      // The result is a Str, five seconds becoming "5s", so a strict matcher compares it with
      // string attributes and a regexp matcher takes it as its pattern.
      return pcommon::RawValue(text::FormatDuration(value.AsDuration()));
    case confmap::Value::Kind::kList: {
      pcommon::RawSlice out;
      out.reserve(value.AsList().size());
      for (const confmap::Value& v : value.AsList()) out.push_back(ToRawValue(v));
      return pcommon::RawValue(std::move(out));
    }
    case confmap::Value::Kind::kMap: {
      pcommon::RawMap out;
      for (const auto& [k, v] : value.AsMap()) out.emplace(k, ToRawValue(v));
      return pcommon::RawValue(std::move(out));
    }
    case confmap::Value::Kind::kExpanded:
      // The original text is dropped: an expanded 7 written as "7" becomes the Int 7 and will not
      // strictly match the Str "7".
      return ToRawValue(value.AsExpanded().value);
  }
  return pcommon::RawValue();
}

std::optional<std::string> AttributeText(pcommon::Value value) {
  switch (value.Type()) {
    case pcommon::ValueType::Str:
      return std::string(value.Str());
    case pcommon::ValueType::Int:
      return std::to_string(value.Int());
    case pcommon::ValueType::Double:
      // No exponent appears, so a pattern sees 1e6 as "1000000" and 1e-7 as "0.0000001".
      return text::FormatFloatF(value.Double());
    case pcommon::ValueType::Bool:
      return std::string(value.Bool() ? "true" : "false");
    default:
      // Match treats this as a failed test, so even a pattern that accepts any text rejects a
      // list, map, bytes or empty value.
      return std::nullopt;
  }
}

Result<AttributesMatcher> NewAttributesMatcher(const filterset::Config& config,
                                               const std::vector<filterconfig::Attribute>& attributes) {
  std::vector<AttributeMatcher> matchers;
  matchers.reserve(attributes.size());
  for (const filterconfig::Attribute& attribute : attributes) {
    if (attribute.Key.empty()) return NewError("can't have empty key in the list of attributes");
    AttributeMatcher m{.Key = attribute.Key};
    // A null value asks for presence only. The match type is not examined on this path, so a list
    // of bare keys builds even with an unknown type.
    if (attribute.Value.IsNull()) {
      matchers.push_back(std::move(m));
      continue;
    }
    // A strict matcher keeps this value and its copies share it; for regexp it is needed only to
    // check the kind and read the pattern.
    auto value = std::make_shared<pcommon::OwnedValue>(pcommon::NewValueEmpty());
    if (Error err = value->view().FromRaw(ToRawValue(attribute.Value))) return err;
    pcommon::Value v = value->view();
    if (config.MatchType == filterset::kRegexp) {
      if (v.Type() != pcommon::ValueType::Str) {
        return Errorf("{}={} for {} only supports Str, but found {}", filterset::kMatchTypeFieldName,
                      filterset::kRegexp, text::Quote(attribute.Key), pcommon::String(v.Type()));
      }
      Result<filterset::FilterSetPtr> fs = filterset::CreateFilterSet({std::string(v.Str())}, config);
      if (!fs.ok()) return fs.error();
      m.StringFilter = std::move(*fs);
    } else if (config.MatchType == filterset::kStrict) {
      pdatautil::Hash hash = pdatautil::ValueHash(v);
      m.AttributeValue = ValueIdentifier{.value = std::move(value), .value_hash = hash};
    } else {
      return filterset::NewUnrecognizedMatchTypeError(config.MatchType);
    }
    matchers.push_back(std::move(m));
  }
  return AttributesMatcher(std::move(matchers));
}

bool AttributesMatcher::Match(pcommon::Map attributes) const {
  // Must come before the empty-map check: a section without matchers also accepts items that have
  // no attributes.
  if (matchers_.empty()) return true;
  if (attributes.Len() == 0) return false;
  for (const AttributeMatcher& m : matchers_) {
    auto [value, found] = attributes.Get(m.Key);
    if (!found) return false;
    // The builder sets at most one of the two tests. With neither set, finding the key was enough.
    if (m.StringFilter) {
      std::optional<std::string> text = AttributeText(value);
      if (!text || !m.StringFilter->Matches(*text)) return false;
    } else if (m.AttributeValue) {
      if (!SameValue(value, *m.AttributeValue)) return false;
    }
  }
  return true;
}

Result<filterset::FilterSetPtr> NewOptionalFilterSet(const std::vector<std::string>& texts,
                                                     const filterset::Config& config, std::string_view prefix) {
  // Success with a null pointer, so a caller has to check the pointer as well as the result before
  // matching.
  if (texts.empty()) return filterset::FilterSetPtr();
  Result<filterset::FilterSetPtr> fs = filterset::CreateFilterSet(texts, config);
  if (!fs.ok()) return Wrap(fs.error(), prefix);
  return fs;
}

Result<PropertiesMatcher> NewMatcher(const filterconfig::MatchProperties& properties) {
  PropertiesMatcher pm;
  pm.libraries_.reserve(properties.Libraries.size());
  for (const filterconfig::InstrumentationLibrary& library : properties.Libraries) {
    InstrumentationLibraryMatcher lm;
    Result<filterset::FilterSetPtr> name = filterset::CreateFilterSet({library.Name}, properties.Config);
    if (!name.ok()) return Wrap(name.error(), "error creating library name filters");
    lm.Name = std::move(*name);
    // Without a version the filter stays null and Match accepts any scope version.
    if (library.Version) {
      Result<filterset::FilterSetPtr> version = filterset::CreateFilterSet({*library.Version}, properties.Config);
      if (!version.ok()) return Wrap(version.error(), "error creating library version filters");
      lm.Version = std::move(*version);
    }
    pm.libraries_.push_back(std::move(lm));
  }
  if (!properties.Attributes.empty()) {
    Result<AttributesMatcher> am = NewAttributesMatcher(properties.Config, properties.Attributes);
    if (!am.ok()) return Wrap(am.error(), "error creating attribute filters");
    pm.attributes_ = std::move(*am);
  }
  if (!properties.Resources.empty()) {
    Result<AttributesMatcher> rm = NewAttributesMatcher(properties.Config, properties.Resources);
    if (!rm.ok()) return Wrap(rm.error(), "error creating resource filters");
    pm.resources_ = std::move(*rm);
  }
  return pm;
}

bool PropertiesMatcher::Match(pcommon::Map attributes, pcommon::Resource resource,
                              pcommon::InstrumentationScope scope) const {
  // Entries are joined with "and". An item has a single scope, so strict entries for both a and b
  // reject every item.
  for (const InstrumentationLibraryMatcher& lm : libraries_) {
    if (!lm.Name->Matches(scope.Name())) return false;
    if (lm.Version && !lm.Version->Matches(scope.Version())) return false;
  }
  // An empty matcher would accept anyway; testing for it first avoids fetching the resource's
  // attributes.
  if (!resources_.matchers().empty() && !resources_.Match(resource.Attributes())) return false;
  return attributes_.Match(attributes);
}

}  // namespace kes::filter::filtermatcher
