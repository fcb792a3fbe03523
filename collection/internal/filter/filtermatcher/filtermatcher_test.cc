/*
 * Checks the attribute matchers, the value conversion and the combined properties matcher, mostly
 * from short YAML sections decoded the way a configuration would be. Each table row pairs a
 * section with items and expected answers, or with the exact error text. Build covers the
 * attribute list alone, while the properties tests call NewMatcher and so also cover the scope and
 * resource parts and the prefixes put before errors. Matching tests convert raw maps into
 * attribute maps before calling Match, so both sides of a comparison pass through the attribute
 * value types.
 */
#include "collection/internal/filter/filtermatcher/filtermatcher.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "collection/internal/filter/filtertest/filtertest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filter::filtermatcher {
namespace {

using filtertest::DecodeYAML;
using pcommon::RawMap;
using pcommon::RawSlice;
using pcommon::RawValue;

// Runs only the attribute part of a section, so its errors carry no "error creating attribute
// filters" prefix. Decoding and building failures come back through the same Result; comparing the
// message in BuildErrors tells them apart.
Result<AttributesMatcher> Build(const std::string& yaml) {
  auto p = DecodeYAML<filterconfig::MatchProperties>(yaml);
  if (!p.ok()) return p.error();
  return NewAttributesMatcher(p->Config, p->Attributes);
}

// An attribute map to match, and whether it matches.
struct MapCase {
  // Integers in the tables are written as int64_t so that they are stored as Int; 200.0 is a
  // Double and must not match a strict 200.
  RawMap attributes;
  bool want;
};

// One section with several maps, all tested against the same built matcher.
struct AttributesCase {
  std::string name;
  std::string yaml;
  std::vector<MapCase> maps;
};

// Covers the three ways an attribute is tested: presence, strict value and regexp. Quoting in the
// YAML decides the kind, so '200' configures a Str and 200 an Int, and the strict cases check that
// neither accepts the other. An unknown match type still builds when the key has no value.
TEST(AttributesMatcherTest, Match) {
  // NaN is used in both modes with opposite results: strict equality never holds for it, while a
  // regexp sees the text "NaN" and can match.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<AttributesCase> cases = {
      {"no matchers match everything", "{match_type: strict}", {{RawMap{}, true}, {RawMap{{"a", "b"}}, true}}},
      {"presence only",
       "{match_type: strict, attributes: [{key: region}]}",
       {{RawMap{{"region", "eu"}}, true}, {RawMap{{"region", int64_t{1}}}, true}, {RawMap{{"zone", "a"}}, false},
        {RawMap{}, false}}},
      {"presence only with an unknown match type", "{match_type: Strict, attributes: [{key: region}]}",
       {{RawMap{{"region", ""}}, true}}},
      {"strict Str",
       "{match_type: strict, attributes: [{key: k, value: '200'}]}",
       {{RawMap{{"k", "200"}}, true}, {RawMap{{"k", int64_t{200}}}, false}, {RawMap{{"k", "2000"}}, false}}},
      {"strict Int",
       "{match_type: strict, attributes: [{key: k, value: 200}]}",
       {{RawMap{{"k", int64_t{200}}}, true}, {RawMap{{"k", 200.0}}, false}, {RawMap{{"k", "200"}}, false}}},
      {"strict Double",
       "{match_type: strict, attributes: [{key: k, value: 0.5}]}",
       {{RawMap{{"k", 0.5}}, true}, {RawMap{{"k", 0.25}}, false}, {RawMap{{"k", "0.5"}}, false}}},
      {"strict NaN never matches", "{match_type: strict, attributes: [{key: k, value: .nan}]}",
       {{RawMap{{"k", nan}}, false}}},
      {"strict Bool",
       "{match_type: strict, attributes: [{key: k, value: false}]}",
       {{RawMap{{"k", false}}, true}, {RawMap{{"k", true}}, false}, {RawMap{{"k", "false"}}, false}}},
      {"strict map in any key order",
       "{match_type: strict, attributes: [{key: k, value: {a: 1, b: [x, true]}}]}",
       {{RawMap{{"k", RawMap{{"b", RawSlice{"x", true}}, {"a", int64_t{1}}}}}, true},
        {RawMap{{"k", RawMap{{"a", int64_t{1}}}}}, false},
        {RawMap{{"k", RawMap{{"a", int64_t{1}}, {"b", RawSlice{true, "x"}}}}}, false}}},
      {"strict list",
       "{match_type: strict, attributes: [{key: k, value: [1, 2]}]}",
       {{RawMap{{"k", RawSlice{int64_t{1}, int64_t{2}}}}, true}, {RawMap{{"k", RawSlice{int64_t{2}, int64_t{1}}}}, false}}},
      {"strict every matcher must pass",
       "{match_type: strict, attributes: [{key: a, value: x}, {key: b}]}",
       {{RawMap{{"a", "x"}, {"b", int64_t{0}}}, true}, {RawMap{{"a", "x"}}, false}, {RawMap{{"b", "x"}}, false}}},
      {"regexp over every scalar's text",
       "{match_type: regexp, attributes: [{key: k, value: '^2'}]}",
       {{RawMap{{"k", int64_t{200}}}, true}, {RawMap{{"k", "2xx"}}, true}, {RawMap{{"k", 2.5}}, true},
        {RawMap{{"k", int64_t{-2}}}, false}, {RawMap{{"k", RawSlice{"2"}}}, false}, {RawMap{{"k", RawMap{}}}, false},
        {RawMap{{"k", RawValue()}}, false}, {RawMap{{"k", RawValue(pcommon::RawBytes{'2'})}}, false}}},
      {"regexp Bool", "{match_type: regexp, attributes: [{key: k, value: '^t'}]}",
       {{RawMap{{"k", true}}, true}, {RawMap{{"k", false}}, false}}},
      {"regexp Double text has no exponent",
       "{match_type: regexp, attributes: [{key: k, value: '^(1000000|0\\.0000001|NaN|\\+Inf|-Inf)$'}]}",
       {{RawMap{{"k", 1e6}}, true}, {RawMap{{"k", 1e-7}}, true}, {RawMap{{"k", nan}}, true}, {RawMap{{"k", inf}}, true},
        {RawMap{{"k", -inf}}, true}, {RawMap{{"k", 1.5}}, false}}},
      {"regexp negative Int", "{match_type: regexp, attributes: [{key: k, value: '^-42$'}]}",
       {{RawMap{{"k", int64_t{-42}}}, true}}},
      {"regexp with cache",
       "{match_type: regexp, regexp: {cacheenabled: true, cachemaxnumentries: 1}, attributes: [{key: k, value: b}]}",
       {{RawMap{{"k", "abc"}}, true}, {RawMap{{"k", "xyz"}}, false}, {RawMap{{"k", "abc"}}, true}}},
  };
  for (const AttributesCase& c : cases) {
    auto m = Build(c.yaml);
    ASSERT_OK(m) << c.name;
    // The maps run in order against one matcher. That matters for the cache case, which asks for
    // "abc", "xyz" and "abc" again with a limit of one entry: the third answer must equal the
    // first whatever the cache holds by then.
    for (const MapCase& mc : c.maps) {
      pcommon::OwnedMap attrs = pcommon::NewMap();
      // Conversion can fail, and a partly filled map would make the following expectation
      // meaningless, so the test stops here.
      ASSERT_OK(attrs.FromRaw(mc.attributes));
      // The map's size is printed to help tell the maps of a case apart when one fails.
      EXPECT_EQ(m->Match(attrs), mc.want) << c.name << ": " << attrs.Len();
    }
  }
}

// Checks that bad sections are refused while building, before any item is matched. A missing key
// fails like an empty one, and a regexp value must be a Str even though the pattern may later be
// applied to an Int, Double or Bool attribute.
TEST(AttributesMatcherTest, BuildErrors) {
  // Messages are compared whole, including the quoting of keys: the key a"b appears with its quote
  // escaped. In the last row the bare key k is accepted without a match type, and the error comes
  // from j, the first attribute with a value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{match_type: strict, attributes: [{key: a}, {key: ''}]}", "can't have empty key in the list of attributes"},
      {"{match_type: strict, attributes: [{value: x}]}", "can't have empty key in the list of attributes"},
      {"{match_type: regexp, attributes: [{key: code, value: 200}]}",
       "match_type=regexp for \"code\" only supports Str, but found Int"},
      {"{match_type: regexp, attributes: [{key: ratio, value: 0.5}]}",
       "match_type=regexp for \"ratio\" only supports Str, but found Double"},
      {"{match_type: regexp, attributes: [{key: \"a\\\"b\", value: true}]}",
       "match_type=regexp for \"a\\\"b\" only supports Str, but found Bool"},
      {"{match_type: regexp, attributes: [{key: m, value: {a: 1}}]}",
       "match_type=regexp for \"m\" only supports Str, but found Map"},
      {"{match_type: regexp, attributes: [{key: l, value: [a]}]}",
       "match_type=regexp for \"l\" only supports Str, but found Slice"},
      {"{match_type: regexp, attributes: [{key: k, value: '(a'}]}", "error parsing regexp: missing ): (a"},
      {"{match_type: regexp, regexp: {cacheenabled: true, cachemaxnumentries: -1}, attributes: [{key: k, value: a}]}",
       "must provide a positive size"},
      {"{match_type: Strict, attributes: [{key: k, value: a}]}",
       "unrecognized match_type: 'Strict', valid types are: [regexp strict]"},
      {"{attributes: [{key: k}, {key: j, value: a}]}", "unrecognized match_type: '', valid types are: [regexp strict]"},
  };
  for (const auto& [yaml, want] : cases) {
    auto m = Build(yaml);
    // The assertion has to stop the test, since reading error() below is only meaningful for a
    // failed result.
    ASSERT_FALSE(m.ok()) << yaml;
    EXPECT_EQ(m.error().Message(), want) << yaml;
  }
}

// Compares raw values directly, without building a matcher, so a change of kind shows up here as
// well as a change of content.
TEST(ToRawValueTest, ConfigurationKinds) {
  EXPECT_EQ(ToRawValue(confmap::Value("a")), RawValue("a"));
  EXPECT_EQ(ToRawValue(confmap::Value(3)), RawValue(int64_t{3}));
  EXPECT_EQ(ToRawValue(confmap::Value(1.5)), RawValue(1.5));
  EXPECT_EQ(ToRawValue(confmap::Value(true)), RawValue(true));
  // The duration is expected as text, not as a number of seconds or nanoseconds.
  EXPECT_EQ(ToRawValue(confmap::Value(std::chrono::seconds(5))), RawValue("5s"));
  // Elements are converted recursively and keep their order and their own kinds: the first stays
  // an integer and the second a string.
  EXPECT_EQ(ToRawValue(confmap::Value(confmap::List{1, "x"})), RawValue(RawSlice{int64_t{1}, "x"}));
  // A null inside a map stays as an entry with an empty value; the key is not dropped.
  EXPECT_EQ(ToRawValue(confmap::Value(confmap::Map{{"k", confmap::Value(nullptr)}})), RawValue(RawMap{{"k", RawValue()}}));
  // The typed 7 is expected, not the text "7" stored beside it.
  EXPECT_EQ(ToRawValue(confmap::Value(confmap::ExpandedValue{confmap::Value(7), "7"})), RawValue(int64_t{7}));
}

// A resource and scope to match properties against.
struct PropertiesItem {
  // These are the item's own attributes, kept apart from the resource's because the two are tested
  // by separate matcher lists.
  RawMap attributes;
  RawMap resource;
  std::string scope_name;
  // An empty version stands for a scope without one. It passes when the entry gives only a name
  // and fails against the strict version '1.0'.
  std::string scope_version;
  bool want;
};

struct PropertiesCase {
  std::string name;
  std::string yaml;
  std::vector<PropertiesItem> items;
};

// Checks how the parts combine: scope, resource and attributes must all pass, and a part left out
// of the section accepts everything. In the last case code 1 with a host passes, code 2 with a
// host fails on the attribute, and code 1 without a host fails on the resource.
TEST(PropertiesMatcherTest, Match) {
  // Two strict library entries, a and b, reject both scopes, which pins down that entries are not
  // alternatives. In the pattern case '^1\\.' accepts version 1.2 and rejects 2.1.
  const std::vector<PropertiesCase> cases = {
      {"nothing configured", "{match_type: strict}", {{{}, {}, "", "", true}}},
      {"library name, any version",
       "{match_type: strict, libraries: [{name: lib}]}",
       {{{}, {}, "lib", "1.0", true}, {{}, {}, "lib", "", true}, {{}, {}, "lib2", "1.0", false}}},
      {"library name and strict version",
       "{match_type: strict, libraries: [{name: lib, version: '1.0'}]}",
       {{{}, {}, "lib", "1.0", true}, {{}, {}, "lib", "1.0.1", false}, {{}, {}, "lib", "", false}}},
      {"library version as a pattern",
       "{match_type: regexp, libraries: [{name: '^lib', version: '^1\\.'}]}",
       {{{}, {}, "library", "1.2", true}, {{}, {}, "library", "2.1", false}}},
      {"every library entry must match",
       "{match_type: strict, libraries: [{name: a}, {name: b}]}",
       {{{}, {}, "a", "", false}, {{}, {}, "b", "", false}}},
      {"resources",
       "{match_type: strict, resources: [{key: host, value: h1}]}",
       {{{}, {{"host", "h1"}}, "", "", true}, {{}, {{"host", "h2"}}, "", "", false}, {{}, {}, "", "", false}}},
      {"resources and attributes",
       "{match_type: strict, resources: [{key: host}], attributes: [{key: code, value: 1}]}",
       {{{{"code", int64_t{1}}}, {{"host", "x"}}, "", "", true},
        {{{"code", int64_t{2}}}, {{"host", "x"}}, "", "", false},
        {{{"code", int64_t{1}}}, {}, "", "", false}}},
  };
  for (const PropertiesCase& c : cases) {
    auto p = DecodeYAML<filterconfig::MatchProperties>(c.yaml);
    ASSERT_OK(p) << c.name;
    // Built once per case, then reused for all its items, as a component would do.
    auto m = NewMatcher(*p);
    ASSERT_OK(m) << c.name;
    for (const PropertiesItem& item : c.items) {
      pcommon::OwnedMap attrs = pcommon::NewMap();
      ASSERT_OK(attrs.FromRaw(item.attributes));
      pcommon::OwnedResource resource = pcommon::NewResource();
      // The resource's attributes are filled in place through the accessor, so the resource passed
      // to Match below carries them.
      ASSERT_OK(resource.Attributes().FromRaw(item.resource));
      pcommon::OwnedInstrumentationScope scope = pcommon::NewInstrumentationScope();
      scope.SetName(item.scope_name);
      scope.SetVersion(item.scope_version);
      EXPECT_EQ(m->Match(attrs, resource, scope), item.want) << c.name << ": " << item.scope_name << " "
                                                             << item.scope_version;
    }
  }
}

// Each section has one faulty part, and the expected message is that part's prefix followed by the
// underlying cause, so a prefix attached to the wrong part fails the test.
TEST(PropertiesMatcherTest, BuildErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{match_type: regexp, libraries: [{name: '(a'}]}",
       "error creating library name filters: error parsing regexp: missing ): (a"},
      {"{match_type: regexp, libraries: [{name: a, version: '[b'}]}",
       "error creating library version filters: error parsing regexp: missing ]: [b"},
      {"{match_type: other, libraries: [{name: a}]}",
       "error creating library name filters: unrecognized match_type: 'other', valid types are: [regexp strict]"},
      {"{match_type: strict, attributes: [{key: ''}]}",
       "error creating attribute filters: can't have empty key in the list of attributes"},
      {"{match_type: regexp, resources: [{key: r, value: 1}]}",
       "error creating resource filters: match_type=regexp for \"r\" only supports Str, but found Int"},
  };
  for (const auto& [yaml, want] : cases) {
    auto p = DecodeYAML<filterconfig::MatchProperties>(yaml);
    // Decoding must succeed even for these sections: patterns, match types and keys are checked by
    // NewMatcher, not by the decoder.
    ASSERT_OK(p) << yaml;
    auto m = NewMatcher(*p);
    ASSERT_FALSE(m.ok()) << yaml;
    EXPECT_EQ(m.error().Message(), want) << yaml;
  }
}

}  // namespace
}  // namespace kes::filter::filtermatcher
