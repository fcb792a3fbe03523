/*
 * Supplies the pieces of table-driven path tests: a `set` editor to run statements with, a sample
 * record tree, and rows that pair a statement with an expected error and a later read. The runner
 * builds a fresh tree for each row, executes the statement, then compares Show of the read
 * expression with the row's text. NewTree, Show and the row tables therefore depend on each other:
 * a changed sample value or text form must be matched in the expected strings. Render works apart
 * from the rows and turns a record's log form into JSON.
 */
#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"

#include "collection/pkg/ktl/getters.h"
#include "collection/pkg/ktl/debug_encoding.h"
#include "core/log/core.h"
#include "core/log/encoder.h"

namespace kes::ctxtest {

using ktl::Value;
using ktl::dyn::ParamKind;

// Returns one factory, created on the first call and shared afterwards. It works on type-erased
// contexts, which is why the same object can be wrapped for any K.
ktl::dyn::FactoryPtr SetFactory() {
  static const ktl::dyn::FactoryPtr f = ktl::dyn::NewFactory(
      "set",
      std::make_shared<const ktl::Params>(
          ktl::Params{{"Target", ParamKind::kSetter}, {"Value", ParamKind::kGetter}}),
      [](const ktl::FunctionContext&, const ktl::Arguments* a) -> Result<ktl::dyn::ExprFunc> {
        // The indices follow the order of the parameter list above: 0 is Target, 1 is Value.
        // Reordering the parameters means changing both.
        auto target = a->Get<ktl::dyn::GetSetterPtr>(0);
        auto value = a->Get<ktl::dyn::GetterPtr>(1);
        return ktl::dyn::ExprFunc([target, value](const Context& ctx, ktl::dyn::TCtx t) -> Result<Value> {
          // The value is evaluated before the target is touched, so a failing read leaves the
          // record unchanged. A nil result is not an error here and goes on to Set, which lets the
          // rows check how each path treats nil.
          auto v = value->Get(ctx, t);
          if (!v.ok()) return v;
          if (Error err = target->Set(ctx, t, *v)) return err;
          return Value();
        });
      });
  return f;
}

// Sets the logger alone; the other settings keep their defaults.
component::TelemetrySettings NopSettings() {
  component::TelemetrySettings s;
  s.Logger = log::Logger(log::NewNopCore());
  return s;
}

// Containers go through JSON, so the rows can compare them as one string. A failed encoding
// becomes "error: ..." text, which then shows up as a mismatch in the comparison. Scalars take the
// default branch and carry no quotes: the text h1 shows as h1, not "h1".
std::string Show(const Value& v) {
  switch (v.kind()) {
    case ktlcommon::Kind::kPMap:
    case ktlcommon::Kind::kPSlice:
    case ktlcommon::Kind::kMap:
    case ktlcommon::Kind::kList: {
      auto j = ktl::dyn::ToJSON(v);
      return j.ok() ? *j : "error: " + j.error().Message();
    }
    default: return ktlcommon::FormatValue(v);
  }
}

// The record is wrapped in a shared_ptr that has no owner, so nothing deletes it and nothing keeps
// it alive either. This works only because the encoding is finished before the function returns.
nlohmann::ordered_json Render(const log::ObjectMarshaler& record) {
  auto enc = log::NewJSONEncoder(log::EncoderConfig{
      .message_key = "", .level_key = "", .time_key = "", .name_key = "", .caller_key = "", .stacktrace_key = ""});
  // A view of the record: the entry is written before the call returns.
  std::shared_ptr<const log::ObjectMarshaler> view(std::shared_ptr<const void>(), &record);
  const std::vector<log::Field> fields = {log::Inline(ktl::NewTransformContextMarshaller(view))};
  auto entry = nlohmann::ordered_json::parse(enc->EncodeEntry(log::Entry{}, fields));
  // On a non-const JSON object, operator[] adds a missing key as null, so an entry without this
  // key yields null and does not throw.
  return entry["TransformContext"];
}

// The strings and numbers set here are repeated as expectations in ResourceRows and ScopeRows, for
// instance the dropped counts 5 and 2, so both places have to change together.
Tree NewTree() {
  Tree t;
  t.traces = ptrace::NewTraces();
  t.resource_spans = t.traces.ResourceSpans().AppendEmpty();
  t.resource_spans.SetSchemaUrl("rs-schema");
  t.resource = t.resource_spans.Resource();
  t.resource.Attributes().PutStr("host", "h1");
  t.resource.Attributes().PutInt("n", 7);
  t.resource.SetDroppedAttributesCount(5);
  t.scope_spans = t.resource_spans.ScopeSpans().AppendEmpty();
  t.scope_spans.SetSchemaUrl("ss-schema");
  t.scope = t.scope_spans.Scope();
  t.scope.SetName("lib");
  t.scope.SetVersion("1.0");
  t.scope.Attributes().PutStr("s", "v");
  t.scope.SetDroppedAttributesCount(2);
  t.span = t.scope_spans.Spans().AppendEmpty();
  t.span.SetName("op");
  return t;
}

namespace {

// The rows every attributed item (resource, scope) shares: attributes, the dropped count, the
// schema URL. attrs is the JSON of the item's attributes, count and schema their stored values.
std::vector<Row> AttributedItemRows(const std::string& attrs, const std::string& first_key,
                                    const std::string& first_value, const std::string& count,
                                    const std::string& schema, const std::string& context,
                                    const std::string& reference) {
  // {P} stays in the text until the runner expands it, so with the prefix "resource." this becomes
  // resource.attributes["host"]. Most rows for refused writes read the field again and expect the
  // sample value, which proves the write changed nothing. The count rows pin the narrowing to 32
  // bits: -1 is all ones, so its low half is 4294967295, and 4294967296 is 2^32, whose low half is
  // 0. Rows with an empty read check the error alone.
  const std::string first = "{P}attributes[\"" + first_key + "\"]";
  return {
      {"read one attribute", "", "", first, first_value},
      {"read an absent attribute", "", "", "{P}attributes[\"absent\"]", "<nil>"},
      {"read through a text attribute", "", "", first + "[\"x\"]", "error: type Str does not support string indexing"},
      {"read the attributes", "", "", "{P}attributes", attrs},
      {"read the dropped count", "", "", "{P}dropped_attributes_count", count},
      {"read the schema URL", "", "", "{P}schema_url", schema},
      {"dropped count -1 keeps the low bits", "set({P}dropped_attributes_count, -1)", "",
       "{P}dropped_attributes_count", "4294967295"},
      {"dropped count 2^32 keeps the low bits", "set({P}dropped_attributes_count, 4294967296)", "",
       "{P}dropped_attributes_count", "0"},
      {"dropped count refuses a text", "set({P}dropped_attributes_count, \"x\")", "expects int64 but got string",
       "{P}dropped_attributes_count", count},
      {"dropped count refuses a float", "set({P}dropped_attributes_count, 1.5)", "expects int64 but got float64",
       "{P}dropped_attributes_count", count},
      {"dropped count refuses nil", "set({P}dropped_attributes_count, nil)", "setting a value to nil is not supported",
       "{P}dropped_attributes_count", count},
      {"schema URL", "set({P}schema_url, \"new\")", "", "{P}schema_url", "new"},
      {"schema URL refuses an int", "set({P}schema_url, 1)", "expects string but got int64", "{P}schema_url", schema},
      {"attributes emptied by nil", "set({P}attributes, nil)", "", "{P}attributes", "{}"},
      {"attributes from a plain map", "set({P}attributes, {\"k\": [1, \"a\"]})", "", "{P}attributes",
       "{\"k\":[1,\"a\"]}"},
      {"attributes refuse a text", "set({P}attributes, \"x\")",
       "unsupported type provided for setting a pcommon.Map: string", "{P}attributes", attrs},
      {"two keys create a map", "set({P}attributes[\"a\"][\"b\"], 1)", "", "{P}attributes[\"a\"]", "{\"b\":1}"},
      {"an index pads a new list", "set({P}attributes[\"l\"][2], \"x\")", "", "{P}attributes[\"l\"][2]", "x"},
      {"a negative index makes one element", "set({P}attributes[\"l\"][-1], \"x\")", "", "{P}attributes[\"l\"][0]",
       "x"},
      {"padding is capped", "set({P}attributes[\"l\"][10000], 1)", "at most 10000 elements", "{P}attributes[\"l\"]",
       "<nil>"},
      {"the attributes onto themselves", "set({P}attributes, {P}attributes)", "", "{P}attributes", attrs},
      {"the attributes into one of their entries", "set({P}attributes[\"copy\"], {P}attributes)", "",
       "{P}attributes[\"copy\"]", attrs},
      {"an unknown path", "set({P}foo, 1)",
       "segment \"foo\" from path \"{P}foo\" is not a valid path nor a valid KTL keyword for the " + context +
           " context - review " + reference + " to see all valid paths",
       "", ""},
      {"keys on a plain field", "set({P}dropped_attributes_count[\"x\"], 1)", "the keys indexing", "", ""},
      {"a section after a field", "set({P}schema_url.x, \"a\")", "the path section", "", ""},
  };
}

}  // namespace

// The attribute JSON must match Show character for character, with sorted keys and no spaces. The
// path at the end is the reference the unknown-path row expects inside the error message.
std::vector<Row> ResourceRows() {
  return AttributedItemRows("{\"host\":\"h1\",\"n\":7}", "host", "h1", "5", "rs-schema", "resource",
                            "collection/pkg/ktl/contexts/ktlresource/ktlresource.h");
}

// Runs the shared rows with the scope's sample values, then adds the fields a resource does not
// have.
std::vector<Row> ScopeRows() {
  std::vector<Row> rows = AttributedItemRows("{\"s\":\"v\"}", "s", "v", "2", "ss-schema", "scope",
                                             "collection/pkg/ktl/contexts/ktlscope/ktlscope.h");
  // Name and version are text fields, so these rows cover a successful write, a wrong type, nil
  // and misplaced keys.
  std::vector<Row> more = {
      {"read the name", "", "", "{P}name", "lib"},
      {"read the version", "", "", "{P}version", "1.0"},
      {"name", "set({P}name, \"other\")", "", "{P}name", "other"},
      {"name refuses an int", "set({P}name, 1)", "expects string but got int64", "{P}name", "lib"},
      {"version refuses nil", "set({P}version, nil)", "setting a value to nil is not supported", "{P}version", "1.0"},
      {"keys on the name", "set({P}name[\"x\"], \"a\")", "the keys indexing", "", ""},
  };
  // The order of the rows has no effect on the results, because no row sees what an earlier one
  // wrote.
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

}  // namespace kes::ctxtest
