// The encoders and decoders of a whole Profiles: string-table references of resource and scope
// attributes on the output only, their resolution, sizes and round trips.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/pprofile/test_util.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pprofile {
namespace {

namespace pi = pdata::internal;
using testing::B;
using testing::Flatten;
using testing::Proto;

// The conversion done the plain way, in place on a tree of its own: what the encoders must write.
class InPlaceConversion {
 public:
  // The constructor does the whole conversion, so a temporary is enough to run it. It visits each
  // resource before its scopes and keeps the order of the lists, because new strings get their
  // positions in the order they are first looked up. Another order would give other positions and
  // other bytes.
  explicit InPlaceConversion(pi::ExportProfilesServiceRequest& r) : table_(r.Dictionary.StringTable) {
    for (auto& rp : r.ResourceProfiles) {
      KeyValues(rp->Resource.Attributes);
      for (auto& sp : rp->ScopeProfiles) KeyValues(sp->Scope.Attributes);
    }
  }

 private:
  // Returns the position of s and appends s to the table if it is not indexed yet. The index is
  // built on the first call, so a tree with no string to convert keeps an empty table empty. If a
  // text occurs twice in the table, the later entry wins: {"", "x", "x"} gives 2 for "x".
  int32_t Lookup(const std::string& s) {
    if (!built_) {
      built_ = true;
      // Fills position 0 first, so the first real string lands at 1.
      if (table_.empty()) table_.emplace_back();
      // Starts at 1, so position 0 is never handed out, even when it holds the text looked for.
      for (size_t i = 1; i < table_.size(); ++i) index_[table_[i]] = static_cast<int32_t>(i);
    }
    if (auto it = index_.find(s); it != index_.end()) return it->second;
    table_.push_back(s);
    return index_[s] = static_cast<int32_t>(table_.size() - 1);
  }
  void KeyValues(std::vector<pi::KeyValue>& kvs) {
    for (auto& kv : kvs) {
      // An entry with an empty key keeps whatever KeyStrindex it had. The key is looked up before
      // its value, so in a fresh table "k": "v" becomes key 1 and value 2.
      if (!kv.Key.empty()) {
        kv.KeyStrindex = Lookup(kv.Key);
        kv.Key.clear();
      }
      Value(kv.Value);
    }
  }
  // Turns a non-empty string into a reference and recurses into arrays and key-value lists, at any
  // depth. Empty strings and the other kinds of value stay as they are.
  void Value(pi::AnyValue& v) {
    if (v.Value.index() == pi::AnyValue::kValueStringValue && !v.GetStringValue().empty()) {
      v.Value.emplace<pi::AnyValue::kValueStringValueStrindex>(Lookup(std::string(v.GetStringValue())));
    } else if (auto* a = v.GetArrayValue()) {
      for (auto& e : a->Values) Value(e);
    } else if (auto* l = v.GetKvlistValue()) {
      KeyValues(l->Values);
    }
  }

  // Refers to the table inside the request, so appended strings become part of the tree being
  // converted. The request has to outlive this object.
  std::vector<std::string>& table_;
  std::unordered_map<std::string, int32_t> index_;
  bool built_ = false;
};

// The table knows the key but not the value "a", so encoding has to reuse position 1 and also add
// a string at position 2.
Profiles HostTree() {
  Profiles pd = NewProfiles();
  pd.Dictionary().StringTable().Append("", "host.name");
  pd.ResourceProfiles().AppendEmpty().Resource().Attributes().PutStr("host.name", "a");
  return pd;
}

TEST(Encoders, ReferencesOnTheOutputOnly) {
  Profiles pd = HostTree();
  std::string before = Proto(*pd.orig());
  ProtoMarshaler pm;
  auto bytes = pm.MarshalProfiles(pd);
  ASSERT_OK(bytes);
  // The size has to count the references and the string added to the table, neither of which is in
  // the caller's tree.
  EXPECT_EQ(pm.ProfilesSize(pd), static_cast<int64_t>(bytes->size()));
  // The caller's tree is unchanged.
  EXPECT_EQ(Proto(*pd.orig()), before);
  EXPECT_EQ(pd.ResourceProfiles().At(0).Resource().Attributes().Get("host.name").first.Str(), "a");
  // The "a" added for the output must not show up in the caller's table.
  EXPECT_EQ(pd.Dictionary().StringTable().Len(), 2);

  // The bytes carry references: read them without resolution.
  pi::ExportProfilesServiceRequest raw;
  ASSERT_OK(raw.UnmarshalProto(*bytes));
  const pi::KeyValue& kv = raw.ResourceProfiles[0]->Resource.Attributes[0];
  EXPECT_EQ(kv.Key, "");
  EXPECT_EQ(kv.KeyStrindex, 1);
  EXPECT_EQ(kv.Value.GetStringValueStrindex(), 2);
  EXPECT_EQ(raw.Dictionary.StringTable, (std::vector<std::string>{"", "host.name", "a"}));

  // A read-only tree gives the same bytes.
  Profiles ro = HostTree();
  ro.MarkReadOnly();
  EXPECT_EQ(*pm.MarshalProfiles(ro), *bytes);

  // Decoding resolves the references.
  auto back = ProtoUnmarshaler().UnmarshalProfiles(*bytes);
  ASSERT_OK(back);
  EXPECT_EQ(back->ResourceProfiles().At(0).Resource().Attributes().Get("host.name").first.Str(), "a");
  EXPECT_EQ(back->Dictionary().StringTable().AsRaw(), (std::vector<std::string>{"", "host.name", "a"}));
  // The decoded table already holds all three strings, so encoding again adds none and gives the
  // same positions.
  EXPECT_EQ(*pm.MarshalProfiles(*back), *bytes);
}

TEST(Encoders, JSONReferences) {
  Profiles pd = HostTree();
  // The value repeats the resource's key. Keys and values share one table, so it is written as
  // position 1, while "lib" comes after "a" and gets 3.
  pd.ResourceProfiles().At(0).ScopeProfiles().AppendEmpty().Scope().Attributes().PutStr("lib", "host.name");
  std::string before = Proto(*pd.orig());
  auto json = JSONMarshaler().MarshalProfiles(pd);
  ASSERT_OK(json);
  EXPECT_EQ(*json,
            R"({"resourceProfiles":[{"resource":{"attributes":[{"value":{"stringValueStrindex":2},"keyStrindex":1}]},)"
            R"("scopeProfiles":[{"scope":{"attributes":[{"value":{"stringValueStrindex":1},"keyStrindex":3}]}}]}],)"
            R"("dictionary":{"stringTable":["","host.name","a","lib"]}})");
  EXPECT_EQ(Proto(*pd.orig()), before);
  auto back = JSONUnmarshaler().UnmarshalProfiles(*json);
  ASSERT_OK(back);
  auto rp = back->ResourceProfiles().At(0);
  EXPECT_EQ(rp.Resource().Attributes().Get("host.name").first.Str(), "a");
  EXPECT_EQ(rp.ScopeProfiles().At(0).Scope().Attributes().Get("lib").first.Str(), "host.name");
  EXPECT_EQ(back->Dictionary().StringTable().Len(), 4);

  // With no string to refer to, no empty text is added and the table is left out.
  EXPECT_EQ(*JSONMarshaler().MarshalProfiles(NewProfiles()), R"({"dictionary":{}})");

  // An empty string table gets its empty text at position 0 on the output.
  Profiles bare = NewProfiles();
  bare.ResourceProfiles().AppendEmpty().Resource().Attributes().PutStr("k", "v");
  EXPECT_EQ(*JSONMarshaler().MarshalProfiles(bare),
            R"({"resourceProfiles":[{"resource":{"attributes":[{"value":{"stringValueStrindex":2},"keyStrindex":1}]}}],)"
            R"("dictionary":{"stringTable":["","k","v"]}})");
}

TEST(Encoders, PositionZeroNamesNoString) {
  // A table whose position 0 holds a real text: a value written as position 0 would read back as
  // "no string", so the text is written again after the table.
  Profiles pd = NewProfiles();
  pd.Dictionary().StringTable().Append("a");
  pd.ResourceProfiles().AppendEmpty().Resource().Attributes().PutStr("a", "a");
  auto bytes = ProtoMarshaler().MarshalProfiles(pd);
  auto back = ProtoUnmarshaler().UnmarshalProfiles(*bytes);
  ASSERT_OK(back);
  EXPECT_EQ(back->ResourceProfiles().At(0).Resource().Attributes().Get("a").first.Str(), "a");
  // Key and value both refer to position 1: the key's lookup adds the second "a" and the value's
  // lookup finds it, so only one entry is added.
  EXPECT_EQ(back->Dictionary().StringTable().AsRaw(), (std::vector<std::string>{"a", "a"}));
}

TEST(Encoders, MatchTheConversionInPlace) {
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    testing::RandomOptions o;
    // The periods 5, 3 and 11 share no factor, so the settings mix: seed 15 switches off both
    // options, and seed 165 clears the string table as well.
    o.zero_entries = seed % 5 != 0;
    o.plain_resource_attributes = seed % 3 != 0;
    Profiles pd = testing::RandomProfiles(seed, o);
    if (seed % 11 == 0) pd.orig()->Dictionary.StringTable.clear();
    std::string before = Proto(*pd.orig());
    Profiles copy = NewProfiles();
    // The conversion overwrites its argument, so it gets a copy and pd stays plain for the
    // encoders.
    pd.CopyTo(copy);
    InPlaceConversion{*copy.orig()};
    ProtoMarshaler pm;
    auto bytes = pm.MarshalProfiles(pd);
    ASSERT_OK(bytes);
    // Comparing whole outputs also fixes the order of the added strings, not just which ones are
    // there.
    EXPECT_EQ(*bytes, Proto(*copy.orig())) << seed;
    EXPECT_EQ(pm.ProfilesSize(pd), static_cast<int64_t>(bytes->size())) << seed;
    EXPECT_EQ(*JSONMarshaler().MarshalProfiles(pd), testing::JSON(*copy.orig())) << seed;
    // Checked last, so it covers the size computation and both encoders.
    EXPECT_EQ(Proto(*pd.orig()), before) << seed;
  }
}

TEST(Encoders, RoundTrips) {
  ProtoMarshaler pm;
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    testing::RandomOptions o;
    o.zero_entries = seed % 4 != 0;
    Profiles pd = testing::RandomProfiles(seed, o);
    if (seed % 2 == 0) pd.MarkReadOnly();
    auto proto1 = pm.MarshalProfiles(pd);
    auto json1 = JSONMarshaler().MarshalProfiles(pd);
    ASSERT_TRUE(proto1.ok() && json1.ok());
    auto from_proto = ProtoUnmarshaler().UnmarshalProfiles(*proto1);
    auto from_json = JSONUnmarshaler().UnmarshalProfiles(*json1);
    ASSERT_OK(from_proto) << from_proto.error().Message();
    ASSERT_OK(from_json) << from_json.error().Message();
    // Both decoded trees encode to the same bytes and texts again.
    EXPECT_EQ(*pm.MarshalProfiles(*from_proto), *proto1) << seed;
    // Crosses the formats: a tree read from JSON must give the same protobuf bytes as the tree it
    // came from.
    EXPECT_EQ(*pm.MarshalProfiles(*from_json), *proto1) << seed;
    EXPECT_EQ(*JSONMarshaler().MarshalProfiles(*from_proto), *json1) << seed;
    // And they hold what the tree held: samples and resolved attributes.
    EXPECT_EQ(Flatten(*from_proto, false), Flatten(pd, false)) << seed;
    EXPECT_EQ(Flatten(*from_json, false), Flatten(pd, false)) << seed;
    for (int64_t i = 0; i < pd.ResourceProfiles().Len(); ++i) {
      auto want = pd.ResourceProfiles().At(i), got = from_json->ResourceProfiles().At(i);
      EXPECT_TRUE(got.Resource().Attributes().Equal(want.Resource().Attributes())) << seed;
      for (int64_t j = 0; j < want.ScopeProfiles().Len(); ++j) {
        EXPECT_TRUE(got.ScopeProfiles().At(j).Scope().Attributes().Equal(want.ScopeProfiles().At(j).Scope().Attributes()))
            << seed;
      }
    }
    // EXPECT failures do not end the test, so this stops at the first bad seed instead of
    // repeating the errors for the later ones.
    if (::testing::Test::HasFailure()) FAIL() << "seed " << seed;
  }
}

TEST(Decoders, Resolution) {
  pi::ExportProfilesServiceRequest r;
  // Position 0 holds a visible text, so that resolving it can be told apart from leaving it alone.
  r.Dictionary.StringTable = {"zero", "k", "v"};
  auto& attrs = r.ResourceProfiles.emplace_back(pi::NewResourceProfiles())->Resource.Attributes;
  // Builds entries that hold positions directly, including combinations the encoders would not
  // write. The value is a reference in each case.
  auto add = [&](std::string key, int32_t key_idx, int32_t value_idx) {
    auto& kv = attrs.emplace_back();
    kv.Key = std::move(key);
    kv.KeyStrindex = key_idx;
    kv.Value.Value.emplace<pi::AnyValue::kValueStringValueStrindex>(value_idx);
  };
  add("", 1, 2);             // both resolved
  add("plain", 0, 0);        // a plain key with position 0 stays; value position 0 stays a position
  add("", 0, 9);             // empty key and position 0: the text at 0; a value past the table stays
  add("", 7, -1);            // a key position past the table: nothing changes
  auto& nested = attrs.emplace_back();
  nested.Key = "list";
  auto* list = new pi::ArrayValue();
  list->Values.emplace_back().Value.emplace<pi::AnyValue::kValueStringValueStrindex>(1);
  nested.Value.Value.emplace<pi::AnyValue::kValueArrayValue>(list);

  auto pd = ProtoUnmarshaler().UnmarshalProfiles(Proto(r));
  ASSERT_OK(pd);
  const auto& got = pd->orig()->ResourceProfiles[0]->Resource.Attributes;
  EXPECT_EQ(got[0].Key, "k");
  EXPECT_EQ(got[0].KeyStrindex, 1);  // the position itself is left
  EXPECT_EQ(got[0].Value.GetStringValue(), "v");
  EXPECT_EQ(got[1].Key, "plain");
  EXPECT_EQ(got[1].Value.GetStringValueStrindex(), 0);
  // Position 0 is also the integer's default, so the kind of value held is checked too.
  EXPECT_EQ(got[1].Value.Value.index(), pi::AnyValue::kValueStringValueStrindex);
  // Position 0 is treated differently for keys and values: an empty key takes the text there,
  // while a value keeps its position.
  EXPECT_EQ(got[2].Key, "zero");
  EXPECT_EQ(got[2].Value.GetStringValueStrindex(), 9);
  EXPECT_EQ(got[3].Key, "");
  EXPECT_EQ(got[3].Value.GetStringValueStrindex(), -1);
  // References inside an array are resolved as well.
  EXPECT_EQ(got[4].Value.GetArrayValue()->Values[0].GetStringValue(), "k");
}

TEST(Decoders, Failures) {
  // The byte 0x10 is 2 << 3 | 0, a tag for field 2 with wire type 0 (varint), where the dictionary
  // needs a length-delimited field.
  auto pd = ProtoUnmarshaler().UnmarshalProfiles(B({0x10, 0x00}));
  ASSERT_FALSE(pd.ok());
  EXPECT_EQ(pd.error().Message(), "proto: wrong wireType = 0 for field Dictionary");
  auto js = JSONUnmarshaler().UnmarshalProfiles(R"({"resourceProfiles":[{"scopeProfiles":5}]})");
  EXPECT_FALSE(js.ok());
  JSONUnmarshaler strict;
  strict.DisallowUnknownFields = true;
  auto unknown = strict.UnmarshalProfiles(R"({"dictionary":{"bogus":[]}})");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Message().find("unknown field \"bogus\""), std::string::npos);
  // The same text passes with default settings, so unknown fields are skipped unless the flag is
  // set.
  EXPECT_TRUE(JSONUnmarshaler().UnmarshalProfiles(R"({"dictionary":{"bogus":[]}})").ok());
  // Zero bytes are a valid message with no fields set, so the result is an empty, writable tree
  // rather than an error.
  auto empty = ProtoUnmarshaler().UnmarshalProfiles("");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->ResourceProfiles().Len(), 0);
  EXPECT_FALSE(empty->IsReadOnly());
}

TEST(Encoders, ReadOnlyTreeOnManyThreads) {
  Profiles pd = testing::RandomProfiles(77);
  // Marked before any thread starts; from here on the tree is only read.
  pd.MarkReadOnly();
  const std::string want = *ProtoMarshaler().MarshalProfiles(pd);
  const std::string want_json = *JSONMarshaler().MarshalProfiles(pd);
  std::vector<std::thread> threads;
  // The threads only count differences, and the one check runs after they have ended. Together
  // they compare 4 * 50 * 2 = 400 outputs.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (*ProtoMarshaler().MarshalProfiles(pd) != want) ++mismatches;
        if (*JSONMarshaler().MarshalProfiles(pd) != want_json) ++mismatches;
      }
    });
  }
  // The lambdas capture pd and the expected strings by reference, so the threads must end before
  // these go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Encoders, SizesOfParts) {
  Profiles pd = testing::RandomProfiles(42);
  ProtoMarshaler pm;
  auto rp = pd.ResourceProfiles().At(0);
  // A part is measured as it stands, with its strings in plain form, unlike ProfilesSize, which
  // counts references.
  EXPECT_EQ(pm.ResourceProfilesSize(rp), static_cast<int64_t>(Proto(*rp.orig()).size()));
  auto sp = rp.ScopeProfiles().At(0);
  EXPECT_EQ(pm.ScopeProfilesSize(sp), static_cast<int64_t>(Proto(*sp.orig()).size()));
  auto p = NewProfile();
  // Even a new profile with nothing set takes up bytes.
  EXPECT_EQ(pm.ProfileSize(p), 6);
}

}  // namespace
}  // namespace kes::pprofile
