/*
 * Checks that an export request is a second view of a Profiles tree and that its codecs leave
 * string-table references alone. The pprofile encoders serve as the contrast, since they do write
 * references. Random trees then cover round trips through both formats, and short hand-written
 * inputs cover the decode errors.
 */
#include "core/pdata/pprofile/pprofileotlp/request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/pdata/pprofile/test_util.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pprofileotlp {
namespace {

namespace pi = pdata::internal;

// The attribute is stored as plain text although its key is also in the string table at position
// 1; the value "a" is not in the table, so an encoder that writes references has to add it.
pprofile::Profiles HostTree() {
  pprofile::Profiles pd = pprofile::NewProfiles();
  pd.Dictionary().StringTable().Append("", "host.name");
  pd.ResourceProfiles().AppendEmpty().Resource().Attributes().PutStr("host.name", "a");
  return pd;
}

TEST(ExportRequest, SharesTheTree) {
  pprofile::Profiles pd = HostTree();
  ExportRequest req = NewExportRequestFromProfiles(pd);
  EXPECT_EQ(req.orig(), pd.orig());
  EXPECT_EQ(req.state(), pd.state());
  // Appending through the request must show up in pd, giving 2 entries with the one from HostTree.
  req.Profiles().ResourceProfiles().AppendEmpty();
  EXPECT_EQ(pd.ResourceProfiles().Len(), 2);
  EXPECT_EQ(req.Profiles().orig(), pd.orig());

  // Marking either view freezes both, because they hold the same State.
  pd.MarkReadOnly();
  EXPECT_TRUE(req.IsReadOnly());
  EXPECT_DEATH(req.Profiles().ResourceProfiles().AppendEmpty(), "invalid access to shared data");
  // Encoding a read-only request works.
  auto bytes = req.MarshalProto();
  ASSERT_OK(bytes);
  EXPECT_EQ(*bytes, pprofile::testing::Proto(*pd.orig()));
}

TEST(ExportRequest, NoConversionEitherWay) {
  pprofile::Profiles pd = HostTree();
  // The request writes the tree as it is: plain keys and values.
  ExportRequest req = NewExportRequestFromProfiles(pd);
  pi::ExportProfilesServiceRequest raw;
  ASSERT_OK(raw.UnmarshalProto(*req.MarshalProto()));
  EXPECT_EQ(raw.ResourceProfiles[0]->Resource.Attributes[0].Key, "host.name");
  // Still the two entries of HostTree: encoding through the request added no "a".
  EXPECT_EQ(raw.Dictionary.StringTable.size(), 2u);

  // Bytes written by the pprofile encoder keep their references through the request.
  auto converted = pprofile::ProtoMarshaler().MarshalProfiles(pd);
  ASSERT_OK(converted);
  ExportRequest in = NewExportRequest();
  ASSERT_OK(in.UnmarshalProto(*converted));
  const pi::KeyValue& kv = in.orig()->ResourceProfiles[0]->Resource.Attributes[0];
  // The key is now empty text plus position 1, "host.name". The value sits at position 2 because
  // the encoder placed "a" after the two existing entries.
  EXPECT_EQ(kv.Key, "");
  EXPECT_EQ(kv.KeyStrindex, 1);
  EXPECT_EQ(kv.Value.GetStringValueStrindex(), 2);
  // The same through JSON.
  auto json = pprofile::JSONMarshaler().MarshalProfiles(pd);
  ExportRequest jin = NewExportRequest();
  ASSERT_OK(jin.UnmarshalJSON(*json));
  EXPECT_EQ(jin.orig()->ResourceProfiles[0]->Resource.Attributes[0].KeyStrindex, 1);
  EXPECT_EQ(*jin.MarshalJSON(), *json);
}

TEST(ExportRequest, RoundTrips) {
  for (uint64_t seed = 1; seed <= 100; ++seed) {
    pprofile::testing::RandomOptions o;
    // The two options vary independently, so six consecutive seeds cover all four combinations;
    // seed 6, for example, has plain attributes and no zero entries.
    o.plain_resource_attributes = seed % 2 == 0;
    o.zero_entries = seed % 3 != 0;
    ExportRequest req = NewExportRequestFromProfiles(pprofile::testing::RandomProfiles(seed, o));
    auto proto = req.MarshalProto();
    auto json = req.MarshalJSON();
    ASSERT_TRUE(proto.ok() && json.ok());
    ExportRequest a = NewExportRequest(), b = NewExportRequest();
    ASSERT_OK(a.UnmarshalProto(*proto));
    ASSERT_OK(b.UnmarshalJSON(*json)) << *json;
    EXPECT_EQ(*a.MarshalProto(), *proto) << seed;
    // Encoding the JSON-decoded tree as protobuf shows that JSON lost nothing the protobuf form
    // holds.
    EXPECT_EQ(*b.MarshalProto(), *proto) << seed;
    EXPECT_EQ(*a.MarshalJSON(), *json) << seed;
  }
}

TEST(ExportRequest, DecodeErrors) {
  ExportRequest req = NewExportRequest();
  // The first four bytes are a complete resource profiles entry holding an empty resource. Then
  // 0x12 0x05 announces a 5-byte dictionary with no bytes left to read.
  EXPECT_EQ(req.UnmarshalProto(pprofile::testing::B({0x0A, 0x02, 0x0A, 0x00, 0x12, 0x05})).Message(), "unexpected EOF");
  // What was decoded before the error stays in the record.
  EXPECT_EQ(req.orig()->ResourceProfiles.size(), 1u);
  // An Error tests true when it holds a failure, so this expects a number in place of the array to
  // be refused.
  EXPECT_TRUE(NewExportRequest().UnmarshalJSON(R"({"resourceProfiles":5})"));
  EXPECT_OK(NewExportRequest().UnmarshalJSON(R"({"unknown":5})"));
}

}  // namespace
}  // namespace kes::pprofileotlp
