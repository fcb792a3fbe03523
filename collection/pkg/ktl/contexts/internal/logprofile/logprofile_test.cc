#include "collection/pkg/ktl/contexts/internal/logprofile/logprofile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log/encoder.h"
#include "core/pdata/pprofile/profiles.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl::logprofile {
namespace {

using nlohmann::ordered_json;

// What one object field writes through the JSON encoder of log entries: the entry's text.
std::string EncodeText(std::shared_ptr<const log::ObjectMarshaler> v) {
  auto enc = log::NewJSONEncoder(log::EncoderConfig{
      .message_key = "", .level_key = "", .time_key = "", .name_key = "", .caller_key = "", .stacktrace_key = ""});
  const std::vector<log::Field> fields = {log::Object("o", std::move(v))};
  return enc->EncodeEntry(log::Entry{}, fields);
}

// The object under "o" (the last of repeated keys) and the error text the encoder wrote beside it.
struct Encoded {
  ordered_json object;
  std::string error;
};
Encoded Encode(std::shared_ptr<const log::ObjectMarshaler> v) {
  ordered_json entry = ordered_json::parse(EncodeText(std::move(v)));
  return Encoded{entry["o"], entry.value("oError", "")};
}

// The entries of the object under "o" in written order, repeated keys included.
std::vector<std::pair<std::string, ordered_json>> EntriesInOrder(const std::string& text) {
  std::vector<std::pair<std::string, ordered_json>> entries;
  const ordered_json whole =
      ordered_json::parse(text, [&](int depth, ordered_json::parse_event_t event, ordered_json& parsed) {
        if (depth != 2) return true;
        if (event == ordered_json::parse_event_t::key) {
          entries.emplace_back(parsed.get<std::string>(), nullptr);
        } else if (event != ordered_json::parse_event_t::object_start &&
                   event != ordered_json::parse_event_t::array_start) {
          entries.back().second = parsed;
        }
        return true;
      });
  EXPECT_TRUE(whole.contains("o"));
  return entries;
}

const pcommon::TraceID kTraceID{{0xa1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
const pcommon::SpanID kSpanID{{0xb1, 2, 3, 4, 5, 6, 7, 8}};
constexpr int32_t kStrings = 10;  // length of the string table

// A profiles tree with one profile over a dictionary whose tables hold good and bad indices.
class LogProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pprofile::ProfilesDictionary d = pd_.Dictionary();
    // 0 "", 1 cpu, 2 nanoseconds, 3 main, 4 main.go, 5 /bin/app, 6 samples, 7 count, 8 host, 9 unused
    for (const char* s : {"", "cpu", "nanoseconds", "main", "main.go", "/bin/app", "samples", "count", "host", "-"}) {
      d.StringTable().Append(s);
    }
    ASSERT_EQ(d.StringTable().Len(), kStrings);

    d.MappingTable().AppendEmpty();
    pprofile::Mapping m = d.MappingTable().AppendEmpty();
    m.SetFilenameStrindex(5);
    m.SetMemoryStart(0x1000);
    m.SetMemoryLimit(0x2000);
    m.SetFileOffset(16);

    pprofile::Function f0 = d.FunctionTable().AppendEmpty();
    f0.SetStartLine(1);
    pprofile::Function f1 = d.FunctionTable().AppendEmpty();
    f1.SetNameStrindex(3);
    f1.SetSystemNameStrindex(3);
    f1.SetFilenameStrindex(4);
    f1.SetStartLine(10);
    pprofile::Function f2 = d.FunctionTable().AppendEmpty();  // name past the string table
    f2.SetNameStrindex(kStrings);
    f2.SetSystemNameStrindex(3);
    f2.SetFilenameStrindex(4);

    d.LocationTable().AppendEmpty();
    pprofile::Location l1 = d.LocationTable().AppendEmpty();
    l1.SetMappingIndex(1);
    l1.SetAddress(0x1234);
    pprofile::Line line = l1.Lines().AppendEmpty();
    line.SetFunctionIndex(1);
    line.SetLineNumber(12);
    line.SetColumn(3);
    l1.Lines().AppendEmpty();  // function index 0
    l1.AttributeIndices().Append(1);
    pprofile::Location l2 = d.LocationTable().AppendEmpty();
    l2.SetAddress(0x10);
    pprofile::Location l3 = d.LocationTable().AppendEmpty();  // mapping past the table, bad function, bad key
    l3.SetMappingIndex(7);
    l3.Lines().AppendEmpty().SetFunctionIndex(2);
    l3.AttributeIndices().Append(5, 8);

    d.LinkTable().AppendEmpty();
    pprofile::Link link = d.LinkTable().AppendEmpty();
    link.SetTraceID(kTraceID);
    link.SetSpanID(kSpanID);

    d.AttributeTable().AppendEmpty();
    auto attr = [&](int32_t key) {
      pprofile::KeyValueAndUnit kv = d.AttributeTable().AppendEmpty();
      kv.SetKeyStrindex(key);
      kv.SetUnitStrindex(999);  // never used
      return kv.Value();
    };
    attr(8).SetStr("h1");                                   // 1
    attr(8).SetInt(5);                                      // 2
    attr(8).SetBool(true);                                  // 3
    pcommon::Map map = attr(8).SetEmptyMap();               // 4
    map.PutInt("b", 1);
    map.PutStr("a", "x");
    attr(42).SetStr("v");                                   // 5: key past the string table

    d.StackTable().AppendEmpty();
    d.StackTable().AppendEmpty().LocationIndices().Append(1, 2);   // 1
    d.StackTable().AppendEmpty().LocationIndices().Append(3);      // 2
    d.StackTable().AppendEmpty().LocationIndices().Append(1, 99);  // 3: location past the table

    profile_ = pd_.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
    profile_.SampleType().SetTypeStrindex(1);
    profile_.SampleType().SetUnitStrindex(2);
    profile_.PeriodType().SetTypeStrindex(7);
    profile_.PeriodType().SetUnitStrindex(66);
    profile_.SetTime(pcommon::Timestamp(1700000000000000000));
    profile_.SetDurationNano(uint64_t{1} << 63);
    profile_.SetPeriod(-5);
    profile_.SetDroppedAttributesCount(3);
    profile_.SetOriginalPayloadFormat("pprof");
    profile_.OriginalPayload().Append(uint8_t{'p'}, uint8_t{0});
    profile_.AttributeIndices().Append(1, 5);

    pprofile::Sample s0 = profile_.Samples().AppendEmpty();
    s0.SetStackIndex(1);
    s0.Values().Append(int64_t{10}, int64_t{-20});
    s0.AttributeIndices().Append(1, 2);
    s0.SetLinkIndex(1);
    s0.TimestampsUnixNano().Append(uint64_t{100});
    pprofile::Sample s1 = profile_.Samples().AppendEmpty();
    s1.SetStackIndex(2);
    s1.AttributeIndices().Append(9, -1);
    pprofile::Sample s2 = profile_.Samples().AppendEmpty();
    s2.SetStackIndex(3);
    s2.AttributeIndices().Append(3, 4);
    s2.SetLinkIndex(5);
    pprofile::Sample s3 = profile_.Samples().AppendEmpty();
    s3.SetStackIndex(99);
    s3.SetLinkIndex(-1);
  }

  Encoded EncodeSample(int i) {
    return Encode(std::make_shared<ProfileSample>(profile_.Samples().At(i), profile_, pd_.Dictionary()));
  }

  pprofile::Profiles pd_ = pprofile::NewProfiles();
  pprofile::Profile profile_;
};

constexpr const char* kLocation1 = R"({
  "address": 4660,
  "mapping": {"filename": "/bin/app", "memory_start": 4096, "memory_limit": 8192, "file_offset": 16},
  "lines": [
    {"line": 12, "column": 3, "function": {"name": "main", "system_name": "main", "filename": "main.go", "start_line": 10}},
    {"line": 0, "column": 0, "function": {"name": "", "system_name": "", "filename": "", "start_line": 1}}],
  "attributes": [{"key": "host", "value": "h1"}]})";
constexpr const char* kEmptyMapping = R"({"filename": "", "memory_start": 0, "memory_limit": 0, "file_offset": 0})";
constexpr const char* kEmptyLocation =
    R"({"address": 0, "mapping": {"filename": "", "memory_start": 0, "memory_limit": 0, "file_offset": 0},
        "lines": [], "attributes": []})";

TEST_F(LogProfileTest, SampleResolvesItsStackAttributesAndLink) {
  Encoded s0 = EncodeSample(0);
  EXPECT_EQ(s0.error, "");
  // Location 2 has mapping index 0: the empty mapping, no lookup. The line with function index 0
  // writes the function at position 0.
  EXPECT_EQ(s0.object, ordered_json::parse(std::string(R"({"locations": [)") + kLocation1 +
                                           R"(, {"address": 16, "mapping": )" + kEmptyMapping +
                                           R"(, "lines": [], "attributes": []}],
    "values": [{"value": 10}, {"value": -20}],
    "attributes": [{"key": "host", "value": "h1"}, {"key": "host", "value": "5"}],
    "link": {"trace_id": "a102030405060708090a0b0c0d0e0f10", "span_id": "b102030405060708"},
    "timestamps_unix_nano": [{"timestamp_unix_nano": 100}]})"));
}

TEST_F(LogProfileTest, FailedLookupsWriteEmptyRecordsAndJoinTheirErrors) {
  struct Case {
    int sample;
    std::string want;
    std::string error;
  } cases[] = {
      // Location errors come in the order mapping, attributes, lines; the attribute entry whose key
      // lies past the string table is written empty and reports nothing, one past the attribute
      // table reports. Bad attribute indices
      // (past the table, negative) leave empty attributes; link index 0 writes no link.
      {1,
       R"({"locations": [{"address": 0, "mapping": )" + std::string(kEmptyMapping) + R"(,
           "lines": [{"line": 0, "column": 0,
                      "function": {"name": "", "system_name": "main", "filename": "main.go", "start_line": 0}}],
           "attributes": [{"key": "", "value": ""}, {"key": "", "value": ""}]}],
          "values": [],
          "attributes": [{"key": "", "value": ""}, {"key": "", "value": ""}],
          "timestamps_unix_nano": []})",
       "mapping index out of bounds: 7\nattribute index out of bounds: 8\nstring index out of bounds: 10\n"
       "attribute index out of bounds: 9\nattribute index out of bounds: -1"},
      // A location index past the location table gives an empty location; a link index past the
      // link table writes the empty link and reports the lookup. Values as text: bool, map as JSON.
      {2,
       std::string(R"({"locations": [)") + kLocation1 + ", " + kEmptyLocation + R"(],
          "values": [],
          "attributes": [{"key": "host", "value": "true"}, {"key": "host", "value": "{\"a\":\"x\",\"b\":1}"}],
          "link": {"trace_id": "00000000000000000000000000000000", "span_id": "0000000000000000"},
          "timestamps_unix_nano": []})",
       "link index out of bounds: 5"},
      // A stack index past the stack table gives no locations; a negative link index no link.
      {3, R"({"locations": [], "values": [], "attributes": [], "timestamps_unix_nano": []})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    Encoded got = EncodeSample(c.sample);
    EXPECT_EQ(got.object, ordered_json::parse(c.want));
    EXPECT_EQ(got.error, c.error);
  }
}

// The "sample" key appears once per sample, in sample order, between "sample_type" and
// "time_nanos": the object repeats the key rather than holding an array.
TEST_F(LogProfileTest, ProfileRepeatsTheSampleKeyOncePerSample) {
  const auto entries = EntriesInOrder(EncodeText(std::make_shared<Profile>(profile_, pd_.Dictionary())));
  std::vector<std::string> keys;
  for (const auto& [k, v] : entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sample_type", "sample", "sample", "sample", "sample", "time_nanos",
                                            "duration_nanos", "period_type", "period", "profile_id",
                                            "dropped_attributes_count", "original_payload_format",
                                            "original_payload", "attributes"}));
  // Each "sample" holds that sample's own encoding, in sample order.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(entries[1 + i].second, EncodeSample(i).object) << i;
}

TEST_F(LogProfileTest, ProfileEntriesAndErrorOrder) {
  Encoded p = Encode(std::make_shared<Profile>(profile_, pd_.Dictionary()));
  p.object.erase("sample");
  EXPECT_EQ(p.object, ordered_json::parse(R"({
    "sample_type": {"type": "cpu", "unit": "nanoseconds", "aggregation_temporality": 0},
    "time_nanos": 1700000000000000000,
    "duration_nanos": -9223372036854775808,
    "period_type": {"type": "count", "unit": "", "aggregation_temporality": 0},
    "period": -5,
    "profile_id": "00000000000000000000000000000000",
    "dropped_attributes_count": 3,
    "original_payload_format": "pprof",
    "original_payload": "p\u0000",
    "attributes": [{"key": "host", "value": "h1"}, {"key": "", "value": ""}]})"));
  // Samples' errors in sample order, then the period type's.
  EXPECT_EQ(p.error,
            "mapping index out of bounds: 7\nattribute index out of bounds: 8\nstring index out of bounds: 10\n"
            "attribute index out of bounds: 9\nattribute index out of bounds: -1\nlink index out of bounds: 5\n"
            "string index out of bounds: 66");
}

TEST(LogProfileEmptyTest, EmptyProfileAndEmptyDictionary) {
  auto pd = pprofile::NewProfiles();
  pprofile::Profile profile = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  profile.Samples().AppendEmpty().SetLinkIndex(1);
  profile.AttributeIndices().Append(0);
  // Every index points into empty tables: nothing is read, every lookup reports.
  for (pprofile::ProfilesDictionary dict : {pd.Dictionary(), pprofile::ProfilesDictionary()}) {
    Encoded p = Encode(std::make_shared<Profile>(profile, dict));
    EXPECT_EQ(p.error,
              "string index out of bounds: 0\nstring index out of bounds: 0\nlink index out of bounds: 1\n"
              "string index out of bounds: 0\nstring index out of bounds: 0\nattribute index out of bounds: 0");
    EXPECT_EQ(p.object["sample"], ordered_json::parse(R"({"locations": [], "values": [], "attributes": [],
        "link": {"trace_id": "00000000000000000000000000000000", "span_id": "0000000000000000"},
        "timestamps_unix_nano": []})"));
  }
  EXPECT_TRUE(Profile(profile, pprofile::ProfilesDictionary()).IsGone());
  EXPECT_TRUE(Profile(pprofile::Profile(), pd.Dictionary()).IsGone());
  EXPECT_FALSE(Profile(profile, pd.Dictionary()).IsGone());
}

}  // namespace
}  // namespace kes::ktl::logprofile
