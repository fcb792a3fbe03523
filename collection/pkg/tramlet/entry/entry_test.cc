/*
 * Tests the entry and its field selectors: how selector text is parsed and printed, how values are
 * set, merged, read and deleted along a path, and how entries are copied, pooled and carried
 * through JSON. Most cases build a selector with F, change an entry through it, and look at the
 * result through Get or Read. Exact error messages are compared throughout, so rewording one in
 * the code means changing it here as well. The pool test replaces the shared clock and has to put
 * it back before it ends.
 */
#include <gtest/gtest.h>

#include "collection/pkg/tramlet/entry/entry.h"
#include "collection/pkg/tramlet/entry/field.h"
#include "tools/testmain/status_matchers.h"

namespace kes::tramlet::entry {
namespace {

// Uses the rootable form so that tests can name bare attributes or resource. Text that does not
// parse is recorded as a failure and gives a default Field, so the test runs on.
Field F(std::string_view text) {
  auto f = NewRootableField(text);
  EXPECT_TRUE(f.ok()) << text;
  return f.ok() ? f.value() : Field();
}

TEST(FieldSyntax, Table) {
  struct Case {
    std::string text;
    std::string err;  // empty: parses
    // For rows that expect an error the root, keys and printed form are fillers; the loop moves on
    // before it reads them.
    Root root;
    std::vector<std::string> keys;
    std::string printed;
  };
  // The printed form is normalized, not the input repeated. Keys without a dot print with dots, so
  // resource['x']['y'].z becomes resource.x.y.z. One key containing a dot puts the whole path in
  // single-quoted brackets, as in attributes['a.b']['c']. A trailing dot is no error but adds an
  // empty key.
  const std::vector<Case> cases = {
      {"body", "", Root::kBody, {}, "body"},
      {"body.foo.bar", "", Root::kBody, {"foo", "bar"}, "body.foo.bar"},
      {"attributes.user.id", "", Root::kAttributes, {"user", "id"}, "attributes.user.id"},
      {"attributes['user.id']", "", Root::kAttributes, {"user.id"}, "attributes['user.id']"},
      {"attributes[\"user.id\"]", "", Root::kAttributes, {"user.id"}, "attributes['user.id']"},
      {"resource['k8s.pod.name']", "", Root::kResource, {"k8s.pod.name"}, "resource['k8s.pod.name']"},
      {"resource['x']['y'].z", "", Root::kResource, {"x", "y", "z"}, "resource.x.y.z"},
      {"attributes['a.b']['c']", "", Root::kAttributes, {"a.b", "c"}, "attributes['a.b']['c']"},
      {"body.", "", Root::kBody, {""}, "body."},
      {"body.['a']", "", Root::kBody, {"", "a"}, "body..a"},
      {"", "splitting field: fields size is 0", Root::kBody, {}, ""},
      {"body[foo]", "splitting field: strings in brackets must be surrounded by quotes", Root::kBody, {}, ""},
      {"body['foo'", "splitting field: found unclosed left bracket", Root::kBody, {}, ""},
      {"body[", "splitting field: found unclosed left bracket", Root::kBody, {}, ""},
      {"body['foo", "splitting field: found unclosed single quote", Root::kBody, {}, ""},
      {"body[\"foo", "splitting field: found unclosed double quote", Root::kBody, {}, ""},
      {"body['a'x]", "splitting field: found characters between closed quote and closing bracket", Root::kBody, {}, ""},
      {"body['a']x", "splitting field: bracketed access must be followed by a dot or another bracketed access",
       Root::kBody, {}, ""},
      {"log.message", "unrecognized prefix", Root::kBody, {}, ""},
      {"Body.x", "unrecognized prefix", Root::kBody, {}, ""},
      {".body", "unrecognized prefix", Root::kBody, {}, ""},
  };
  for (const auto& c : cases) {
    // Adds the selector text to a failure message, since all rows share the same checks.
    SCOPED_TRACE(c.text);
    auto f = NewField(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().Message(), c.err);
      continue;
    }
    ASSERT_OK(f);
    EXPECT_EQ(f.value().selector()->root(), c.root);
    EXPECT_EQ(f.value().selector()->Keys, c.keys);
    EXPECT_EQ(f.value().String(), c.printed);
  }
  // Quotes of the other kind and brackets inside a quoted name are kept unchanged.
  auto q = NewField("body['a\"].b']");
  ASSERT_OK(q);
  // Inside single quotes the double quote, the closing bracket and the dot are ordinary
  // characters, so the whole text between the quotes is one key.
  EXPECT_EQ(q.value().selector()->Keys, std::vector<std::string>{"a\"].b"});
}

TEST(FieldSyntax, RootsPerSelectorKind) {
  // NewField insists on a key below attributes and resource, whereas NewRootableField and
  // AttributeField accept the bare root. A bare body is fine for NewField too.
  EXPECT_EQ(NewField("attributes").error().Message(), "attributes cannot be referenced without subfield");
  EXPECT_EQ(NewField("resource").error().Message(), "resource cannot be referenced without subfield");
  EXPECT_OK(NewRootableField("attributes"));
  EXPECT_OK(NewRootableField("resource"));
  AttributeField a;
  EXPECT_OK(a.UnmarshalText("attributes"));
  EXPECT_TRUE(a.Keys.empty());
  EXPECT_EQ(a.UnmarshalText("body.x").Message(), "must start with 'attributes': body.x");
  BodyField b;
  // Finding the text at position 0 tests for a prefix, which leaves the rest of the message, the
  // detail after the colon, open.
  EXPECT_EQ(b.UnmarshalJSON("12").Message().rfind("the field is not a string: ", 0), 0u);
  EXPECT_OK(b.UnmarshalJSON("\"body.a\""));
  EXPECT_EQ(b.Keys, std::vector<std::string>{"a"});
  EXPECT_EQ(b.Parent().String(), "body");
  // The parent of the root is the root itself, so walking upwards never runs past body.
  EXPECT_EQ(b.Parent().Parent().String(), "body");
  BodyField child = b.Child("c");
  EXPECT_EQ(child.String(), "body.a.c");
  // Child returned a new selector: b still prints as body.a after body.a.c was made from it.
  EXPECT_EQ(b.String(), "body.a");
  Field y;
  EXPECT_OK(y.UnmarshalYAML("attributes['x.y']"));
  EXPECT_EQ(y.String(), "attributes['x.y']");
  EXPECT_EQ(y.UnmarshalYAML("bogus").Message(), "unrecognized prefix");
}

TEST(EntryPaths, SetGetMergeDelete) {
  Entry e;
  e.Body = Value::String("old");
  // Setting a key below a body that holds text replaces the text with a map, so "old" is lost
  // without an error.
  ASSERT_OK(e.Set(F("body.a.b"), Value::String("x")));
  Value got;
  ASSERT_TRUE(e.Get(F("body.a.b"), &got));
  EXPECT_EQ(got, Value::String("x"));
  ASSERT_EQ(e.Body.AsMap().size(), 1u);  // the former text body is gone

  // A map merges at the path; a text under the key is replaced by the map.
  ASSERT_OK(e.Set(F("attributes.a"), Value::OfMap({{"c", Value::Int64(2)}})));
  // The second map adds to the first instead of replacing it: {c: 2} and then {b: 1} leave {b: 1,
  // c: 2}.
  ASSERT_OK(e.Set(F("attributes.a"), Value::OfMap({{"b", Value::Int64(1)}})));
  ASSERT_TRUE(e.Get(F("attributes.a"), &got));
  EXPECT_EQ(got, Value::OfMap({{"b", Value::Int64(1)}, {"c", Value::Int64(2)}}));
  ASSERT_OK(e.Set(F("attributes.t"), Value::String("text")));
  ASSERT_OK(e.Set(F("attributes.t"), Value::OfMap({{"b", Value::Int64(1)}})));
  ASSERT_TRUE(e.Get(F("attributes.t"), &got));
  EXPECT_EQ(got, Value::OfMap({{"b", Value::Int64(1)}}));

  // Roots: a map merges, anything else fails for attributes and resource.
  EXPECT_EQ(e.Set(F("attributes"), Value::String("x")).Message(), "cannot set attributes root");
  Entry r;
  EXPECT_EQ(r.Set(F("resource"), Value::Int64(1)).Message(), "cannot set resource root");
  EXPECT_TRUE(r.Resource.has_value());  // made before the root check

  // A map from text to text is a leaf.
  ASSERT_OK(e.Set(F("attributes.sm"), Value::OfStringMap({{"k", "v"}})));
  // Setting the text map works, but a path does not lead into it, so k below it is not found.
  EXPECT_FALSE(e.Get(F("attributes.sm.k"), &got));

  // Delete: a text on the way is not found and changes nothing; the root removes the map.
  ASSERT_OK(e.Set(F("attributes.s"), Value::String("t")));
  EXPECT_FALSE(e.Delete(F("attributes.s.b")));
  EXPECT_TRUE(e.Get(F("attributes.s"), &got));
  Value removed;
  // Removes b from {b: 1, c: 2} and hands its value back through the second argument, which may be
  // left out, as in the calls around it.
  EXPECT_TRUE(e.Delete(F("attributes.a.b"), &removed));
  EXPECT_EQ(removed, Value::Int64(1));
  EXPECT_TRUE(e.Delete(F("attributes")));
  // Deleting the root leaves the optional without a value, not an empty map.
  EXPECT_FALSE(e.Attributes.has_value());
  EXPECT_FALSE(e.Get(F("attributes.s"), &got));

  // The bare body of an entry without body is found (absent), and reads fail as a cast.
  Entry empty;
  // A missing body counts as found with a nil value, so reading it as a string fails on its type,
  // <nil>, while a key below it fails as missing.
  EXPECT_TRUE(empty.Get(F("body"), &got));
  EXPECT_TRUE(got.IsNil());
  std::string s;
  EXPECT_EQ(empty.Read(F("body"), &s).Message(), "field 'body' of type '<nil>' can not be cast to a string");
  EXPECT_EQ(empty.Read(F("body.x"), &s).Message(), "field 'body.x' is missing and can not be read as a string");
}

TEST(EntryPaths, SharedValuesNeverLeak) {
  // A configured map merged into two entries: changing one entry changes neither the other nor
  // the configuration.
  const Value configured = Value::OfMap({{"inner", Value::OfMap({{"k", Value::String("v")}})}});
  Entry a, b;
  ASSERT_OK(a.Set(F("attributes.cfg"), configured));
  ASSERT_OK(b.Set(F("attributes.cfg"), configured));
  // Writes two levels below the merged map, where an inner map still shared with the configuration
  // or with the other entry would show the change.
  ASSERT_OK(a.Set(F("attributes.cfg.inner.k"), Value::String("changed")));
  Value got;
  ASSERT_TRUE(b.Get(F("attributes.cfg.inner.k"), &got));
  EXPECT_EQ(got, Value::String("v"));
  EXPECT_EQ(configured.AsMap().at("inner").AsMap().at("k"), Value::String("v"));
  // Deleting has to keep entries apart as well as setting does, so b is looked up once more
  // afterwards.
  EXPECT_TRUE(a.Delete(F("attributes.cfg.inner.k")));
  ASSERT_TRUE(b.Get(F("attributes.cfg.inner.k"), &got));
}

TEST(EntryRead, Conversions) {
  Entry e;
  ASSERT_OK(e.Set(F("body.b"), Value::OfBytes("raw")));
  ASSERT_OK(e.Set(F("body.n"), Value::Int64(5)));
  ASSERT_OK(e.Set(F("attributes.m"), Value::OfMap({{"a", Value::String("x")}, {"n", Value::Int64(5)}})));
  std::string s;
  // Bytes read as a string come back raw, not as base64, while the int64 below is refused instead
  // of being formatted.
  ASSERT_OK(e.Read(F("body.b"), &s));
  EXPECT_EQ(s, "raw");
  EXPECT_EQ(e.Read(F("body.n"), &s).Message(), "field 'body.n' of type 'int64' can not be cast to a string");
  Value any;
  EXPECT_EQ(e.Read(F("body.zz"), &any).Message(), "field 'body.zz' is missing and can not be read as a any");
  Map m;
  EXPECT_EQ(e.Read(F("body.n"), &m).Message(), "field 'body.n' of type 'int64' can not be cast to a map[string]any");
  EXPECT_EQ(e.Read(F("body.q"), &m).Message(), "field 'body.q' is missing and can not be read as a map[string]any");
  // Filled beforehand to show that a failed read leaves the destination alone: member a would
  // convert, n does not, and the old content stays.
  StringMap sm{{"keep", "me"}};
  EXPECT_EQ(e.Read(F("attributes.m"), &sm).Message(), "can not cast map members 'n' of type 'int64' to string");
  EXPECT_EQ(sm, (StringMap{{"keep", "me"}}));
  EXPECT_EQ(e.Read(F("attributes.q"), &sm).Message(),
            "field 'attributes.q' is missing and can not be read as a map[string]string{}");
}

TEST(EntryCopy, SharesNothingAndConvertsOtherKinds) {
  Entry* e = New();
  e->TraceID = std::string("\x01\x02", 2);
  ASSERT_OK(e->Set(F("body.list"), Value::OfList({Value::OfMap({{"a", Value::Int64(1)}})})));
  // The values below are of kinds that do not survive a copy: the int32 7 is expected back as
  // float64 7.0 and the NaN as nil.
  ASSERT_OK(e->Set(F("body.i32"), Value::Int32(7)));
  ASSERT_OK(e->Set(F("body.u64"), Value::Uint64(1)));
  ASSERT_OK(e->Set(F("body.nan"), Value::Float64(std::nan(""))));
  ASSERT_OK(e->Set(F("attributes.a"), Value::String("x")));
  Entry* c = e->Copy();
  Value got;
  ASSERT_TRUE(c->Get(F("body.i32"), &got));
  EXPECT_EQ(got.kind(), Kind::kFloat64);
  EXPECT_EQ(got.FloatValue(), 7.0);
  ASSERT_TRUE(c->Get(F("body.nan"), &got));
  EXPECT_TRUE(got.IsNil());
  Value orig_list, copy_list;
  ASSERT_TRUE(e->Get(F("body.list"), &orig_list));
  ASSERT_TRUE(c->Get(F("body.list"), &copy_list));
  // Checks identity, not equality: two equal lists could still share one node, and a change to one
  // would then reach the other. The next line checks the same for the map inside the list.
  EXPECT_FALSE(orig_list.SharesNodeWith(copy_list));
  EXPECT_FALSE(orig_list.AsList()[0].SharesNodeWith(copy_list.AsList()[0]));
  EXPECT_EQ(c->TraceID, e->TraceID);
  // The original never had a resource, yet the copy holds an empty one.
  EXPECT_TRUE(c->Resource.has_value());  // present and empty
  Put(e);
  Put(c);
}

TEST(EntryPool, NewResetsAndReadsTheClock) {
  SetTimeNow([] { return timeutils::Time(100, 5, timeutils::Location::UTC()); });
  Entry* e = New();
  // 100 seconds and 5 nanoseconds make 100 * 1,000,000,000 + 5 nanoseconds.
  EXPECT_EQ(e->ObservedTimestamp.UnixNano(), 100'000'000'005);
  e->AddAttribute("k", "v");
  e->Severity = 9;
  Put(e);
  // Whether or not the pool hands out the same object again, the attribute and severity set above
  // must be gone.
  Entry* again = New();
  EXPECT_FALSE(again->Attributes.has_value());
  EXPECT_EQ(again->Severity, 0);
  Put(again);
  // The clock belongs to the whole process, so leaving the fixed one in place would affect later
  // tests.
  SetTimeNow(nullptr);
}

TEST(Severity, Names) {
  EXPECT_EQ(SeverityString(0), "DEFAULT");
  EXPECT_EQ(SeverityString(9), "INFO");
  EXPECT_EQ(SeverityString(14), "WARN2");
  EXPECT_EQ(SeverityString(24), "FATAL4");
  // Numbers just above the scale and below zero fall back to their decimal text.
  EXPECT_EQ(SeverityString(25), "25");
  EXPECT_EQ(SeverityString(-3), "-3");
}

TEST(Values, TypeNamesAndTextForms) {
  EXPECT_EQ(TypeName(Value()), "<nil>");
  EXPECT_EQ(TypeName(Value::Float64(1)), "float64");
  EXPECT_EQ(TypeName(Value::OfMap({})), "map[string]interface {}");
  EXPECT_EQ(FormatValue(Value::OfIntList({1, 2, 3})), "[1 2 3]");
  // Keys print in sorted order, not in the order they were given, which keeps the text stable for
  // comparison.
  EXPECT_EQ(FormatValue(Value::OfMap({{"b", Value::Int64(2)}, {"a", Value::String("x")}})), "map[a:x b:2]");
  EXPECT_EQ(FormatValue(Value::Float64(123.9)), "123.9");
  // Large floats switch to exponent form, while 123.9 above prints in plain decimals.
  EXPECT_EQ(FormatValue(Value::Float64(1e21)), "1e+21");
  std::string json;
  ASSERT_TRUE(AppendJSON(json, Value::OfMap({{"b", Value::OfBytes("hi")}, {"a", Value::Bool(true)}})));
  // Bytes turn into base64 inside JSON, "hi" into "aGk=", and the keys are sorted here too.
  EXPECT_EQ(json, R"({"a":true,"b":"aGk="})");
}

TEST(EntryJSON, Form) {
  Entry e;
  e.ObservedTimestamp = timeutils::Time(1, 500000000, timeutils::Location::UTC());
  // Two seconds after the epoch in a zone one hour ahead print as 01:00:02+01:00, so the zone is
  // kept and the time is not converted to UTC.
  e.Timestamp = timeutils::Time(2, 0, timeutils::Location::Fixed("X", 3600));
  e.Body = Value::String("m");
  e.Severity = 9;
  e.TraceID = std::string("\x01", 1);
  // Fixes the member order and what is left out: the unset maps, severity text, span ID and trace
  // flags are missing, but the empty scope name is written.
  EXPECT_EQ(e.MarshalJSON(),
            R"({"observed_timestamp":"1970-01-01T00:00:01.5Z","timestamp":"1970-01-01T01:00:02+01:00",)"
            R"("body":"m","trace_id":"AQ==","severity":9,"scope_name":""})");
}

TEST(EntryJSON, RoundTrip) {
  Entry e;
  e.ObservedTimestamp = timeutils::Time(1, 500000000, timeutils::Location::UTC());
  e.Timestamp = timeutils::Time(2, 7, timeutils::Location::Fixed("", -3600));
  e.Body = Value::OfMap({{"n", Value::Int64(3)}, {"l", Value::OfList({Value::String("x")})}});
  e.AddAttribute("a", "b");
  e.SpanID = std::string("\x01\x02", 2);
  e.Severity = 13;
  e.SeverityText = "WARN";
  e.ScopeName = "lib";
  Entry back;
  ASSERT_OK(back.UnmarshalJSON(e.MarshalJSON()));
  // Times are compared as instants in nanoseconds, so the check does not depend on how the zone is
  // represented after parsing.
  EXPECT_EQ(back.ObservedTimestamp.UnixNano(), e.ObservedTimestamp.UnixNano());
  EXPECT_EQ(back.Timestamp.UnixNano(), e.Timestamp.UnixNano());
  EXPECT_EQ(back.Body.AsMap().at("n"), Value::Float64(3));  // the JSON reader's kinds
  EXPECT_EQ(back.Attributes, e.Attributes);
  EXPECT_EQ(back.SpanID, e.SpanID);
  // A trace ID that was never set was left out of the text and so stays absent, not empty.
  EXPECT_FALSE(back.TraceID.has_value());
  EXPECT_EQ(back.Severity, 13);
  EXPECT_EQ(back.SeverityText, "WARN");
  EXPECT_EQ(back.ScopeName, "lib");
  // A second pass gives the same text even though the body's 3 has changed from int64 to float64.
  EXPECT_EQ(back.MarshalJSON(), e.MarshalJSON());  // 3 and 3.0 write alike
  // An Error is true when it holds a failure, so EXPECT_TRUE means that the read must fail: first
  // an array instead of an object, then text that is not base64, then a severity that is no
  // number.
  EXPECT_TRUE(back.UnmarshalJSON("[1]"));
  EXPECT_TRUE(back.UnmarshalJSON(R"({"span_id": "%%"})"));
  EXPECT_TRUE(back.UnmarshalJSON(R"({"severity": "x"})"));
  EXPECT_EQ(back.ScopeName, "lib");  // a failed read leaves the entry as it was
}

}  // namespace
}  // namespace kes::tramlet::entry
