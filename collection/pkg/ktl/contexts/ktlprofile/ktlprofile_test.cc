/*
 * Checks the profile context from path text down to the stored tree. The fixture builds one fully
 * populated profile, takes a record over it and parses with a function set whose Given() hands any
 * value to a write. Read and Write go through parser and record, while profile() and Snapshot()
 * look at the tree itself, so a test can compare what a path reports with what is stored. Build
 * must run before Read or Write, and the record current at the end is closed in TearDown. The last
 * test uses shared resource and scope tables without the fixture.
 */
#include "collection/pkg/ktl/contexts/ktlprofile/ktlprofile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxprofile/paths.h"
#include "collection/pkg/ktl/contexts/internal/ctxresource/ctxresource.h"
#include "collection/pkg/ktl/contexts/internal/ctxscope/ctxscope.h"
#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"
#include "core/log/encoder.h"
#include "core/log/logger.h"
#include "core/pdata/pprofile/profiles.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktlprofile {
namespace {

using ktl::Value;
using K = TransformContext;

// Sixteen distinct bytes, so a swapped or dropped byte shows in the text: byte 10 becomes 0a and
// byte 16 becomes 10 in kIDHex.
constexpr pprofile::ProfileID kID{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
constexpr std::string_view kIDHex = "0102030405060708090a0b0c0d0e0f10";

// The functions of these tests: set(target, value) and Given(), which yields the value a test
// put into the shared slot (so that a write can be given any value: times, identifiers, records).
std::map<std::string, ktl::Factory<K>> Functions(std::shared_ptr<Value> given) {
  // Starts from the shared test functions, which supply set, and adds Given next to them.
  auto fs = ctxtest::Functions<K>();
  fs.emplace("Given", ktl::NewFactory<K>("Given", nullptr,
                                         [given](const ktl::FunctionContext&, const ktl::Arguments*) -> Result<ktl::ExprFunc<K>> {
                                           // The slot is dereferenced when the statement runs, not
                                           // when it is parsed, so one parser serves every write.
                                           // The lambdas hold the shared pointer by value, which
                                           // keeps the slot alive as long as the parser or a
                                           // parsed statement needs it.
                                           return ktl::ExprFunc<K>([given](const Context&, K&) -> Result<Value> { return *given; });
                                         }));
  return fs;
}

// "<%T> <%v>" of a value.
std::string Show(const Value& v) { return ktlcommon::TypeName(v) + " " + ktlcommon::FormatValue(v); }

// A profiles tree with one profile whose every field is set, and a record over it.
class ProfileContextTest : public ::testing::Test {
 protected:
  // Build comes before the assertion on the parser: gtest calls TearDown even when SetUp fails,
  // and TearDown dereferences record_. The parser does not depend on the record, so tests can call
  // Build again and keep parsing with it.
  void SetUp() override {
    Build();
    auto parser = NewParser(Functions(given_), ctxtest::NopSettings());
    ASSERT_OK(parser);
    parser_.emplace(std::move(*parser));
  }
  // Closes whichever record is current. A test that closes record_ itself must store a new one
  // there before it ends, or the same record would be returned to the pool twice.
  void TearDown() override { record_->Close(); }

  // A new tree and a record over its profile.
  void Build() {
    // Null only on the first call. Later calls give the old record back before taking another,
    // which keeps one Close for each NewTransformContextPtr.
    if (record_ != nullptr) record_->Close();
    pd_ = pprofile::NewProfiles();
    auto d = pd_.Dictionary();
    // The order fixes the indices used below and in the tests: "cpu" is 1, "nanoseconds" 2,
    // "samples" 3, "count" 4, "k" 5 and "v" 6. The table has seven entries, so the next text
    // appended gets index 7.
    for (const char* s : {"", "cpu", "nanoseconds", "samples", "count", "k", "v"}) d.StringTable().Append(std::string(s));
    // Occupies position 0, so the real attribute lands at position 1 and the table length is 2.
    // The out-of-bounds message "[0, 2)" in a later test depends on this length.
    d.AttributeTable().AppendEmpty();
    auto kv = d.AttributeTable().AppendEmpty();
    // Index 5 is "k" in the string table; the value is held in the entry itself and not through an
    // index.
    kv.SetKeyStrindex(5);
    kv.Value().SetStr("v");
    auto rp = pd_.ResourceProfiles().AppendEmpty();
    rp.SetSchemaUrl("https://resource");
    rp.Resource().Attributes().PutStr("host", "a");
    auto sp = rp.ScopeProfiles().AppendEmpty();
    sp.SetSchemaUrl("https://scope");
    sp.Scope().SetName("profiler");
    auto p = sp.Profiles().AppendEmpty();
    p.SetProfileID(kID);
    p.SetTime(pcommon::Timestamp(1000));
    p.SetDurationNano(5);
    p.SetPeriod(10);
    // Type 1 and unit 2 read back as "cpu" and "nanoseconds"; the sample type below uses 3 and 4,
    // "samples" and "count". Four different indices make a mix-up of type and unit, or of the two
    // value types, visible.
    p.PeriodType().SetTypeStrindex(1);
    p.PeriodType().SetUnitStrindex(2);
    p.SampleType().SetTypeStrindex(3);
    p.SampleType().SetUnitStrindex(4);
    // Refers to the second attribute entry, the one with key "k", so the profile's attributes read
    // as map[k:v].
    p.AttributeIndices().Append(1);
    p.SetDroppedAttributesCount(2);
    p.OriginalPayload().FromRaw(std::vector<uint8_t>{'a', 'b', 'c'});
    p.SetOriginalPayloadFormat("pprof");
    // Only a value is set here. The stack and link indices keep their defaults, which the debug
    // rendering test relies on for its first sample.
    p.Samples().AppendEmpty().Values().Append(int64_t{42});
    // The record works on this same tree, so a write through a path shows up in profile() and in
    // Snapshot().
    record_ = NewTransformContextPtr(rp, sp, p, d);
  }

  // Walks down from pd_ on each call, so it follows a rebuilt tree and bypasses the record under
  // test.
  pprofile::Profile profile() const { return pd_.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0); }

  // Parse errors and evaluation errors come back through the same result, so a caller sees just
  // the message. Evaluation uses the record current at the time of the call.
  Result<Value> Read(std::string_view path) {
    auto e = parser_->ParseValueExpression(path);
    if (!e.ok()) return e.error();
    return e->Eval(Context(), *record_);
  }
  Error Write(std::string_view path, Value v) {
    *given_ = std::move(v);
    // The target path is spliced into the statement text while the value travels through the slot.
    // This allows values that have no literal in the language, such as a sample list or an
    // identifier object. The path must therefore be valid statement text, with its key quotes
    // included.
    auto s = parser_->ParseStatement("set(" + std::string(path) + ", Given())");
    if (!s.ok()) return s.error();
    return s->Execute(Context(), *record_).err;
  }
  // The whole tree, dictionary included, as bytes.
  std::string Snapshot() const {
    // Serializing the whole tree lets one string comparison catch any stored change, including a
    // text or attribute entry left behind in the dictionary by a write that failed later.
    auto b = pprofile::ProtoMarshaler().MarshalProfiles(pd_);
    return b.ok() ? *b : b.error().Message();
  }

  pprofile::Profiles pd_ = pprofile::NewProfiles();
  std::shared_ptr<Value> given_ = std::make_shared<Value>();
  std::optional<Parser> parser_;
  // Null until the first Build. Ownership stays with the pool; the fixture merely has to close it.
  TransformContext* record_ = nullptr;
};

// One record serves all cases, since reads are not expected to change it. Both the type and the
// text are compared, so an int64 returned where a time is wanted fails even if the number is
// right.
TEST_F(ProfileContextTest, Reads) {
  struct Case {
    const char* path;
    std::string want;
  };
  // Some paths omit the `profile.` prefix, which this parser accepts because
  // EnablePathContextNames is not given. The start time of 1000 nanoseconds appears as
  // 00:00:00.000001 through `time` and as plain 1000 through `time_unix_nano`. An absent attribute
  // key yields nil and not an error.
  const Case cases[] = {
      {"profile.profile_id", "pprofile.ProfileID " + std::string(kIDHex)},
      {"profile_id.string", "string " + std::string(kIDHex)},
      {"profile.time", "time.Time 1970-01-01 00:00:00.000001 +0000 UTC"},
      {"profile.time_unix_nano", "int64 1000"},
      {"profile.duration", "int64 5"},
      {"profile.duration_unix_nano", "int64 5"},
      {"profile.period", "int64 10"},
      {"profile.period_type", "pprofile.ValueType pprofile.ValueType"},
      {"profile.period_type.type", "string cpu"},
      {"profile.period_type.unit", "string nanoseconds"},
      {"profile.sample_type.type", "string samples"},
      {"sample_type.unit", "string count"},
      {"profile.sample", "pprofile.SampleSlice pprofile.SampleSlice"},
      {"profile.attribute_indices", "[]int64 [1]"},
      {"profile.attributes", "pcommon.Map map[k:v]"},
      {"profile.attributes[\"k\"]", "string v"},
      {"attributes[\"absent\"]", "<nil> <nil>"},
      {"profile.dropped_attributes_count", "int64 2"},
      {"profile.original_payload", "[]uint8 [97 98 99]"},
      {"profile.original_payload_format", "string pprof"},
      {"profile.cache", "pcommon.Map map[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto v = Read(c.path);
    ASSERT_OK(v);
    EXPECT_EQ(Show(*v), c.want);
  }
}

// Every write: the value given, then either the read of a path afterwards or the exact error. A
// failed write leaves the whole tree (dictionary included) as it was.
TEST_F(ProfileContextTest, Writes) {
  // Two samples, the first with values and the second blank, held outside the tree so that the
  // write has to bring them in.
  auto other = pprofile::NewSampleSlice();
  other.AppendEmpty().Values().Append(int64_t{1}, int64_t{2});
  other.AppendEmpty();
  auto vt = pprofile::NewProfile();  // a value type outside the tree: type 3, unit 4
  vt.SampleType().SetTypeStrindex(3);
  vt.SampleType().SetUnitStrindex(4);
  // Builds a list typed as []int64, the same form that reading `attribute_indices` returns.
  auto ints = [](std::vector<int64_t> v) {
    auto l = std::make_shared<ktlcommon::TypedList>();
    l->elem = ktlcommon::ElemKind::kInt64;
    l->ints = std::move(v);
    return Value::Typed(std::move(l));
  };
  // Builds an untyped list whose elements carry their own kinds, so one case can mix an int64 with
  // a float64 and reach the check made on each element.
  auto plain = [](std::vector<Value> v) { return Value::List(std::make_shared<const ktlcommon::PlainList>(std::move(v))); };
  // Thirty-two digits, the right length for an identifier. The cases cut or extend it: 31 digits
  // give the "32 hex characters" error, 33 give the odd-length error, and 31 plus "g" has the
  // right length but fails on the invalid byte.
  const std::string zeros(32, '0');

  struct Case {
    const char* path;
    Value value;
    const char* read_path;  // read after a successful write
    std::string want;       // the read, or the error
    bool fails = false;
  };
  // Successful cases often read through a sibling path, so a time written as 2000 nanoseconds must
  // also appear in `time_unix_nano`. Writes to 32-bit fields keep the low bits: 4294967297 is 2^32
  // + 1 and reads back as 1, while -1 stays -1. Messages are compared whole, and only the value
  // type paths put the path name in front of theirs.
  const Case cases[] = {
      {"profile.profile_id", ctxutil::NewObject(pprofile::ProfileID{{0xff}}), "profile.profile_id.string",
       "string ff000000000000000000000000000000"},
      {"profile.profile_id", ctxutil::NewObject(pprofile::ProfileID{}), "", "profile ids must not be empty", true},
      {"profile.profile_id", Value::Str(std::string(kIDHex)), "", "expects pprofile.ProfileID but got string", true},
      {"profile.profile_id", Value(), "", "setting a value to nil is not supported", true},
      {"profile.profile_id.string", Value::Str("FFEEDDCCBBAA99887766554433221100"), "profile.profile_id",
       "pprofile.ProfileID ffeeddccbbaa99887766554433221100"},
      {"profile.profile_id.string", Value::Str(zeros), "", "profile ids must not be empty", true},
      {"profile.profile_id.string", Value::Str(zeros.substr(1)), "", "profile ids must be 32 hex characters", true},
      {"profile.profile_id.string", Value::Str(zeros + "0"), "", "encoding/hex: odd length hex string", true},
      {"profile.profile_id.string", Value::Str(zeros.substr(1) + "g"), "", "encoding/hex: invalid byte: U+0067 'g'",
       true},
      {"profile.profile_id.string", Value::Int(1), "", "expects string but got int64", true},
      {"profile.time", Value::TimeOf({2000, nullptr}), "profile.time_unix_nano", "int64 2000"},
      {"profile.time", Value::Int(2000), "", "expects time.Time but got int64", true},
      {"profile.time_unix_nano", Value::Int(1000000), "profile.time", "time.Time 1970-01-01 00:00:00.001 +0000 UTC"},
      {"profile.time_unix_nano", Value::Float(1), "", "expects int64 but got float64", true},
      {"profile.duration", Value::Int(7), "profile.duration_unix_nano", "int64 7"},
      {"profile.duration_unix_nano", Value::Int(0), "profile.duration", "int64 0"},
      {"profile.duration", Value::Int(-1), "", "duration_unix_nano must be non-negative", true},
      {"profile.duration_unix_nano", Value::Int(-1), "", "duration_unix_nano must be non-negative", true},
      {"profile.period", Value::Int(-3), "profile.period", "int64 -3"},
      {"profile.period", Value::Str("3"), "", "expects int64 but got string", true},
      {"profile.period_type", ctxutil::NewObject(vt.SampleType()), "profile.period_type.type", "string samples"},
      {"profile.period_type", Value::Str("cpu"), "",
       "path \"profile.period_type\" expects pprofile.ValueType but got string", true},
      {"profile.period_type", Value(), "",
       "path \"profile.period_type\" setting a value to nil is not supported", true},
      {"profile.sample_type.type", Value::Str("cpu"), "profile.sample_type.type", "string cpu"},
      {"profile.sample_type.unit", Value::Int(1), "",
       "path \"profile.sample_type.unit\" expects string but got int64", true},
      {"profile.sample", ctxutil::NewObject(other.view()), "profile.sample", "pprofile.SampleSlice pprofile.SampleSlice"},
      {"profile.sample", Value::Str("x"), "", "expects pprofile.SampleSlice but got string", true},
      {"profile.attribute_indices", ints({4294967297, -1}), "profile.attribute_indices", "[]int64 [1 -1]"},
      {"profile.attribute_indices", plain({Value::Int(2), Value::Float(1)}), "",
       "invalid value type provided for a slice of int32: float64, expected int64", true},
      {"profile.attribute_indices", Value::Str("1"), "", "cannot set a slice of string from a value type: int32", true},
      {"profile.attributes", Value(), "profile.attributes", "pcommon.Map map[]"},
      {"profile.attributes", Value::Int(1), "", "failed to convert type int64 into pcommon.Map", true},
      {"profile.attributes[\"n\"]", Value::Int(1), "profile.attributes", "pcommon.Map map[k:v n:1]"},
      {"profile.attributes[\"k\"][\"x\"]", Value::Int(1), "", "type Str does not support string indexing", true},
      {"profile.dropped_attributes_count", Value::Int(4294967297), "profile.dropped_attributes_count", "int64 1"},
      {"profile.dropped_attributes_count", Value::Bool(true), "", "expects int64 but got bool", true},
      {"profile.original_payload", Value::Bytes("xyz"), "profile.original_payload", "[]uint8 [120 121 122]"},
      {"profile.original_payload", Value::Str("xyz"), "", "expects []uint8 but got string", true},
      {"profile.original_payload_format", Value::Str("jfr"), "profile.original_payload_format", "string jfr"},
      {"profile.original_payload_format", Value(), "", "setting a value to nil is not supported", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " <- " + Show(c.value));
    // A fresh tree for each case keeps earlier writes from leaking in; setting "n" must give
    // exactly map[k:v n:1].
    Build();
    // Taken after Build and before the write, as it is the reference for the failure branch.
    const std::string before = Snapshot();
    Error err = Write(c.path, c.value);
    if (c.fails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
      // The message alone would not show a write that failed halfway, for example after interning
      // a text.
      EXPECT_EQ(Snapshot(), before);
      continue;
    }
    ASSERT_OK(err);
    // Only reached for successful writes; failing cases leave read_path empty and have continued
    // above.
    auto v = Read(c.read_path);
    ASSERT_OK(v);
    EXPECT_EQ(Show(*v), c.want);
  }
}

// period_type and sample_type texts live in the string table: a write of the text the index
// already names changes nothing, a new text is appended once and reused, index 0 (or one outside
// the table) is always replaced by an interned index.
TEST_F(ProfileContextTest, ValueTypeStringsAreInterned) {
  // Copies the table out on each call, so `initial` stays fixed while the table grows.
  auto strings = [&] { return pd_.Dictionary().StringTable().AsRaw(); };
  const auto initial = strings();
  // The unit index is 2 and already names "nanoseconds", so neither the table nor the index may
  // change.
  ASSERT_OK(Write("profile.period_type.unit", Value::Str("nanoseconds")));
  EXPECT_EQ(strings(), initial);
  EXPECT_EQ(profile().PeriodType().UnitStrindex(), 2);

  // The first write appends "ms" at index 7, behind the seven initial texts. The second goes
  // through the other value type and must find that entry, so the table grows by one and not by
  // two.
  ASSERT_OK(Write("profile.period_type.unit", Value::Str("ms")));
  ASSERT_OK(Write("profile.sample_type.unit", Value::Str("ms")));
  auto grown = initial;
  grown.push_back("ms");
  EXPECT_EQ(strings(), grown);
  EXPECT_EQ(profile().PeriodType().UnitStrindex(), 7);
  EXPECT_EQ(profile().SampleType().UnitStrindex(), 7);

  // An existing text at another index is found, not appended.
  ASSERT_OK(Write("profile.sample_type.type", Value::Str("cpu")));
  // The sample type moves from 3, "samples", to 1, the entry that the period type uses as well.
  // Interning shares entries, so index equality is the proof here and not just equal text.
  EXPECT_EQ(profile().SampleType().TypeStrindex(), 1);
  EXPECT_EQ(strings(), grown);

  // Index 0 names "" but is replaced: "" is interned at its first place, 0 itself.
  profile().SampleType().SetTypeStrindex(0);
  ASSERT_OK(Write("profile.sample_type.type", Value::Str("")));
  EXPECT_EQ(profile().SampleType().TypeStrindex(), 0);

  // Indices outside the table fail the read and are replaced by a write.
  profile().SampleType().SetTypeStrindex(70);
  // Covers both ends of the range: 70 lies past the eight entries the table has by now, and -1
  // lies before the first.
  profile().PeriodType().SetUnitStrindex(-1);
  EXPECT_EQ(Read("profile.sample_type.type").error().Message(),
            "path \"profile.sample_type.type\" with strindex 70 is out of range");
  EXPECT_EQ(Read("profile.period_type.unit").error().Message(),
            "path \"profile.period_type.unit\" with strindex -1 is out of range");
  ASSERT_OK(Write("profile.sample_type.type", Value::Str("cpu")));
  ASSERT_OK(Write("profile.period_type.unit", Value::Str("ms")));
  // Both texts were present already, so the bad indices become 1 and 7 and the table keeps its
  // eight entries.
  EXPECT_EQ(profile().SampleType().TypeStrindex(), 1);
  EXPECT_EQ(profile().PeriodType().UnitStrindex(), 7);
  EXPECT_EQ(strings(), grown);
}

// Follows the sample list into the tree, which the table of writes cannot do because a sample
// slice prints as its type name only.
TEST_F(ProfileContextTest, SampleWrites) {
  auto other = pprofile::NewSampleSlice();
  other.AppendEmpty().Values().Append(int64_t{1}, int64_t{2});
  // The fixture adds no stacks, so index 3 names nothing there; the write still succeeds and
  // carries the index over as it is.
  other.AppendEmpty().SetStackIndex(3);
  ASSERT_OK(Write("profile.sample", ctxutil::NewObject(other.view())));
  ASSERT_EQ(profile().Samples().Len(), 2);
  EXPECT_EQ(profile().Samples().At(0).Values().AsRaw(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(profile().Samples().At(1).StackIndex(), 3);
  // A deep copy: the source list is untouched by later writes to the profile.
  profile().Samples().At(1).SetStackIndex(4);
  // The profile's copy now says 4; a shared element would show 4 here too.
  EXPECT_EQ(other.At(1).StackIndex(), 3);
  // The profile's own list onto itself changes nothing; nil empties it.
  ASSERT_OK(Write("profile.sample", ctxutil::NewObject(profile().Samples())));
  // Source and target are the same list, so an implementation that cleared the target before
  // copying would end with 0 samples.
  EXPECT_EQ(profile().Samples().Len(), 2);
  ASSERT_OK(Write("profile.sample", Value()));
  EXPECT_EQ(profile().Samples().Len(), 0);
}

// These paths must be refused while parsing, before any record is involved, so a bad configuration
// cannot get as far as running.
TEST_F(ProfileContextTest, PathErrorsAtParseTime) {
  const std::string ref(ctxprofile::kPathReference);
  // Builds the full expected message. The defaults suit the profile's own paths; the resource and
  // scope cases pass their own context name and reference, since the resolver of the named context
  // reports the error.
  auto segment = [&](const char* seg, const char* path, const char* context = "profile",
                     std::string_view reference = ctxprofile::kPathReference) {
    return "segment \"" + std::string(seg) + "\" from path \"" + path +
           "\" is not a valid path nor a valid KTL keyword for the " + context + " context - review " +
           std::string(reference) + " to see all valid paths";
  };
  struct Case {
    const char* path;
    std::string error;  // a part of the parse error
  };
  // The segment blamed differs by path: `profile_id.hex` names "hex", but `period_type.foo` names
  // "period_type". Leftover sections and unused keys have messages of their own. The cache cases
  // show that the record's scratch map is reachable only under the profile context or without a
  // prefix, and that the error spells out the replacement.
  const Case cases[] = {
      {"profile.profile_id.hex", segment("hex", "profile.profile_id.hex")},
      {"profile.period_type.foo", segment("period_type", "profile.period_type.foo")},
      {"profile.sample_type.type.x", "the path section \"x\" was not used by the context"},
      {"profile.nope", segment("nope", "profile.nope")},
      {"nope", segment("nope", "nope")},
      {"profile", segment("profile", "profile")},
      {"profile.time[\"x\"]", "the keys indexing \"time\" were not used by the context"},
      {"profile.time.x", "the path section \"x\" was not used by the context"},
      {"resource.nope", segment("nope", "resource.nope", "resource", ctxresource::kPathReference)},
      {"scope.nope", segment("nope", "scope.nope", "scope", ctxscope::kPathReference)},
      {"resource.cache[\"x\"]",
       "access to cache must be performed using the same context, please replace \"resource.cache[x]\" with "
       "\"profile.cache[x]\""},
      {"instrumentation_scope.cache",
       "access to cache must be performed using the same context, please replace \"instrumentation_scope.cache\" "
       "with \"profile.cache\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto e = parser_->ParseValueExpression(c.path);
    ASSERT_FALSE(e.ok());
    // Searches for a part of the message because the parser may wrap the context's error in text
    // of its own.
    EXPECT_NE(e.error().Message().find(c.error), std::string::npos) << e.error().Message();
  }
  // The bare upper-case name is taken as an enum symbol and reaches the context's ParseEnum, which
  // rejects every symbol. The error surfaces from parsing and not from evaluating the condition.
  auto cond = parser_->ParseCondition("profile.period == PERIOD_ONE");
  ASSERT_FALSE(cond.ok());
  EXPECT_NE(cond.error().Message().find("enum symbol, PERIOD_ONE, not found"), std::string::npos)
      << cond.error().Message();
}

// Uses the prefixed and the bare spelling in turn, so it also shows that both lead to the same
// map.
TEST_F(ProfileContextTest, Cache) {
  // The cache starts empty, so this write has to create the inner map under "a" before it can set
  // "b".
  ASSERT_OK(Write("cache[\"a\"][\"b\"]", Value::Int(1)));
  auto v = Read("profile.cache[\"a\"]");
  ASSERT_OK(v);
  EXPECT_EQ(Show(*v), "pcommon.Map map[b:1]");
  // A plain map is not the cache's own type; writing it converts the entries and replaces the
  // whole content, so "a" from above is gone and one entry remains.
  auto plain = std::make_shared<ktlcommon::PlainMap>();
  plain->emplace("x", Value::Str("y"));
  ASSERT_OK(Write("profile.cache", Value::Map(plain)));
  EXPECT_EQ(Show(*Read("cache")), "pcommon.Map map[x:y]");
  // The cache is never part of the telemetry.
  EXPECT_EQ(record_->GetCache().Len(), 1);
}

// Builds a second parser with the option set and runs its expressions on the fixture's record. The
// option affects parsing alone, so the record needs no counterpart.
TEST_F(ProfileContextTest, PathContextNames) {
  auto p = NewParser(Functions(given_), ctxtest::NopSettings(), {EnablePathContextNames()});
  ASSERT_OK(p);
  // At least one path for each accepted context name. Each is evaluated too, which shows that the
  // name is routed to a working getter and not merely accepted.
  for (const char* ok : {"profile.period", "resource.attributes[\"host\"]", "scope.name", "instrumentation_scope.name",
                         "profile.cache", "kescol.client.addr"}) {
    SCOPED_TRACE(ok);
    auto e = p->ParseValueExpression(ok);
    ASSERT_OK(e);
    EXPECT_OK(e->Eval(Context(), *record_));
  }
  // The fixture's parser would accept this as the profile's period; with the option set, the
  // missing prefix is an error.
  auto bare = p->ParseValueExpression("period");
  ASSERT_FALSE(bare.ok());
  EXPECT_NE(bare.error().Message().find("missing context name for path \"period\""), std::string::npos)
      << bare.error().Message();
  // A well-formed path whose context name is not among the five the option lists.
  auto other = p->ParseValueExpression("span.name");
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().Message().find("context \"span\" from path \"span.name\" is not valid"), std::string::npos)
      << other.error().Message();
}

// A record from the pool holds nothing of the item it served before.
TEST_F(ProfileContextTest, PooledRecordsStartEmpty) {
  ASSERT_OK(Write("cache[\"left\"]", Value::Str("over")));
  // Remembers the address so the test can tell that the pool handed out the same object again;
  // with a different object the checks below would prove nothing about clearing.
  TransformContext* first = record_;
  first->Close();
  auto rp = pprofile::NewProfiles();
  auto r = rp.ResourceProfiles().AppendEmpty();
  auto sp = r.ScopeProfiles().AppendEmpty();
  sp.Scope().SetName("second");
  auto p = sp.Profiles().AppendEmpty();
  // Replaces the closed pointer before anything reads it. From here Read works on the new tree,
  // while pd_ and profile() still refer to the fixture's own.
  record_ = NewTransformContextPtr(r, sp, p, rp.Dictionary());
  EXPECT_EQ(record_, first);  // the same thread gets the record back
  EXPECT_EQ(record_->GetCache().Len(), 0);
  EXPECT_EQ(record_->GetProfile().orig(), p.orig());
  EXPECT_EQ(record_->GetProfilesDictionary().orig(), rp.Dictionary().orig());
  // The earlier scope was named "profiler", so a stale scope handle would show up here.
  EXPECT_EQ(Show(*Read("scope.name")), "string second");
  // An identifier that was never set reads as 32 zeros without an error, although writing that
  // same text is refused.
  EXPECT_EQ(Show(*Read("profile.profile_id.string")), "string " + std::string(32, '0'));
  // A new, empty dictionary.
  EXPECT_EQ(Read("profile.period_type.type").error().Message(),
            "path \"profile.period_type.type\" with strindex 0 is out of range");
  // Options run on the record in order.
  record_->Close();
  // Filled by two options that each push their number; {1, 2} shows that both ran, once each and
  // in the order given.
  std::vector<int> order;
  record_ = NewTransformContextPtr(r, sp, p, rp.Dictionary(),
                                   {[&](TransformContext&) { order.push_back(1); }, [&](TransformContext&) { order.push_back(2); }});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Positions from outside the dictionary fail every attribute read and the keyed write with the
// read's message, and the failed write leaves the tree as it was; a whole write does not read the
// old positions and replaces them.
TEST_F(ProfileContextTest, AttributePositionsOutsideTheDictionary) {
  // The profile now lists positions 1 and 9, while the attribute table has two entries. Position 1
  // is still good, and a keyed read of "k" would find its match there, so the test shows that a
  // match does not excuse the bad position after it.
  profile().AttributeIndices().Append(9);
  const std::string before = Snapshot();
  const std::string want = "attribute index 9 out of bounds [0, 2)";
  EXPECT_EQ(Read("profile.attributes").error().Message(), want);
  EXPECT_EQ(Read("profile.attributes[\"k\"]").error().Message(), want);
  // The key exists and only its value would change, yet the write is refused for the unrelated
  // position 9.
  EXPECT_EQ(Write("profile.attributes[\"k\"]", Value::Str("w")).Message(), want);
  EXPECT_EQ(Snapshot(), before);
  // This path returns the stored numbers without resolving them, so it keeps working and can be
  // used to find the bad position.
  auto indices = Read("profile.attribute_indices");
  ASSERT_OK(indices);
  EXPECT_EQ(Show(*indices), "[]int64 [1 9]");
  ASSERT_OK(Write("profile.attributes", Value()));
  EXPECT_EQ(Show(*Read("profile.attribute_indices")), "[]int64 []");
}

// The debug entries of a statement sequence write the record under "TransformContext": resource,
// scope, the profile with its indices resolved through the dictionary, and the cache, in this order.
// The JSON is read back with its key order; a profile writes one "sample" entry per sample.
TEST_F(ProfileContextTest, DebugRendering) {
  using nlohmann::ordered_json;
  // Builds one full chain behind stack 1: it lists location 1, which names mapping 1 and, through
  // its line, function 1. Each table gets an empty entry first, so the entries with content sit at
  // position 1 and a lookup that ignored its index would render blanks.
  auto d = pd_.Dictionary();
  d.StringTable().Append(std::string("main"), std::string("app.go"), std::string("/bin/app"));  // 7, 8, 9
  d.MappingTable().AppendEmpty();
  auto m = d.MappingTable().AppendEmpty();
  m.SetFilenameStrindex(9);
  m.SetMemoryStart(4096);
  d.FunctionTable().AppendEmpty();
  auto f = d.FunctionTable().AppendEmpty();
  f.SetNameStrindex(7);
  f.SetFilenameStrindex(8);
  f.SetStartLine(3);
  d.LocationTable().AppendEmpty();
  auto loc = d.LocationTable().AppendEmpty();
  loc.SetMappingIndex(1);
  loc.SetAddress(16);
  auto line = loc.Lines().AppendEmpty();
  line.SetFunctionIndex(1);
  line.SetLineNumber(12);
  d.StackTable().AppendEmpty();
  d.StackTable().AppendEmpty().LocationIndices().Append(1);
  d.LinkTable().AppendEmpty();
  // Only the first byte is set, so the span identifier renders as "ab" followed by fourteen zeros;
  // the trace identifier stays unset and renders as zeros.
  d.LinkTable().AppendEmpty().SetSpanID(pcommon::SpanID{{0xab}});
  // The fixture's sample still has stack, link and no attributes at their defaults. This second
  // one uses stack 1, link 1 and attribute 1, and has a timestamp but no values, so the two
  // entries differ in every part.
  auto second = profile().Samples().AppendEmpty();
  second.SetStackIndex(1);
  second.SetLinkIndex(1);
  second.AttributeIndices().Append(1);
  second.TimestampsUnixNano().Append(uint64_t{99});

  // Collects the encoded entries in memory, one string per log entry.
  auto sink = std::make_shared<log::BufferSyncer>();
  component::TelemetrySettings settings = ctxtest::NopSettings();
  // The sequence logs its progress at debug level, so the core has to admit that level or the sink
  // would stay empty.
  settings.Logger = log::Logger(log::NewCore(
      log::NewJSONEncoder(log::EncoderConfig{
          .level_key = "", .time_key = "", .name_key = "", .caller_key = "", .stacktrace_key = ""}),
      sink, log::MinLevel(log::Level::kDebug)));
  auto parser = NewParser(ctxtest::Functions<K>(), settings);
  ASSERT_OK(parser);
  // Writes to the cache only, so the profile is the same in both entries and the cache alone shows
  // the effect of the statement.
  auto statements = parser->ParseStatements({"set(cache[\"seen\"], profile.period_type.type)"});
  ASSERT_OK(statements);
  ASSERT_OK(NewStatementSequence(*statements, settings).Execute(Context(), *record_));

  const std::vector<std::string> lines = sink->Lines();
  // One entry before the first statement and one after the single statement.
  ASSERT_EQ(lines.size(), 2u);
  // The keys of "profile" in order, repeated ones included (a parsed object keeps one of each).
  std::vector<std::string> profile_keys;
  std::string entry;
  // The callback sees each key as it is parsed, before repeated keys collapse. Depth 2 holds the
  // keys directly under "TransformContext" and depth 3 the keys one level further in, so `entry`
  // tells whether a depth 3 key belongs to "profile". Returning true keeps every element in the
  // parsed result.
  const ordered_json before = ordered_json::parse(lines[0], [&](int depth, ordered_json::parse_event_t e, ordered_json& j) {
    if (e != ordered_json::parse_event_t::key) return true;
    if (depth == 2) entry = j.get<std::string>();
    if (depth == 3 && entry == "profile") profile_keys.push_back(j.get<std::string>());
    return true;
  });
  EXPECT_EQ(before["msg"], "initial TransformContext before executing StatementSequence");
  // Holds the second sample only, since the later of two equal keys wins in the parsed object. Key
  // order takes part in the comparison because both sides are ordered_json.
  const ordered_json golden = ordered_json::parse(R"json({
    "resource": {"attributes": {"host": "a"}, "dropped_attribute_count": 0},
    "scope": {"attributes": {}, "dropped_attribute_count": 0, "name": "profiler", "version": ""},
    "profile": {
      "sample_type": {"type": "samples", "unit": "count", "aggregation_temporality": 0},
      "sample": {
        "locations": [
          {"address": 16,
           "mapping": {"filename": "/bin/app", "memory_start": 4096, "memory_limit": 0, "file_offset": 0},
           "lines": [{"line": 12, "column": 0,
                      "function": {"name": "main", "system_name": "", "filename": "app.go", "start_line": 3}}],
           "attributes": []}],
        "values": [],
        "attributes": [{"key": "k", "value": "v"}],
        "link": {"trace_id": "00000000000000000000000000000000", "span_id": "ab00000000000000"},
        "timestamps_unix_nano": [{"timestamp_unix_nano": 99}]},
      "time_nanos": 1000,
      "duration_nanos": 5,
      "period_type": {"type": "cpu", "unit": "nanoseconds", "aggregation_temporality": 0},
      "period": 10,
      "profile_id": "0102030405060708090a0b0c0d0e0f10",
      "dropped_attributes_count": 2,
      "original_payload_format": "pprof",
      "original_payload": "abc",
      "attributes": [{"key": "k", "value": "v"}]},
    "cache": {}})json");
  EXPECT_EQ(before["TransformContext"], golden) << before["TransformContext"].dump(2);
  // The first of the two "sample" entries, which the parsed object does not keep.
  EXPECT_NE(lines[0].find(R"("sample":{"locations":[],"values":[{"value":42}],"attributes":[],"timestamps_unix_nano":[]},"sample":{)"),
            std::string::npos)
      << lines[0];
  // "sample" appears twice in a row, once per sample, which the golden object cannot show.
  EXPECT_EQ(profile_keys,
            (std::vector<std::string>{"sample_type", "sample", "sample", "time_nanos", "duration_nanos", "period_type",
                                      "period", "profile_id", "dropped_attributes_count", "original_payload_format",
                                      "original_payload", "attributes"}));

  // After the statement the cache holds what it wrote.
  const ordered_json after = ordered_json::parse(lines[1]);
  // The record is rendered anew for this entry; the first one had an empty cache, and "cpu" is the
  // text behind the period type's index 1.
  EXPECT_EQ(after["msg"], "TransformContext after statement execution");
  EXPECT_EQ(after["TransformContext"]["cache"], ordered_json::parse(R"({"seen": "cpu"})"));
}

// A failed lookup does not stop the rendering: every entry is written and the failures come back
// joined, here under "TransformContextError".
TEST_F(ProfileContextTest, DebugRenderingOfBadPositions) {
  using nlohmann::ordered_json;
  // Two independent faults in different parts of the profile: attribute position 9 with two
  // entries in the table, and string index 70 with seven.
  profile().AttributeIndices().Append(9);
  profile().PeriodType().SetUnitStrindex(70);
  auto enc = log::NewJSONEncoder(log::EncoderConfig{
      .message_key = "", .level_key = "", .time_key = "", .name_key = "", .caller_key = "", .stacktrace_key = ""});
  // The shared pointer is built from an empty owner and the raw record, so it points to the record
  // without owning it. Dropping the field deletes nothing, and the record stays with the fixture
  // until TearDown closes it.
  const ordered_json entry = ordered_json::parse(enc->EncodeEntry(
      log::Entry{}, std::vector<log::Field>{log::Object(
                        "TransformContext", std::shared_ptr<const log::ObjectMarshaler>(std::shared_ptr<const void>(), record_))}));
  const ordered_json& tc = entry["TransformContext"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : tc.items()) keys.push_back(k);
  // "cache" comes after the failing profile, so its presence shows that the rendering went on.
  EXPECT_EQ(keys, (std::vector<std::string>{"resource", "scope", "profile", "cache"}));
  // The type still resolves; only the unit with the bad index is left blank.
  EXPECT_EQ(tc["profile"]["period_type"], ordered_json::parse(R"({"type": "cpu", "unit": "", "aggregation_temporality": 0})"));
  // The bad position keeps its place as a blank entry, so the list is as long as the profile's
  // list of positions.
  EXPECT_EQ(tc["profile"]["attributes"], ordered_json::parse(R"([{"key": "k", "value": "v"}, {"key": "", "value": ""}])"));
  // The messages follow the order of rendering, period type before attributes, and not the order
  // in which the test broke them.
  EXPECT_EQ(entry["TransformContextError"], "string index out of bounds: 70\nattribute index out of bounds: 9");
}

// The resource and scope paths through the profile context's parser and record: the tables' tree
// is mirrored into a profiles tree (resource, scope and both schema URLs), which the record serves.
TEST(ProfileContextHigherPaths, ResourceAndScopeTables) {
  auto parser = NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings());
  ASSERT_OK(parser);
  // Holds on to every tree made below, because the records work on the trees' contents and are
  // used after the callback has returned. The shared pointer lets the callback own the list even
  // when it is copied.
  auto trees = std::make_shared<std::vector<pprofile::Profiles>>();
  ctxtest::ContextUnderTest<K> c{*parser, [trees](ctxtest::Tree& t) {
                                   pprofile::Profiles pd = trees->emplace_back(pprofile::NewProfiles());
                                   auto rp = pd.ResourceProfiles().AppendEmpty();
                                   t.resource.CopyTo(rp.Resource());
                                   // The schema URLs belong to the containers and not to the
                                   // resource or the scope, so copying those two does not bring
                                   // the URLs along. The record reaches them through its two
                                   // containers.
                                   rp.SetSchemaUrl(t.resource_spans.SchemaUrl());
                                   auto sp = rp.ScopeProfiles().AppendEmpty();
                                   t.scope.CopyTo(sp.Scope());
                                   sp.SetSchemaUrl(t.scope_spans.SchemaUrl());
                                   // The profile itself stays blank; the prefixes used below lead
                                   // to the resource and the scope only.
                                   return NewTransformContextPtr(rp, sp, sp.Profiles().AppendEmpty(), pd.Dictionary());
                                 }};
  ctxtest::RunResourceTable(c, "resource.");
  ctxtest::RunScopeTable(c, "scope.");
  // The older prefix goes through the same resolver as `scope.`, so the same table has to pass
  // unchanged.
  ctxtest::RunScopeTable(c, "instrumentation_scope.");
}

}  // namespace
}  // namespace kes::ktlprofile
