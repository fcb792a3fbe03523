// The profile records: golden protobuf bytes and JSON texts, decoding rules and errors, and the
// record operations (copy, delete, reset, pooling).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/pdata/internal/pool.h"
#include "core/pdata/internal/proto/proto.h"
#include "core/pdata/internal/records.h"
#include "core/pdata/pprofile/test_util.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pprofile {
namespace {

namespace pi = pdata::internal;
using testing::B;
using testing::FromJSON;
using testing::JSON;
using testing::Proto;

// Nine 0xFF bytes followed by 0x01 are the varint of -1: ten groups of seven bits, the last of
// which carries only bit 63. The cases append that 0x01 themselves.
std::string FF9() { return std::string(9, '\xFF'); }

// Each case encodes one record and compares the exact bytes, so a change in field order or in what
// counts as empty shows up here. The expected bytes run from the highest field number down in most
// records, because the encoder fills its buffer from the end: an empty Profile gives field 7 (3A),
// then 5 (2A), then 1 (0A).
TEST(ProfileRecords, GoldenProto) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    std::string want;
  };
  // Nested records and identifiers held by value are written even when empty, as a tag and length
  // 0. Scalars at zero and empty lists write nothing, which is why an empty Sample or Stack
  // encodes to no bytes while an empty Link still has 12 00 0A 00.
  std::vector<Case> cases = {
      {"empty request", [] { return Proto(pi::ExportProfilesServiceRequest()); }, B({0x12, 0x00})},
      {"empty ProfilesData", [] { return Proto(pi::ProfilesData()); }, B({0x12, 0x00})},
      {"empty Profile", [] { return Proto(pi::Profile()); }, B({0x3A, 0x00, 0x2A, 0x00, 0x0A, 0x00})},
      {"empty Link", [] { return Proto(pi::Link()); }, B({0x12, 0x00, 0x0A, 0x00})},
      {"empty KeyValueAndUnit", [] { return Proto(pi::KeyValueAndUnit()); }, B({0x12, 0x00})},
      {"empty Sample", [] { return Proto(pi::Sample()); }, ""},
      {"empty Stack", [] { return Proto(pi::Stack()); }, ""},
      {"empty Line", [] { return Proto(pi::Line()); }, ""},
      {"empty Function", [] { return Proto(pi::Function()); }, ""},
      {"empty Mapping", [] { return Proto(pi::Mapping()); }, ""},
      {"empty Location", [] { return Proto(pi::Location()); }, ""},
      {"empty ValueType", [] { return Proto(pi::ValueType()); }, ""},
      {"empty ResourceProfiles", [] { return Proto(pi::ResourceProfiles()); }, B({0x0A, 0x00})},
      {"empty ScopeProfiles", [] { return Proto(pi::ScopeProfiles()); }, B({0x0A, 0x00})},
      {"string table '' and a",
       [] {
         // The empty first entry must be written as 2A 00 and not dropped: a text's position is
         // its index, so without it "a" would decode at 0 and not at 1.
         pi::ProfilesDictionary d;
         d.StringTable = {"", "a"};
         return Proto(d);
       },
       B({0x2A, 0x00, 0x2A, 0x01, 0x61})},
      {"function name -1",
       [] {
         pi::Function f;
         // A negative int32 is sign-extended to 64 bits before encoding, so -1 takes ten varint
         // bytes after the tag 08.
         f.NameStrindex = -1;
         return Proto(f);
       },
       "\x08" + FF9() + "\x01"},
      {"stack 0 1 300",
       [] {
         pi::Stack s;
         // Packed form: one tag and one length for the whole list. 300 is 2 * 128 + 44, so it
         // becomes AC (44 with the continuation bit) and 02; with one byte each for 0 and 1 the
         // length is 4. Unlike a scalar field, a list element of 0 is written.
         s.LocationIndices = {0, 1, 300};
         return Proto(s);
       },
       B({0x0A, 0x04, 0x00, 0x01, 0xAC, 0x02})},
      {"sample stack 1 values 5 -1",
       [] {
         pi::Sample s;
         s.StackIndex = 1;
         // The length 0B is 1 byte for 5 plus 10 bytes for -1. Values (field 4) come out ahead of
         // StackIndex (field 1).
         s.Values = {5, -1};
         return Proto(s);
       },
       B({0x22, 0x0B, 0x05}) + FF9() + B({0x01, 0x08, 0x01})},
      {"sample timestamp 1",
       [] {
         pi::Sample s;
         // Timestamps are packed as fixed 64-bit little-endian numbers, not varints, so even the
         // value 1 takes eight bytes.
         s.TimestampsUnixNano = {1};
         return Proto(s);
       },
       B({0x2A, 0x08, 0x01, 0, 0, 0, 0, 0, 0, 0})},
      {"queue request with context",
       [] {
         pi::ProfilesRequest r;
         // FormatVersion is a fixed32 under tag 0D and stands first in the output, ahead of the
         // higher field numbers. After it come the nested request, 1A 02 around its own 12 00, and
         // then the context as 12 00.
         r.FormatVersion = 1;
         r.RequestContext.reset(pi::NewRequestContext());
         return Proto(r);
       },
       B({0x0D, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x02, 0x12, 0x00, 0x12, 0x00})},
      {"queue request without context",
       [] {
         pi::ProfilesRequest r;
         // RequestContext stays null here and writes nothing, so the bytes are those of the
         // previous case without the final 12 00. A null context and an empty one therefore stay
         // distinguishable on the wire.
         r.FormatVersion = 1;
         return Proto(r);
       },
       B({0x0D, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x02, 0x12, 0x00})},
      {"empty response", [] { return Proto(pi::ExportProfilesServiceResponse()); }, B({0x0A, 0x00})},
      {"response 3 x",
       [] {
         pi::ExportProfilesServiceResponse r;
         r.PartialSuccess.RejectedProfiles = 3;
         // The inner record is 12 01 78 for the message and 08 03 for the count, five bytes in
         // all, which gives the outer 0A 05.
         r.PartialSuccess.ErrorMessage = "x";
         return Proto(r);
       },
       B({0x0A, 0x05, 0x12, 0x01, 0x78, 0x08, 0x03})},
  };
  // The case name is added to the failure text, as all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

// Decoding: what the decoder accepts, checked through the decoded record.
TEST(ProfileRecords, DecodeAccepts) {
  {
    pi::ExportProfilesServiceRequest r;
    // This is the encoding of an empty request from the golden cases: a dictionary field of length
    // 0 must decode to empty tables and not fail.
    ASSERT_OK(r.UnmarshalProto(B({0x12, 0x00})));
    EXPECT_TRUE(r.ResourceProfiles.empty());
    EXPECT_TRUE(r.Dictionary.StringTable.empty());
  }
  {
    pi::Profile p;
    p.ProfileId.bytes[3] = 1;  // a decoded zero-length identifier empties it
    ASSERT_OK(p.UnmarshalProto(B({0x3A, 0x00, 0x2A, 0x00, 0x0A, 0x00})));
    EXPECT_TRUE(p.ProfileId.IsEmpty());
    EXPECT_EQ(p.SampleType.TypeStrindex, 0);
    EXPECT_EQ(p.PeriodType.UnitStrindex, 0);
  }
  {
    pi::ProfilesDictionary d;
    ASSERT_OK(d.UnmarshalProto(B({0x2A, 0x00, 0x2A, 0x01, 0x61})));
    EXPECT_EQ(d.StringTable, (std::vector<std::string>{"", "a"}));
  }
  {
    pi::Function f;
    // The ten-byte form of -1 must come back as an int32 of -1: the decoder keeps the low 32 bits.
    ASSERT_OK(f.UnmarshalProto("\x08" + FF9() + "\x01"));
    EXPECT_EQ(f.NameStrindex, -1);
  }
  // A repeated number may arrive packed, as single elements, or as a mix of both, and everything
  // is appended in wire order. In the last case 08 05 adds 5, the packed run 0A 01 06 adds 6 and
  // 08 07 adds 7. A second packed run extends the list too and does not replace it.
  struct StackCase {
    std::string in;
    std::vector<int32_t> want;
  };
  for (const auto& c : std::vector<StackCase>{
           {B({0x0A, 0x04, 0x00, 0x01, 0xAC, 0x02}), {0, 1, 300}},
           {B({0x08, 0x00, 0x08, 0x01, 0x08, 0xAC, 0x02}), {0, 1, 300}},
           {B({0x0A, 0x02, 0x00, 0x01, 0x0A, 0x01, 0x07}), {0, 1, 7}},
           {B({0x08, 0x05, 0x0A, 0x01, 0x06, 0x08, 0x07}), {5, 6, 7}},
       }) {
    pi::Stack s;
    ASSERT_OK(s.UnmarshalProto(c.in));
    EXPECT_EQ(s.LocationIndices, c.want);
  }
  {
    // A packed run, then a single element of wire type 1.
    pi::Sample s;
    // The run's length 0x10 covers two eight-byte numbers, 1 and 2. Tag 29 is the same field 5
    // with wire type 1 and adds the 3.
    std::string in = B({0x2A, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x29, 3, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_OK(s.UnmarshalProto(in));
    EXPECT_EQ(s.TimestampsUnixNano, (std::vector<uint64_t>{1, 2, 3}));
    // Values as single elements too.
    pi::Sample v;
    // Tag 20 is field 4 as a plain varint, tag 22 the same field as a packed run.
    ASSERT_OK(v.UnmarshalProto(B({0x20, 0x05, 0x22, 0x01, 0x06})));
    EXPECT_EQ(v.Values, (std::vector<int64_t>{5, 6}));
  }
  {
    pi::Profile p;
    ASSERT_OK(p.UnmarshalProto(B({0x52, 0x00})));
    EXPECT_TRUE(p.OriginalPayload.empty());
    std::string in = B({0x52, 0x03, 0x01, 0x02, 0x03});
    ASSERT_OK(p.UnmarshalProto(in));
    EXPECT_EQ(p.OriginalPayload, B({1, 2, 3}));
    // Changing the input after decoding shows that the payload is a copy and not a view: byte 2 of
    // the input is the first payload byte, and the record must still hold 1.
    in[2] = 9;
    EXPECT_EQ(p.OriginalPayload, B({1, 2, 3}));
    // An empty payload field keeps what the record held.
    ASSERT_OK(p.UnmarshalProto(B({0x52, 0x00})));
    EXPECT_EQ(p.OriginalPayload, B({1, 2, 3}));
  }
  {
    pi::Profile p;
    // An identifier is decoded only at its full length, here 0x10 for 16 bytes, or at length 0,
    // which clears it.
    std::string id = B({0x3A, 0x10});
    for (int i = 0; i < 16; ++i) id.push_back(static_cast<char>(i));
    ASSERT_OK(p.UnmarshalProto(id));
    EXPECT_EQ(p.ProfileId.String(), "000102030405060708090a0b0c0d0e0f");
  }
  {
    // Field 12 is unknown to a Profile: skipped, the rest decodes.
    pi::Profile p;
    // The unknown field appears in two shapes around Period: 60 05 is field 12 as a varint, 62 01
    // 00 is field 12 as one byte of data. Each must be skipped by the rule of its own wire type,
    // or the decoder would lose its place and misread 30 07.
    ASSERT_OK(p.UnmarshalProto(B({0x60, 0x05, 0x30, 0x07, 0x62, 0x01, 0x00})));
    EXPECT_EQ(p.Period, 7);
  }
  {
    // Two dictionary fields make one dictionary with the entries of both, in wire order.
    pi::ExportProfilesServiceRequest r;
    // The second dictionary holds "b" and, as 3A 00, an empty stack. The zero-length stack still
    // counts as an entry, because skipping it would shift the indices of later ones.
    ASSERT_OK(r.UnmarshalProto(B({0x12, 0x03, 0x2A, 0x01, 0x61, 0x12, 0x05, 0x2A, 0x01, 0x62, 0x3A, 0x00})));
    EXPECT_EQ(r.Dictionary.StringTable, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.Dictionary.StackTable.size(), 1u);
  }
  {
    // Indices are taken as they come: negative and past the end are stored.
    pi::Sample s;
    // 63 is 99 although there is no table to check it against, and field 3 carries the ten-byte
    // form of -1. Code that follows an index therefore has to check its range itself.
    ASSERT_OK(s.UnmarshalProto(B({0x08, 0x63, 0x18}) + FF9() + B({0x01})));
    EXPECT_EQ(s.StackIndex, 99);
    EXPECT_EQ(s.LinkIndex, -1);
  }
  {
    pi::ProfilesRequest r;
    // The context field has length 0, yet it must allocate a RequestContext: presence counts, not
    // content.
    ASSERT_OK(r.UnmarshalProto(B({0x0D, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x02, 0x12, 0x00, 0x12, 0x00})));
    EXPECT_EQ(r.FormatVersion, 1u);
    EXPECT_NE(r.RequestContext, nullptr);
  }
}

// The message texts are compared in full, including the field name and the wire type number, so
// rewording an error in the decoder breaks this test.
TEST(ProfileRecords, DecodeErrors) {
  struct Case {
    const char* name;
    std::function<Error(std::string_view)> decode;
    std::string in;
    std::string want;
  };
  // Each of these helpers decodes into a temporary record, since only the returned error matters
  // here.
  auto sample = [](std::string_view in) { return pi::Sample().UnmarshalProto(in); };
  auto profile = [](std::string_view in) { return pi::Profile().UnmarshalProto(in); };
  auto link = [](std::string_view in) { return pi::Link().UnmarshalProto(in); };
  auto dict = [](std::string_view in) { return pi::ProfilesDictionary().UnmarshalProto(in); };
  // Twelve bytes hold one whole timestamp and four bytes over. The error names that remainder, 4,
  // and not the declared length 12.
  std::string ts12 = B({0x2A, 0x0C}) + std::string(12, '\x01');
  std::vector<Case> cases = {
      {"timestamps not a multiple of 8", sample, ts12, "proto: invalid field len = 4 for field TimestampsUnixNano"},
      {"profile id of 8 bytes", profile, B({0x3A, 0x08}) + std::string(8, '\x01'), "unmarshal: invalid ProfileID length"},
      {"trace id of 3 bytes", link, B({0x0A, 0x03, 1, 2, 3}), "unmarshal: invalid TraceID length"},
      {"span id of 16 bytes", link, B({0x12, 0x10}) + std::string(16, '\x01'), "unmarshal: invalid SpanID length"},
      {"samples as varint", profile, B({0x10, 0x01}), "proto: wrong wireType = 0 for field Samples"},
      {"time as varint", profile, B({0x18, 0x01}), "proto: wrong wireType = 0 for field TimeUnixNano"},
      {"line as length", [](std::string_view in) { return pi::Line().UnmarshalProto(in); }, B({0x12, 0x00}),
       "proto: wrong wireType = 2 for field Line"},
      {"lines as varint", [](std::string_view in) { return pi::Location().UnmarshalProto(in); }, B({0x18, 0x00}),
       "proto: wrong wireType = 0 for field Lines"},
      {"string table as varint", dict, B({0x28, 0x00}), "proto: wrong wireType = 0 for field StringTable"},
      {"format version as varint", [](std::string_view in) { return pi::ProfilesRequest().UnmarshalProto(in); },
       B({0x08, 0x01}), "proto: wrong wireType = 0 for field FormatVersion"},
      {"dictionary as varint", [](std::string_view in) { return pi::ExportProfilesServiceRequest().UnmarshalProto(in); },
       B({0x10, 0x00}), "proto: wrong wireType = 0 for field Dictionary"},
      {"timestamps as varint", sample, B({0x28, 0x00}), "proto: wrong wireType = 0 for field TimestampsUnixNano"},
      {"truncated time", profile, B({0x19, 1, 2, 3}), "unexpected EOF"},
      {"truncated format version", [](std::string_view in) { return pi::ProfilesRequest().UnmarshalProto(in); },
       B({0x0D, 1, 0}), "unexpected EOF"},
      {"packed varint past its run", sample, B({0x22, 0x01, 0xFF, 0x01}), "unexpected EOF"},
      {"truncated length", profile, B({0x12, 0x05, 0x08}), "unexpected EOF"},
  };
  // In the packed varint case the run is one byte long and holds FF, whose continuation bit asks
  // for another byte. The 01 behind it would complete the number but lies outside the run, so the
  // decoder must stop at the run's end and not at the end of the input.
  for (const auto& c : cases) {
    Error e = c.decode(c.in);
    EXPECT_EQ(e.Message(), c.want) << c.name;
  }
}

// Builds one length-delimited field around a payload. The tag is written as a single byte, so it
// has to be below 0x80, which limits the field number to 15. The length is a varint: a payload of
// 200 bytes gets C8 01.
std::string Field(int tag, const std::string& payload) {
  std::string out(1, static_cast<char>(tag));
  uint64_t n = payload.size();
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out + payload;
}

TEST(ProfileRecords, NestingLimit) {
  // An attribute value nested deeper than the limit fails instead of exhausting the stack.
  std::string v;
  // Each pass wraps the value in two messages, the list and its element: the first turns the empty
  // value into 2A 02 0A 00. Two hundred passes give 400 nested messages inside the attribute.
  for (int i = 0; i < 200; ++i) v = Field(0x2A, Field(0x0A, v));  // array_value { values: [v] }
  pi::KeyValueAndUnit kv;
  EXPECT_EQ(kv.UnmarshalProto(Field(0x12, v)), pdata::proto::ErrNestingTooDeep());
  std::string shallow;
  // Twenty levels must still decode, so that the limit cannot be lowered to where it would refuse
  // moderately nested values.
  for (int i = 0; i < 20; ++i) shallow = Field(0x2A, Field(0x0A, shallow));
  EXPECT_OK(pi::KeyValueAndUnit().UnmarshalProto(Field(0x12, shallow)));
}

TEST(ProfileRecords, GoldenJSON) {
  {
    // The JSON form follows the same rule as the bytes: a nested record held by value is written
    // even when empty, zero scalars and empty lists are left out.
    pi::ExportProfilesServiceRequest r;
    EXPECT_EQ(JSON(r), R"({"dictionary":{}})");
  }
  EXPECT_EQ(JSON(pi::Profile()), R"({"sampleType":{},"periodType":{}})");
  {
    pi::ProfilesDictionary d;
    // Inside a list an empty string is kept, for the same reason as in the byte form: later
    // positions depend on it.
    d.StringTable = {"", "cpu"};
    EXPECT_EQ(JSON(d), R"({"stringTable":["","cpu"]})");
  }
  {
    // This record sets fields of each JSON shape. 64-bit numbers such as timeUnixNano, period and
    // the sample values are quoted, 32-bit ones such as stackIndex are bare, the identifier is
    // lower-case hex, and the payload is base64 with padding ("hi" gives "aGk="). PeriodType is
    // left unset to show that it is still written as {}.
    pi::Profile p;
    p.SampleType.TypeStrindex = 1;
    p.TimeUnixNano = 5;
    p.DurationNano = 6;
    p.Period = -1;
    p.ProfileId.bytes[15] = 0xAB;
    p.DroppedAttributesCount = 2;
    p.OriginalPayloadFormat = "pprof";
    p.OriginalPayload = "hi";
    // The 0 stays in the output: leaving out zeros applies to scalar fields, not to list elements.
    p.AttributeIndices = {0, 3};
    auto* s = p.Samples.emplace_back(pi::NewSample()).get();
    s->StackIndex = 2;
    s->AttributeIndices = {1};
    s->LinkIndex = 1;
    s->Values = {5, -1};
    s->TimestampsUnixNano = {7};
    EXPECT_EQ(JSON(p),
              R"({"sampleType":{"typeStrindex":1},"samples":[{"stackIndex":2,"attributeIndices":[1],"linkIndex":1,)"
              R"("values":["5","-1"],"timestampsUnixNano":["7"]}],"timeUnixNano":"5","durationNano":"6",)"
              R"("periodType":{},"period":"-1","profileId":"000000000000000000000000000000ab",)"
              R"("droppedAttributesCount":2,"originalPayloadFormat":"pprof","originalPayload":"aGk=",)"
              R"("attributeIndices":[0,3]})");
  }
  {
    // One entry in each table except the string table checks the key names and their order. The
    // order is that of the field numbers, so linkTable comes before attributeTable.
    pi::ProfilesDictionary d;
    d.MappingTable.emplace_back(pi::NewMapping())->MemoryStart = 4096;
    auto* loc = d.LocationTable.emplace_back(pi::NewLocation()).get();
    loc->MappingIndex = 1;
    loc->Address = 16;
    auto* line = loc->Lines.emplace_back(pi::NewLine()).get();
    line->FunctionIndex = 1;
    // LineNumber appears in JSON under the key "line", and both it and the column are quoted as
    // 64-bit numbers.
    line->LineNumber = 12;
    line->Column = 3;
    d.FunctionTable.emplace_back(pi::NewFunction())->StartLine = 10;
    d.LinkTable.emplace_back(pi::NewLink())->SpanId.bytes[0] = 1;
    auto* attr = d.AttributeTable.emplace_back(pi::NewKeyValueAndUnit()).get();
    attr->KeyStrindex = 1;
    attr->UnitStrindex = 2;
    // The value is a reference into the string table, a separate alternative from a plain string,
    // and so has its own key, stringValueStrindex.
    attr->Value.Value.emplace<pi::AnyValue::kValueStringValueStrindex>(3);
    d.StackTable.emplace_back(pi::NewStack())->LocationIndices = {0};
    EXPECT_EQ(JSON(d),
              R"({"mappingTable":[{"memoryStart":"4096"}],)"
              R"("locationTable":[{"mappingIndex":1,"address":"16","lines":[{"functionIndex":1,"line":"12","column":"3"}]}],)"
              R"("functionTable":[{"startLine":"10"}],"linkTable":[{"spanId":"0100000000000000"}],)"
              R"("attributeTable":[{"keyStrindex":1,"value":{"stringValueStrindex":3},"unitStrindex":2}],)"
              R"("stackTable":[{"locationIndices":[0]}]})");
  }
  {
    pi::ExportProfilesServiceResponse r;
    r.PartialSuccess.RejectedProfiles = 3;
    r.PartialSuccess.ErrorMessage = "x";
    EXPECT_EQ(JSON(r), R"({"partialSuccess":{"rejectedProfiles":"3","errorMessage":"x"}})");
  }
}

// FromJSON returns an empty text on success, so comparing with "" prints the error itself when a
// read fails.
TEST(ProfileRecords, JSONReading) {
  {
    pi::Profile p;
    // Upper-case hex digits are accepted, while writing turns them into lower case.
    ASSERT_EQ(FromJSON(&p, R"({"profileId":"000102030405060708090A0B0C0D0E0F"})"), "");
    EXPECT_EQ(JSON(p), R"({"sampleType":{},"periodType":{},"profileId":"000102030405060708090a0b0c0d0e0f"})");
    // The same record is read a second time, so the empty text has to clear the identifier set
    // above and not just leave it alone.
    ASSERT_EQ(FromJSON(&p, R"({"profileId":""})"), "");
    EXPECT_TRUE(p.ProfileId.IsEmpty());
  }
  {
    pi::Profile p;
    ASSERT_EQ(FromJSON(&p, R"({"originalPayload":""})"), "");
    EXPECT_TRUE(p.OriginalPayload.empty());
    // "aGk" is "hi" without its padding character. The reader insists on padding and reports an
    // error.
    std::string err = FromJSON(&p, R"({"originalPayload":"aGk"})");
    EXPECT_NE(err.find("base64.Decode"), std::string::npos) << err;
  }
  {
    pi::Profile p;
    // "0001" is valid hex but gives 2 bytes and not 16. The error must name both the place and the
    // reason.
    std::string err = FromJSON(&p, R"({"profileId":"0001"})");
    EXPECT_NE(err.find("ID.UnmarshalJSONIter"), std::string::npos) << err;
    EXPECT_NE(err.find("length mismatch"), std::string::npos) << err;
  }
  {
    pi::Sample s;
    // Names in snake_case are read as well as the camelCase ones the writer produces. Numbers may
    // be quoted or bare whatever their width, even mixed within one list.
    ASSERT_EQ(FromJSON(&s, R"({"values":[5,"-1"],"timestamps_unix_nano":["7",8],"stack_index":"2",)"
                           R"("attribute_indices":[1,"2"],"link_index":3})"),
              "");
    EXPECT_EQ(s.Values, (std::vector<int64_t>{5, -1}));
    EXPECT_EQ(s.TimestampsUnixNano, (std::vector<uint64_t>{7, 8}));
    EXPECT_EQ(s.StackIndex, 2);
    EXPECT_EQ(s.AttributeIndices, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(s.LinkIndex, 3);
  }
  {
    pi::ExportProfilesServiceRequest r;
    // The same for a whole request. The null in string_table becomes an empty string and is not
    // skipped, so "a" keeps position 2.
    ASSERT_EQ(FromJSON(&r, R"({"resource_profiles":[{"scope_profiles":[{"profiles":[{}]}],"schema_url":"u"}],)"
                           R"("dictionary":{"string_table":["",null,"a"],"stack_table":[{"location_indices":[0,2]}],)"
                           R"("location_table":[{"mapping_index":1,"lines":[{"function_index":2}]}],)"
                           R"("function_table":[{"name_strindex":1,"system_name_strindex":2,"filename_strindex":3,"start_line":"4"}],)"
                           R"("mapping_table":[{"memory_start":"1","memory_limit":"2","file_offset":"3","filename_strindex":4}],)"
                           R"("link_table":[{"trace_id":"0102030405060708090a0b0c0d0e0f10","span_id":"0102030405060708"}],)"
                           R"("attribute_table":[{"key_strindex":1,"unit_strindex":2}]}})"),
              "");
    const auto& d = r.Dictionary;
    EXPECT_EQ(d.StringTable, (std::vector<std::string>{"", "", "a"}));
    EXPECT_EQ(d.StackTable[0]->LocationIndices, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(d.LocationTable[0]->Lines[0]->FunctionIndex, 2);
    EXPECT_EQ(d.FunctionTable[0]->StartLine, 4);
    EXPECT_EQ(d.MappingTable[0]->FilenameStrindex, 4);
    EXPECT_EQ(d.LinkTable[0]->SpanId.String(), "0102030405060708");
    EXPECT_EQ(d.AttributeTable[0]->UnitStrindex, 2);
    EXPECT_EQ(r.ResourceProfiles[0]->SchemaUrl, "u");
    EXPECT_EQ(r.ResourceProfiles[0]->ScopeProfiles[0]->Profiles.size(), 1u);
  }
  {
    pi::Profile p;
    // The option belongs to the iterator, so this case borrows one itself. The error has to be
    // read before the iterator is given back.
    pdata::json::Iterator* it = pdata::json::BorrowIterator(R"({"bogus":1})");
    it->SetDisallowUnknownFields(true);
    p.UnmarshalJSON(*it);
    EXPECT_NE(it->Error().Message().find("unknown field \"bogus\""), std::string::npos);
    pdata::json::ReturnIterator(it);
  }
}

// Covers the copy rules: a copy onto itself, a null source, a null destination and a destination
// that already holds data.
TEST(ProfileRecords, CopyProfile) {
  pi::Profile src;
  src.Period = 9;
  src.OriginalPayload = "abc";
  src.ProfileId.bytes[0] = 1;
  src.SampleType.UnitStrindex = 4;
  src.Samples.emplace_back(pi::NewSample())->Values = {1, 2};
  src.AttributeIndices = {3};

  // Source and destination are the same record: it is returned as it is and must not be cleared
  // before being read.
  EXPECT_EQ(pi::CopyProfile(&src, &src), &src);
  EXPECT_EQ(src.Period, 9);
  pi::Profile dest;
  dest.Period = 1;
  // A null source gives null and leaves the destination alone, so Period keeps its 1.
  EXPECT_EQ(pi::CopyProfile(&dest, nullptr), nullptr);
  EXPECT_EQ(dest.Period, 1);

  // With a null destination a new record is made. It belongs to the caller, who has to delete it.
  pi::Profile* fresh = pi::CopyProfile(nullptr, &src);
  EXPECT_EQ(Proto(*fresh), Proto(src));
  pi::DeleteProfile(fresh, true);

  pi::CopyProfile(&dest, &src);
  EXPECT_EQ(Proto(dest), Proto(src));
  // Writing into the copy shows that the payload bytes are not shared with the source.
  dest.OriginalPayload[0] = 'X';
  EXPECT_EQ(src.OriginalPayload, "abc");
  pi::Profile empty;
  // Copying an empty record has to overwrite, not merge: nothing of the earlier content may stay.
  pi::CopyProfile(&dest, &empty);
  EXPECT_TRUE(dest.OriginalPayload.empty());
  EXPECT_EQ(Proto(dest), Proto(empty));
}

TEST(ProfileRecords, CopyRequestShrinksDictionary) {
  pi::ExportProfilesServiceRequest src, dest;
  src.Dictionary.StringTable = {"", "a", "b"};
  for (int i = 0; i < 2; ++i) src.Dictionary.StackTable.emplace_back(pi::NewStack())->LocationIndices = {i};
  dest.Dictionary.StringTable = {"1", "2", "3", "4", "5"};
  // The destination starts with more stacks than the source, and with longer ones. Entry 1 goes
  // from {9, 1} to {1}, which shows that a reused stack is replaced and not appended to.
  for (int i = 0; i < 4; ++i) dest.Dictionary.StackTable.emplace_back(pi::NewStack())->LocationIndices = {9, i};
  // The count is taken after all stacks are made, since making them can itself draw on the pool.
  size_t cached = pi::Pool<pi::Stack>::CachedOnThisThread();
  pi::CopyExportProfilesServiceRequest(&dest, &src);
  EXPECT_EQ(dest.Dictionary.StringTable, src.Dictionary.StringTable);
  ASSERT_EQ(dest.Dictionary.StackTable.size(), 2u);
  EXPECT_EQ(dest.Dictionary.StackTable[1]->LocationIndices, (std::vector<int32_t>{1}));
  if (pi::UseProtoPooling()) {
    // Shrinking from 4 stacks to 2 hands the 2 surplus ones to this thread's pool.
    EXPECT_EQ(pi::Pool<pi::Stack>::CachedOnThisThread(), cached + 2);
  }
  EXPECT_EQ(Proto(dest), Proto(src));
}

TEST(ProfileRecords, DeleteAndReset) {
  {
    pi::ProfilesDictionary d;
    d.StringTable = {"a"};
    d.FunctionTable.emplace_back(pi::NewFunction());
    d.AttributeTable.emplace_back(pi::NewKeyValueAndUnit());
    // With false the record is emptied but not itself released, as needed for this one, which is a
    // local variable. Its table entries are released, and the empty encoding proves that nothing
    // is left.
    pi::DeleteProfilesDictionary(&d, false);
    EXPECT_EQ(Proto(d), "");
  }
  if (pi::UseProtoPooling()) {
    // Builds one record of several kinds at different depths, so that the counts below show
    // whether deletion reaches down through resources, scopes, profiles and the dictionary.
    auto* r = pi::NewExportProfilesServiceRequest();
    auto* p = r->ResourceProfiles.emplace_back(pi::NewResourceProfiles())
                  ->ScopeProfiles.emplace_back(pi::NewScopeProfiles())
                  ->Profiles.emplace_back(pi::NewProfile())
                  .get();
    p->Samples.emplace_back(pi::NewSample())->Values = {1};
    r->Dictionary.LocationTable.emplace_back(pi::NewLocation())->Lines.emplace_back(pi::NewLine())->LineNumber = 3;
    r->Dictionary.LinkTable.emplace_back(pi::NewLink());
    // These counts are taken after the tree is built and just before it is deleted, so the
    // differences come from the deletion alone.
    size_t samples = pi::Pool<pi::Sample>::CachedOnThisThread();
    size_t lines = pi::Pool<pi::Line>::CachedOnThisThread();
    size_t links = pi::Pool<pi::Link>::CachedOnThisThread();
    size_t roots = pi::Pool<pi::ExportProfilesServiceRequest>::CachedOnThisThread();
    // With true the root goes to its pool too, after its children. The pointer must not be used
    // afterwards.
    pi::DeleteExportProfilesServiceRequest(r, true);
    EXPECT_EQ(pi::Pool<pi::Sample>::CachedOnThisThread(), samples + 1);
    EXPECT_EQ(pi::Pool<pi::Line>::CachedOnThisThread(), lines + 1);
    EXPECT_EQ(pi::Pool<pi::Link>::CachedOnThisThread(), links + 1);
    EXPECT_EQ(pi::Pool<pi::ExportProfilesServiceRequest>::CachedOnThisThread(), roots + 1);
    // Pooled records come back emptied.
    pi::Line* l = pi::NewLine();
    EXPECT_EQ(l->LineNumber, 0);
    pi::DeleteLine(l, true);
  }
  // Reset has to clear nested records and the identifier as well as lists and scalars.
  pi::Profile p;
  p.Samples.emplace_back(pi::NewSample());
  p.OriginalPayload = "x";
  p.AttributeIndices = {1};
  p.SampleType.TypeStrindex = 1;
  p.PeriodType.UnitStrindex = 1;
  p.ProfileId.bytes[15] = 1;
  p.Reset();
  EXPECT_TRUE(p.Samples.empty());
  EXPECT_TRUE(p.OriginalPayload.empty());
  EXPECT_TRUE(p.AttributeIndices.empty());
  EXPECT_EQ(p.SampleType.TypeStrindex, 0);
  EXPECT_EQ(p.PeriodType.UnitStrindex, 0);
  EXPECT_TRUE(p.ProfileId.IsEmpty());
}

TEST(ProfileRecords, ProfileIDText) {
  ProfileID id;
  EXPECT_TRUE(id.IsEmpty());
  // An identifier of all zeros prints as an empty text, not as 32 zeros.
  EXPECT_EQ(id.String(), "");
  for (int i = 0; i < 16; ++i) id.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  EXPECT_EQ(id.String(), "000102030405060708090a0b0c0d0e0f");
  ProfileID last;
  // Only the last byte is set, so an emptiness check that stops early would fail here. The leading
  // 15 zero bytes print as 30 digits.
  last.bytes[15] = 0xAB;
  EXPECT_FALSE(last.IsEmpty());
  EXPECT_EQ(last.String(), std::string(30, '0') + "ab");
}

}  // namespace
}  // namespace kes::pprofile
