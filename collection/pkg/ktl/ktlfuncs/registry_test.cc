// The standard tables, the factories' argument records and the binding of their parameters.
#include "collection/pkg/ktl/ktlfuncs/registry.h"

#include <gtest/gtest.h>

#include <set>

#include "collection/pkg/ktl/ktlfuncs/collection_converters.h"
#include "collection/pkg/ktl/ktlfuncs/function_test_util.h"
#include "collection/pkg/ktl/ktlfuncs/encoding.h"
#include "collection/pkg/ktl/ktlfuncs/hash.h"
#include "collection/pkg/ktl/ktlfuncs/identifiers.h"
#include "collection/pkg/ktl/ktlfuncs/lambda_functions.h"
#include "collection/pkg/ktl/ktlfuncs/map_editors.h"
#include "collection/pkg/ktl/ktlfuncs/map_key_editors.h"
#include "collection/pkg/ktl/ktlfuncs/network.h"
#include "collection/pkg/ktl/ktlfuncs/severity.h"
#include "collection/pkg/ktl/ktlfuncs/slice_editors.h"
#include "collection/pkg/ktl/ktlfuncs/sort.h"
#include "collection/pkg/ktl/ktlfuncs/string_converters.h"
#include "collection/pkg/ktl/ktlfuncs/time_functions.h"
#include "collection/pkg/ktl/ktlfuncs/type_conversion.h"

namespace kes::ktl::ktlfuncs {
namespace {

using testutil::K;

// Every standard name: the 14 editors that only statements call, then the converter list (with
// append and delete_index), in table order.
constexpr std::string_view kStandardEditors[] = {
    "delete_key",          "delete_matching_keys", "keep_matching_keys", "flatten",       "keep_keys",
    "limit",               "merge_maps",           "replace_all_matches", "replace_all_patterns",
    "replace_match",       "replace_pattern",      "set",                "stringify_all", "truncate_all"};
// Names that must be in both standard tables. The tests turn this list into a set, so its order is
// not checked, but its length is: a new converter needs an entry here, a new size in the
// static_assert, and new totals in TablesHoldStandardNamesInTheirLists. append and delete_index
// are in lower case like the editors, but belong here because conditions and value expressions can
// call them too.
constexpr std::string_view kConverters[] = {
    "All", "Any", "Base64Decode", "Base64Encode", "Bool", "Decode", "Coalesce", "CommunityID", "Concat",
    "ContainsValue", "ConvertCase", "ConvertAttributesToElementsXML", "ConvertTextToElementsXML", "Day", "Double",
    "Duration", "ExtractPatterns", "ExtractGrokPatterns", "Filter", "Find", "FNV", "GetXML", "HasPrefix", "HasSuffix",
    "Hour", "Hours", "Index", "InsertXML", "Int", "IsBool", "IsDouble", "IsEmpty", "IsList", "IsInt", "IsMap",
    "IsMatch", "IsString", "Len", "Log", "IsValidLuhn", "MapEach", "MapKeys", "MD5", "Microseconds", "Milliseconds",
    "Minute", "Minutes", "Month", "Murmur3Hash", "Murmur3Hash128", "Nanosecond", "Nanoseconds", "Now", "ParseCSV",
    "ParseJSON", "ParseKeyValue", "ParseSimplifiedXML", "ParseXML", "Reduce", "RemoveXML", "Second", "Seconds",
    "SHA1", "SHA256", "SHA512", "Sort", "SpanID", "Split", "Format", "String", "Substring", "Time", "FormatTime",
    "Trim", "TrimPrefix", "TrimSuffix", "ToKeyValueString", "ToCamelCase", "ToLowerCase", "ToSnakeCase",
    "ToUpperCase", "TruncateTime", "TraceID", "Unix", "UnixMicro", "UnixMilli", "UnixNano", "UnixSeconds", "UUID",
    "UUIDv7", "URL", "Values", "Weekday", "When", "UserAgent", "append", "delete_index", "Year", "Hex",
    "SliceToMap", "ParseSeverity", "ProfileID", "ParseInt", "Keys", "XXH3", "XXH128", "IsInCIDR"};
// Takes either of the name arrays above. A set drops repeated names, which is what lets the caller
// find a duplicate by comparing sizes. The transparent comparator std::less<> allows lookups by
// string_view or C string without building a std::string first.
template <class Names>
std::set<std::string, std::less<>> SetOf(const Names& names) {
  std::set<std::string, std::less<>> out;
  for (const auto& n : names) out.emplace(n);
  return out;
}

// Collects the keys of a factory table and checks on the way that each key is the name its factory
// reports. A mismatch is recorded as a failure, but the loop goes on, so one run shows every wrong
// entry.
template <class Table>
std::set<std::string, std::less<>> NamesOf(const Table& table) {
  std::set<std::string, std::less<>> out;
  for (const auto& [name, f] : table) {
    EXPECT_EQ(f.Name(), name);
    out.insert(name);
  }
  return out;
}

// Compares the two tables with the two name lists in both directions: nothing in a table that the
// lists do not name, and nothing in the lists that is absent from its table. The statement table
// must hold editors and converters, the condition table converters alone.
TEST(RegistryTest, TablesHoldStandardNamesInTheirLists) {
  // Checked at compile time, so adding or removing a name above stops the build until the counts
  // here are changed too.
  static_assert(std::size(kStandardEditors) == 14 && std::size(kConverters) == 107);
  const auto editors = SetOf(kStandardEditors);
  const auto converters = SetOf(kConverters);
  // 14 editors and 107 converters make 121. A name repeated within one list would shrink its set
  // and the sum. A name standing in both lists would not change the sum, but it fails further
  // down, where converters must be in the condition table and editors must not.
  ASSERT_EQ(editors.size() + converters.size(), 121u) << "the names are distinct";
  const auto funcs = NamesOf(StandardFuncs<K>());
  const auto conds = NamesOf(StandardConverters<K>());
  for (const auto& n : conds) EXPECT_TRUE(converters.count(n)) << n << " is not a standard converter";
  for (const auto& n : funcs) {
    // A converter found in the statement table must also be in the condition table; any other name
    // there must be a known editor.
    EXPECT_TRUE(converters.count(n) ? conds.count(n) == 1 : editors.count(n) == 1) << n;
  }
  // The tables are maps, so a name shared by an editor and a converter would take one entry
  // instead of two and break this sum.
  EXPECT_EQ(funcs.size(), conds.size() + StandardEditors().size());
  // Every standard name is registered, each in its own list.
  for (const auto& n : converters) EXPECT_TRUE(funcs.count(n) && conds.count(n)) << n;
  // Fixed totals besides the comparisons above: 121 entries for statements, 107 for conditions,
  // which leaves the 14 editors as the difference.
  EXPECT_EQ(funcs.size(), 121u);
  EXPECT_EQ(conds.size(), 107u);
  // Editors must be missing from the condition table, since a condition or value expression may
  // not call them.
  for (const auto& n : editors) EXPECT_TRUE(funcs.count(n) && !conds.count(n)) << n;
  for (const char* n : {"append", "delete_index"}) EXPECT_TRUE(conds.count(n)) << n;
  // IsRootSpan works with one context type only, so a parser that wants it has to add it to its
  // own table.
  EXPECT_FALSE(funcs.count("IsRootSpan") || conds.count("IsRootSpan"));
}

// A caller may add its own functions to the table it gets, so two calls must not share state. An
// entry added to the first table must not show up in the second.
TEST(RegistryTest, EveryCallBuildsANewTable) {
  auto a = StandardFuncs<K>();
  auto b = StandardFuncs<K>();
  a.emplace("Mine", FactoryOf<K>(NewSortFactory()));
  EXPECT_EQ(a.count("Mine"), 1u);
  EXPECT_EQ(b.count("Mine"), 0u);
  // Compares the untyped factories behind the two entries: they are different objects, so the
  // calls share neither the map nor the factories in it.
  EXPECT_NE(a.at("Sort").untyped(), b.at("Sort").untyped());
}

// The converter list already holds a factory named Sort, so adding another one gives a duplicate.
// With the gate on, building the table ends the process; with it off, the later factory replaces
// the earlier one.
TEST(RegistryTest, DuplicateNamesFollowTheGate) {
  std::vector<dyn::FactoryPtr> list = Converters();
  // Kept in a variable so that the last check can tell this factory from the one that Converters()
  // made under the same name.
  auto mine = NewSortFactory();
  list.push_back(mine);
  // The death test below relies on the gate being on by default, so the test stops here if
  // something has turned it off.
  ASSERT_TRUE(dyn::PanicDuplicateNameGate().IsEnabled());
  // GoogleTest runs this statement in a child process, so the abort does not end the test program,
  // and the pattern is looked for in what the child writes to stderr.
  EXPECT_DEATH(dyn::CreateFactoryMap(list), "duplicate factory name: Sort");
  // The gate belongs to the whole process, not to this test. It is turned off for the one call
  // that needs it and back on before the result is checked, so that a failed check cannot leave it
  // off for later tests.
  ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.PanicDuplicateName", false));
  auto table = dyn::CreateFactoryMap(list);
  ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.PanicDuplicateName", true));
  // Identity, not just the name, shows which duplicate won: the one added last.
  EXPECT_EQ(table.at("Sort"), mine);
}

// Each factory with the text that refuses a record other than its own.
TEST(RegistryTest, CreateFunctionsRefuseOtherRecords) {
  // The texts are compared in full, so they must follow the factories letter by letter, including
  // the ones that do not fit the usual form, such as "DeleteKeysFactory" for the delete_key
  // factory, "*Appendrguments[K]", or those that end in "[K" without the closing bracket. Changing
  // a text here means changing the factory's message as well. A new factory needs a row of its
  // own, since the table is not derived from the registry.
  const std::pair<dyn::FactoryPtr, std::string> cases[] = {
      {NewWhenFactory(), "WhenFactory args must be of type *WhenArguments[K]"},
      {NewFilterFactory(), "FilterFactory args must be of type *FilterArguments[K]"},
      {NewMapEachFactory(), "MapEachFactory args must be of type *MapEachArguments[K]"},
      {NewReduceFactory(), "ReduceFactory args must be of type *ReduceArguments[K]"},
      {NewMapKeysFactory(), "MapKeysFactory args must be of type *MapKeysArguments[K]"},
      {NewAnyFactory(), "AnyFactory args must be of type *AnyArguments[K]"},
      {NewAllFactory(), "AllFactory args must be of type *AllArguments[K]"},
      {NewFindFactory(), "FindFactory args must be of type *FindArguments[K]"},
      {NewAppendFactory(), "AppendFactory args must be of type *Appendrguments[K]"},
      {NewDeleteIndexFactory(), "DeleteIndexFactory args must be of type *DeleteIndexArguments[K]"},
      {NewSortFactory(), "SortFactory args must be of type *SortArguments[K]"},
      {NewMD5Factory(), "MD5Factory args must be of type *MD5Arguments[K]"},
      {NewSHA1Factory(), "SHA1Factory args must be of type *SHA1Arguments[K]"},
      {NewSHA256Factory(), "SHA256Factory args must be of type *SHA256Arguments[K]"},
      {NewSHA512Factory(), "SHA512Factory args must be of type *SHA512Arguments[K]"},
      {NewFnvFactory(), "FNVFactory args must be of type *FnvArguments[K]"},
      {NewMurmur3HashFactory(), "Murmur3HashFactory args must be of type *Murmur3HashArguments[K]"},
      {NewMurmur3Hash128Factory(), "Murmur3Hash128Factory args must be of type *Murmur3Hash128Arguments[K]"},
      {NewXXH3Factory(), "XXH3Factory args must be of type *XXH3Arguments[K]"},
      {NewXXH128Factory(), "XXH128Factory args must be of type *XXH128Arguments[K]"},
      {NewSetFactory(), "SetFactory args must be of type *SetArguments[K]"},
      {NewDeleteKeyFactory(), "DeleteKeysFactory args must be of type *DeleteKeyArguments[K]"},
      {NewDeleteMatchingKeysFactory(),
       "DeleteMatchingKeysFactory args must be of type *DeleteMatchingKeysArguments[K]"},
      {NewKeepKeysFactory(), "KeepKeysFactory args must be of type *KeepKeysArguments[K]"},
      {NewLimitFactory(), "LimitFactory args must be of type *LimitArguments[K]"},
      {NewKeepMatchingKeysFactory(), "KeepMatchingKeysFactory args must be of type *KeepMatchingKeysArguments[K"},
      {NewMergeMapsFactory(), "MergeMapsFactory args must be of type *MergeMapsArguments[K]"},
      {NewTruncateAllFactory(), "TruncateAllFactory args must be of type *TruncateAllArguments[K]"},
      {NewStringifyAllFactory(), "StringifyAllFactory args must be of type *StringifyAllArguments[K]"},
      {NewFlattenFactory(), "FlattenFactory args must be of type *FlattenArguments[K]"},
      {NewKeysFactory(), "KeysFactory args must be of type *KeysArguments[K]"},
      {NewValuesFactory(), "ValuesFactory args must be of type *ValuesArguments[K]"},
      {NewLenFactory(), "LenFactory args must be of type *LenArguments[K]"},
      {NewIndexFactory(), "IndexFactory args must be of type *IndexArguments[K]"},
      {NewContainsValueFactory(), "ContainsValueFactory args must be of type *ContainsValueArguments[K]"},
      {NewSliceToMapFactory(), "SliceToMapFactory args must be of type *SliceToMapArguments[K"},
      {NewTimeFactory(), "TimeFactory args must be of type *TimeArguments[K]"},
      {NewFormatTimeFactory(), "FormatTimeFactory args must be of type *FormatTimeArguments[K]"},
      {NewUnixFactory(), "UnixFactory args must be of type *UnixArguments[K]"},
      {NewUnixSecondsFactory(), "UnixSecondsFactory args must be of type *UnixSecondsArguments[K]"},
      {NewUnixMilliFactory(), "UnixMilliFactory args must be of type *UnixMilliArguments[K]"},
      {NewUnixMicroFactory(), "UnixMicroFactory args must be of type *UnixMicroArguments[K]"},
      {NewUnixNanoFactory(), "UnixNanoFactory args must be of type *UnixNanoArguments[K]"},
      {NewTruncateTimeFactory(), "TruncateTimeFactory args must be of type *TruncateTimeArguments[K]"},
      {NewYearFactory(), "YearFactory args must be of type *YearArguments[K]"},
      {NewMonthFactory(), "MonthFactory args must be of type *MonthArguments[K]"},
      {NewDayFactory(), "DayFactory args must be of type *DayArguments[K]"},
      {NewWeekdayFactory(), "WeekdayFactory args must be of type *WeekdayArguments[K]"},
      {NewHourFactory(), "HourFactory args must be of type *HourArguments[K]"},
      {NewMinuteFactory(), "MinuteFactory args must be of type *MinuteArguments[K]"},
      {NewSecondFactory(), "SecondFactory args must be of type *SecondArguments[K]"},
      {NewNanosecondFactory(), "NanosecondFactory args must be of type *NanosecondArguments[K]"},
      {NewDurationFactory(), "DurationFactory args must be of type *DurationArguments[K]"},
      {NewHoursFactory(), "HoursFactory args must be of type *HoursArguments[K]"},
      {NewMinutesFactory(), "MinutesFactory args must be of type *MinutesArguments[K]"},
      {NewSecondsFactory(), "SecondsFactory args must be of type *SecondsArguments[K]"},
      {NewMillisecondsFactory(), "MillisecondsFactory args must be of type *MillisecondsArguments[K]"},
      {NewMicrosecondsFactory(), "MicrosecondsFactory args must be of type *MicrosecondsArguments[K]"},
      {NewNanosecondsFactory(), "NanosecondsFactory args must be of type *NanosecondsArguments[K]"},
      {NewTraceIDFactory(), "TraceIDFactory args must be of type *TraceIDArguments[K]"},
      {NewSpanIDFactory(), "SpanIDFactory args must be of type *SpanIDArguments[K]"},
      {NewProfileIDFactory(), "ProfileIDFactory args must be of type *ProfileIDArguments[K]"},
      {NewHexFactory(), "HexFactory args must be of type *HexArguments[K]"},
      {NewBase64EncodeFactory(), "Base64EncodeFactory args must be of type *Base64EncodeArguments[K]"},
      {NewBase64DecodeFactory(), "Base64DecodeFactory args must be of type *Base64DecodeArguments[K]"},
      {NewDecodeFactory(), "DecodeFactory args must be of type *DecodeArguments[K]"},
      {NewIsInCIDRFactory(), "IsInCIDRFactory args must be of type *IsInCIDRArguments[K]"},
      {NewCommunityIDFactory(), "CommunityIDFactory args must be of type *CommunityIDArguments[K]"},
      {NewIsValidLuhnFactory(), "IsValidLuhnFactory args must be of type *IsValidLuhnArguments[K]"},
      {NewLogFactory(), "LogFactory args must be of type *LogArguments[K]"},
      {NewBoolFactory(), "BoolFactory args must be of type *BoolArguments[K]"},
      {NewDoubleFactory(), "DoubleFactory args must be of type *DoubleArguments[K]"},
      {NewIntFactory(), "IntFactory args must be of type *IntArguments[K]"},
      {NewStringFactory(), "StringFactory args must be of type *StringArguments[K]"},
      {NewIsBoolFactory(), "IsBoolFactory args must be of type *IsBoolArguments[K]"},
      {NewIsDoubleFactory(), "IsDoubleFactory args must be of type *IsDoubleArguments[K]"},
      {NewIsIntFactory(), "IsIntFactory args must be of type *IsIntArguments[K]"},
      {NewIsStringFactory(), "IsStringFactory args must be of type *IsStringArguments[K]"},
      {NewIsMapFactory(), "IsMapFactory args must be of type *IsMapArguments[K]"},
      {NewIsListFactory(), "IsListFactory args must be of type *IsListArguments[K]"},
      {NewIsEmptyFactory(), "IsEmptyFactory args must be of type *IsEmptyArguments[K]"},
      {NewCoalesceFactory(), "CoalesceFactory args must be of type *CoalesceArguments[K]"},
      {NewConcatFactory(), "ConcatFactory args must be of type *ConcatArguments[K]"},
      {NewSplitFactory(), "SplitFactory args must be of type *SplitArguments[K]"},
      {NewSubstringFactory(), "SubstringFactory args must be of type *SubstringArguments[K]"},
      {NewConvertCaseFactory(), "ConvertCaseFactory args must be of type *ConvertCaseArguments[K]"},
      {NewToLowerCaseFactory(), "ToLowerCaseFactory args must be of type *ToLowerCaseArguments[K]"},
      {NewToUpperCaseFactory(), "ToUpperCaseFactory args must be of type *ToUpperCaseArguments[K]"},
      {NewToSnakeCaseFactory(), "ToSnakeCaseFactory args must be of type *ToSnakeCaseArguments[K]"},
      {NewToCamelCaseFactory(), "ToCamelCaseFactory args must be of type *ToCamelCaseArguments[K]"},
      {NewTrimFactory(), "TrimFactory args must be of type *TrimArguments[K]"},
      {NewTrimPrefixFactory(), "TrimPrefixFactory args must be of type *TrimPrefixArguments[K]"},
      {NewTrimSuffixFactory(), "TrimSuffixFactory args must be of type *TrimSuffixArguments[K]"},
      {NewHasPrefixFactory(), "HasPrefixFactory args must be of type *HasPrefixArguments[K]"},
      {NewHasSuffixFactory(), "HasSuffixFactory args must be of type *HasSuffixArguments[K]"},
      {NewFormatFactory(), "FormatFactory args must be of type *FormatArguments[K]"},
      {NewParseSeverityFactory(), "ParseSeverityFactory args must be of type *ParseSeverityArguments[K"},
  };
  // (A record of one getter named Target would be Len's own.)
  const dyn::Arguments foreign(std::make_shared<const dyn::Params>(dyn::Params{{"Other", dyn::ParamKind::kBool}}));
  for (const auto& [f, text] : cases) {
    // The parser needs a record to fill in, so each of these factories must supply one.
    ASSERT_NE(f->CreateDefaultArguments(), nullptr) << f->Name();
    // Tries a missing record and then one whose single parameter fits none of these functions;
    // both must give the same message. The cast is needed because a braced list in a range-based
    // for must have elements of one type, and a bare nullptr has a type of its own.
    for (const dyn::Arguments* args : {static_cast<const dyn::Arguments*>(nullptr), &foreign}) {
      auto fn = f->CreateFunction(dyn::FunctionContext{}, args);
      // Stops at the first factory that accepts a wrong record, as the next line reads the error.
      ASSERT_FALSE(fn.ok()) << f->Name();
      EXPECT_EQ(fn.error().Message(), text);
    }
  }
}

using BindingTest = testutil::FunctionTest;

// Parameters bound by name (the upper camel case of the written name), counts and order.
TEST_F(BindingTest, StandardParametersBindByName) {
  // The slice is [2 1], in descending order, so that "asc" and "desc" give different results and
  // the first element is not the smallest. All rows of the table below share it.
  auto l = Attributes().PutEmptySlice("l");
  l.AppendEmpty().SetInt(2);
  l.AppendEmpty().SetInt(1);
  // Worked results on [2 1]: Filter keeps 2, as 1 is not above 1; MapEach returns the indexes 0
  // and 1; Reduce adds 0 + 2 + 1 = 3; Find takes the first element and maps it to 2 + 1 = 3. That
  // Find still sees 2 first after the ascending Sort shows that Sort does not reorder its source.
  // Named arguments may come in another order than the parameters, as in the second Find, but an
  // unnamed one may not follow a named one. A wrong name or count is refused while parsing.
  const std::pair<std::string, std::string> cases[] = {
      {R"(Sort(target = attributes["l"], order = "desc"))", "[]any [2 1]"},
      {R"(Sort(attributes["l"], order = "asc"))", "[]any [1 2]"},
      {R"(When(condition = () => true, true_value = 1, false_value = 2))", "int64 1"},
      {R"(Filter(source = attributes["l"], predicate = (i, x) => x > 1))", "pcommon.Slice [2]"},
      {R"(MapEach(source = attributes["l"], mapper = (i, x) => i))", "pcommon.Slice [0 1]"},
      {R"(Reduce(source = attributes["l"], seed = 0, accumulator = (a, i, x) => a + x))", "int64 3"},
      {R"(MapKeys(source = {"a": 1}, key_mapper = (k, v) => "b"))", "pcommon.Map {b:1}"},
      {R"(Any(source = attributes["l"], predicate = (i, x) => x == 1))", "bool true"},
      {R"(All(source = attributes["l"], predicate = (i, x) => x == 1))", "bool false"},
      {R"(Find(source = attributes["l"], predicate = (i, x) => true, mapper = (i, x) => x + 1))", "int64 3"},
      {R"(Find(attributes["l"], mapper = (i, x) => x + 1, predicate = (i, x) => true))", "int64 3"},
      {R"(Sort())", "parse: error while parsing arguments for call to \"Sort\": incorrect number of arguments. "
                    "Expected: 2 Received: 0"},
      {R"(Reduce(attributes["l"], 0))", "parse: error while parsing arguments for call to \"Reduce\": incorrect "
                                        "number of arguments. Expected: 3 Received: 2"},
      {R"(Find(attributes["l"], (i, x) => true, (i, x) => x, 1))",
       "parse: error while parsing arguments for call to \"Find\": incorrect number of arguments. Expected: 3 "
       "Received: 4"},
      {R"(Sort(target = attributes["l"], "desc"))",
       "parse: error while parsing arguments for call to \"Sort\": unnamed argument used after named argument"},
      {R"(Sort(attributes["l"], sort_order = "asc"))",
       "parse: error while parsing arguments for call to \"Sort\": no such parameter: sort_order"},
      {R"(Undefined(1))", "parse: undefined function \"Undefined\""},
  };
  // Results and parse errors share one table because Eval returns both as text, with "parse: " in
  // front of an error.
  for (const auto& [text, want] : cases) EXPECT_EQ(Eval(text), want) << text;
  // A separate slice for the two editors, as they change their target in place and would disturb
  // the rows above if they used the shared one.
  Attributes().PutEmptySlice("m").AppendEmpty().SetInt(1);
  // Removes the single element. If it stayed, the slice would read [1 1 2] at the end.
  EXPECT_EQ(Exec(R"(delete_index(target = attributes["m"], start_index = 0, end_index = 1))"), "");
  // The names are written with values before value, yet the result is [1 2]: the single value is
  // appended first and the list after it, whatever the order in the statement.
  EXPECT_EQ(Exec(R"(append(target = attributes["m"], values = [2], value = 1))"), "");
  EXPECT_EQ(Attr("m"), "pcommon.Slice [1 2]");
}

// A function without parameters (Now, UUID, UUIDv7) refuses written arguments with the count message.
TEST(RegistryTest, FunctionsWithoutParametersRefuseArguments) {
  // Parsing alone is tested here: an empty argument list is accepted, and one argument is refused
  // before any function could run.
  auto fs = StandardConverters<K>();
  auto now = [](const dyn::FunctionContext&, const dyn::Arguments*) -> Result<dyn::ExprFunc> {
    return dyn::ExprFunc([](const Context&, dyn::TCtx) -> Result<dyn::Value> { return dyn::Value::Int(1); });
  };
  fs.emplace("Now", FactoryOf<K>(dyn::NewFactory("Now", nullptr, now)));
  // This test has no fixture, so it builds its own parser from the table, with the test context's
  // path parser and settings that discard the logs.
  auto p = ktltest::Parser::New(fs, &ktltest::ParsePath, ktltest::NopSettings());
  ASSERT_OK(p);
  ASSERT_OK(p->ParseValueExpression("Now()"));
  // The argument count is compared with the number of parameters, here 0 expected and 1 received.
  // The message has no "parse: " in front because it is taken straight from the parser's error and
  // not through Eval.
  auto e = p->ParseValueExpression("Now(1)");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(),
            "error while parsing arguments for call to \"Now\": incorrect number of arguments. Expected: 0 Received: 1");
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
