/*
 * Checks profiles requests through merging, splitting, error handling, queue encoding and
 * reference counting. MakeProfiles builds batches whose profiles name their own place, and Flatten
 * turns a batch back into such names, so one comparison covers content, order and sample counts.
 * The tests call MergeSplit through the request pointer and then look at the returned pieces, the
 * error and both input requests, since a merge changes the two of them. Batches to be merged carry
 * different tags, which show where a profile came from afterwards.
 */
#include "core/exporter/exporterhelper/xexporterhelper/profiles_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/trace_context.h"
#include "core/client/client.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/internal/queuebatch/signal_request.h"
#include "core/pdata/pprofile/dictionary.h"
#include "tools/testmain/status_matchers.h"

namespace kes::xexporterhelper {
namespace {

namespace eh = exporterhelper;
using eh::request::SizerTypeBytes;
using eh::request::SizerTypeItems;
using eh::request::SizerTypeRequests;

// shape[r][s] = sample counts of the profiles of scope s of resource r. Each profile's payload
// format names its place ("<tag>.r.s.i") padded with 'x' to pad bytes. The dictionary holds the
// string "<tag>-dict", which every profile's sample type names.
pprofile::Profiles MakeProfiles(const std::vector<std::vector<std::vector<int>>>& shape, const std::string& tag = "P",
                                size_t pad = 0) {
  pprofile::Profiles pd = pprofile::NewProfiles();
  // The string lands at position 1 of the table: the split tests count two entries and the
  // encoding test reads it back with At(1). Code that changes how the table is filled has to keep
  // both in step.
  auto idx = pprofile::SetString(pd.Dictionary().StringTable(), tag + "-dict");
  EXPECT_OK(idx);
  for (size_t r = 0; r < shape.size(); ++r) {
    auto rp = pd.ResourceProfiles().AppendEmpty();
    rp.Resource().Attributes().PutStr("res", tag + std::to_string(r));
    for (size_t s = 0; s < shape[r].size(); ++s) {
      auto sp = rp.ScopeProfiles().AppendEmpty();
      sp.Scope().SetName("scope" + std::to_string(s));
      for (size_t i = 0; i < shape[r][s].size(); ++i) {
        auto p = sp.Profiles().AppendEmpty();
        std::string name = tag + "." + std::to_string(r) + "." + std::to_string(s) + "." + std::to_string(i);
        // Only ever lengthens: without the check, resize would cut a name longer than pad. With
        // pad 300, "P.0.0.0" (7 characters) gets 293 times 'x'.
        if (name.size() < pad) name.resize(pad, 'x');
        p.SetOriginalPayloadFormat(name);
        p.SampleType().SetTypeStrindex(*idx);
        // A count of 0 leaves a profile that is present but has no samples, which the tests need
        // for requests without items.
        for (int k = 0; k < shape[r][s][i]; ++k) p.Samples().AppendEmpty().Values().Append(k);
      }
    }
  }
  return pd;
}

// "res/scope/place:samples" of every profile in data order.
std::vector<std::string> Flatten(const pprofile::Profiles& pd) {
  std::vector<std::string> out;
  for (int64_t r = 0; r < pd.ResourceProfiles().Len(); ++r) {
    auto rp = pd.ResourceProfiles().At(r);
    // A resource without the attribute shows as an empty first part rather than failing here.
    auto [res, found] = rp.Resource().Attributes().Get("res");
    for (int64_t s = 0; s < rp.ScopeProfiles().Len(); ++s) {
      auto sp = rp.ScopeProfiles().At(s);
      for (int64_t i = 0; i < sp.Profiles().Len(); ++i) {
        auto p = sp.Profiles().At(i);
        std::string place(p.OriginalPayloadFormat());
        // Drops the padding from the first 'x' on. Without one, find gives npos and substr keeps
        // the whole name. A tag that itself holds an 'x' would be cut short, so tags must not use
        // that letter.
        place = place.substr(0, place.find('x'));
        out.push_back(std::string(found ? res.Str() : "") + "/" + std::string(sp.Scope().Name()) + "/" + place + ":" +
                      std::to_string(p.Samples().Len()));
      }
    }
  }
  return out;
}

// The cast is unchecked, so r must point to a ProfilesRequest. The result refers into the request
// and lasts only as long as the request does.
const pprofile::Profiles& Data(const eh::request::RequestPtr& r) {
  return static_cast<const ProfilesRequest&>(*r).data();
}

// The outer order is the order in which the pieces are handed on, so a comparison also fixes which
// piece comes first.
std::vector<std::vector<std::string>> FlattenAll(const std::vector<eh::request::RequestPtr>& reqs) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : reqs) out.push_back(Flatten(Data(r)));
  return out;
}

TEST(ProfilesRequestTest, Sizes) {
  auto req = NewProfilesRequestFromData(MakeProfiles({{{2, 3}, {0}}, {{4}}}));
  // 2 + 3 + 0 + 4 samples; the number of profiles, which is 4, does not matter here.
  EXPECT_EQ(req->ItemsCount(), 9);
  EXPECT_EQ(req->BytesSize(), pprofile::ProtoMarshaler().ProfilesSize(Data(req)));
  // Asking for the item count or byte size does not fill the cached size; only MergeSplit does.
  EXPECT_EQ(static_cast<ProfilesRequest&>(*req).cached_size(), -1);

  ProfilesSampleSizer sz;
  auto pd = MakeProfiles({{{2, 3}, {0}}, {{4}}});
  EXPECT_EQ(sz.ProfilesSize(pd), 9);
  // The first resource adds up both its scopes, 5 + 0, and its second scope holds one profile
  // without samples, hence 0 below.
  EXPECT_EQ(sz.ResourceProfilesSize(pd.ResourceProfiles().At(0)), 5);
  EXPECT_EQ(sz.ScopeProfilesSize(pd.ResourceProfiles().At(0).ScopeProfiles().At(1)), 0);
  EXPECT_EQ(sz.ProfileSize(pd.ResourceProfiles().At(1).ScopeProfiles().At(0).Profiles().At(0)), 4);
}

TEST(ProfilesRequestTest, SizerTypeAndInputChecks) {
  auto dest = NewProfilesRequestFromData(MakeProfiles({{{1}}}));
  auto other = NewProfilesRequestFromData(MakeProfiles({{{1}}}, "Q"));
  // The sizer type is refused even with no limit and nothing to merge, so this check does not
  // depend on there being work to do.
  auto res = dest->MergeSplit(Context(), 0, SizerTypeRequests, nullptr);
  EXPECT_EQ(res.err.Message(), "unknown sizer type");
  EXPECT_TRUE(res.requests.empty());
  // With a mergeable request the same error has to come before the merge; otherwise the other
  // batch would already have been emptied when the call fails.
  res = dest->MergeSplit(Context(), 0, SizerTypeRequests, other);
  EXPECT_EQ(res.err.Message(), "unknown sizer type");
  EXPECT_EQ(Data(other).ProfileCount(), 1) << "nothing merged";

  plog::Logs ld = plog::NewLogs();
  // The single record gives the logs request an item, so it is not simply an empty request like
  // the one in the next test, which is skipped without an error.
  ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  res = dest->MergeSplit(Context(), 0, SizerTypeItems, eh::queuebatch::NewLogsRequest(ld));
  EXPECT_EQ(res.err.Message(), "invalid input type");
  EXPECT_TRUE(res.requests.empty());
}

// Two profiles with no samples make a request of 0 items, and such a request is skipped even
// though it has profiles. It keeps its profiles and stays writable, whereas a merged request ends
// up empty and read-only. The limit of 0 means no splitting, so the destination comes back whole
// with its 2 samples.
TEST(ProfilesRequestTest, OtherWithoutSamplesIsNotMerged) {
  auto dest = NewProfilesRequestFromData(MakeProfiles({{{2}}}));
  auto other = NewProfilesRequestFromData(MakeProfiles({{{0, 0}}}, "Q"));
  auto res = dest->MergeSplit(Context(), 0, SizerTypeItems, other);
  ASSERT_OK(res.err);
  ASSERT_EQ(res.requests.size(), 1u);
  EXPECT_EQ(res.requests[0], dest);
  EXPECT_EQ(Flatten(Data(dest)), (std::vector<std::string>{"P0/scope0/P.0.0.0:2"}));
  EXPECT_EQ(Flatten(Data(other)), (std::vector<std::string>{"Q0/scope0/Q.0.0.0:0", "Q0/scope0/Q.0.0.1:0"}));
  EXPECT_FALSE(Data(other).IsReadOnly());
}

// Both dictionaries hold their own string at the same position. If the merge moved the profile
// over without rewriting its index, the second profile would resolve to "P-dict"; the lookups at
// the end rule that out.
TEST(ProfilesRequestTest, MergeReindexesIntoDestinationDictionary) {
  auto dest = NewProfilesRequestFromData(MakeProfiles({{{2}}}));
  auto other = NewProfilesRequestFromData(MakeProfiles({{{3}}}, "Q"));
  auto res = dest->MergeSplit(Context(), 0, SizerTypeItems, other);
  ASSERT_OK(res.err) << res.err.Message();
  ASSERT_EQ(res.requests.size(), 1u);
  EXPECT_EQ(res.requests[0], dest);
  EXPECT_EQ(Flatten(Data(dest)), (std::vector<std::string>{"P0/scope0/P.0.0.0:2", "Q0/scope0/Q.0.0.0:3"}));
  // The sizes follow the samples: 2 + 3 for the destination and 0 for the emptied source, so a
  // later call can rely on the cached values.
  EXPECT_EQ(static_cast<ProfilesRequest&>(*dest).cached_size(), 5);
  EXPECT_EQ(static_cast<ProfilesRequest&>(*other).cached_size(), 0);
  EXPECT_EQ(other->ItemsCount(), 0);
  EXPECT_TRUE(Data(other).IsReadOnly());

  const auto& pd = Data(dest);
  auto strings = pd.Dictionary().StringTable();
  // Resolves the index against the destination's dictionary, the only one that is valid for a
  // moved profile.
  auto type_of = [&](int64_t r) {
    int32_t i = pd.ResourceProfiles().At(r).ScopeProfiles().At(0).Profiles().At(0).SampleType().TypeStrindex();
    return std::string(strings.At(i));
  };
  EXPECT_EQ(type_of(0), "P-dict");
  EXPECT_EQ(type_of(1), "Q-dict");
}

// The merge is all or nothing: when a position does not resolve, both requests keep their samples
// (2 and 1), so neither batch is lost or half moved.
TEST(ProfilesRequestTest, MergeFailureChangesNothing) {
  auto dest = NewProfilesRequestFromData(MakeProfiles({{{2}}}));
  auto bad = MakeProfiles({{{1}}}, "Q");
  // MakeProfiles fills only the string table, so the dictionary has no stack at position 9.
  bad.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0).Samples().At(0).SetStackIndex(9);
  auto other = NewProfilesRequestFromData(bad);
  auto res = dest->MergeSplit(Context(), 0, SizerTypeItems, other);
  EXPECT_TRUE(res.requests.empty());
  // rfind with start 0 matches only at the very beginning, which makes this a prefix test and
  // leaves the wording of the cause open.
  EXPECT_EQ(res.err.Message().rfind("failed merging profiles; ", 0), 0u) << res.err.Message();
  EXPECT_EQ(dest->ItemsCount(), 2);
  EXPECT_EQ(other->ItemsCount(), 1);
}

// Pieces are filled greedily from the front. With limit 7 and profiles of 3, 3 and 3 samples, the
// first piece stops at 6 because 9 would be too many, and the second resource then appears in both
// pieces. With limit 10 and profiles of 3, 12 and 2, the 12 is dropped and ends the first piece at
// 3; the 2 goes out separately, although 3 + 2 would fit together.
TEST(ProfilesRequestTest, SplitBySamples) {
  // The outer list of want holds one entry per piece. An err together with a non-empty want means
  // that some profiles were dropped and the rest still go out.
  struct Case {
    std::string name;
    std::vector<std::vector<std::vector<int>>> shape;
    int64_t max;
    std::vector<std::vector<std::string>> want;
    std::string err;
  };
  std::vector<Case> cases = {
      {"equal to the limit is whole", {{{4, 6}}}, 10, {{"P0/scope0/P.0.0.0:4", "P0/scope0/P.0.0.1:6"}}, ""},
      {"profiles in order, the rest last",
       {{{4, 4, 4}}},
       8,
       {{"P0/scope0/P.0.0.0:4", "P0/scope0/P.0.0.1:4"}, {"P0/scope0/P.0.0.2:4"}},
       ""},
      {"a cut through resources",
       {{{3}}, {{3, 3}}},
       7,
       {{"P0/scope0/P.0.0.0:3", "P1/scope0/P.1.0.0:3"}, {"P1/scope0/P.1.0.1:3"}},
       ""},
      {"an oversized profile is dropped, the others kept",
       {{{3, 12, 2}}},
       10,
       {{"P0/scope0/P.0.0.0:3"}, {"P0/scope0/P.0.0.2:2"}},
       "one sample size is greater than max size, dropping items: 12"},
      {"nothing fits", {{{12}}}, 10, {}, "one sample size is greater than max size, dropping items: 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = NewProfilesRequestFromData(MakeProfiles(c.shape));
    auto res = req->MergeSplit(Context(), c.max, SizerTypeItems, nullptr);
    EXPECT_EQ(res.err.Message(), c.err);
    EXPECT_EQ(FlattenAll(res.requests), c.want);
    // When nothing fits, the list is empty and there is no last request to compare.
    if (!res.requests.empty()) {
      EXPECT_EQ(res.requests.back(), req) << "the request itself is last";
    }
    for (const auto& r : res.requests) {
      EXPECT_LE(r->ItemsCount(), c.max);
      // Every piece carries the whole dictionary.
      EXPECT_EQ(Data(r).Dictionary().StringTable().Len(), 2);
    }
  }
}

// The merge comes before the split, so the limit applies to 5 + 5 + 5 samples in destination-first
// order. The first piece takes one profile from each batch, and the destination keeps the last
// one; its cached size is then 5, not the merged 15.
TEST(ProfilesRequestTest, MergeThenSplitKeepsOrder) {
  auto dest = NewProfilesRequestFromData(MakeProfiles({{{5}}}));
  auto other = NewProfilesRequestFromData(MakeProfiles({{{5, 5}}}, "Q"));
  auto res = dest->MergeSplit(Context(), 10, SizerTypeItems, other);
  ASSERT_OK(res.err);
  EXPECT_EQ(FlattenAll(res.requests),
            (std::vector<std::vector<std::string>>{{"P0/scope0/P.0.0.0:5", "Q0/scope0/Q.0.0.0:5"},
                                                   {"Q0/scope0/Q.0.0.1:5"}}));
  EXPECT_EQ(static_cast<ProfilesRequest&>(*dest).cached_size(), 5);
}

TEST(ProfilesRequestTest, SplitByBytes) {
  // Three equal profiles, each about a third of the limit.
  auto probe = MakeProfiles({{{1}}}, "P", 300);
  // The size of one profile as it counts inside its scope, with the framing that ProtoDeltaSize
  // adds to the bare message.
  const int64_t one =
      eh::sizer::ProtoDeltaSize(pprofile::ProtoMarshaler().ProfileSize(probe.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0)));
  // Three profiles would leave only 10 bytes for the resource and scope around them. The attribute
  // and the scope name need more than that, so the third profile moves to a second piece.
  const int64_t max = 3 * one + 10;
  auto req = NewProfilesRequestFromData(MakeProfiles({{{1, 1, 1}}}, "P", 300));
  auto res = req->MergeSplit(Context(), max, SizerTypeBytes, nullptr);
  ASSERT_OK(res.err) << res.err.Message();
  EXPECT_EQ(FlattenAll(res.requests),
            (std::vector<std::vector<std::string>>{{"P0/scope0/P.0.0.0:1", "P0/scope0/P.0.0.1:1"},
                                                   {"P0/scope0/P.0.0.2:1"}}));
  // BytesSize counts the dictionary but the split does not, so the bound for a piece has to be
  // raised by the framed size of the dictionary.
  const int64_t dict = eh::sizer::ProtoDeltaSize(static_cast<int64_t>(Data(req).Dictionary().orig()->SizeProto()));
  for (const auto& r : res.requests) {
    EXPECT_EQ(Data(r).Dictionary().StringTable().Len(), 2);
    EXPECT_LE(r->BytesSize(), max + dict) << "only the dictionary is beyond the limit";
  }
  EXPECT_EQ(res.requests.back(), req);

  // A first profile larger than the limit: nothing to send, every sample counted as dropped.
  auto big = NewProfilesRequestFromData(MakeProfiles({{{4}}}, "P", 300));
  // The padded name alone is 300 bytes against a limit of 100. The error still counts samples (4),
  // although the limit is in bytes.
  res = big->MergeSplit(Context(), 100, SizerTypeBytes, nullptr);
  EXPECT_TRUE(res.requests.empty());
  EXPECT_EQ(res.err.Message(), "one sample size is greater than max size, dropping items: 4");
}

TEST(ProfilesRequestTest, LargeDictionaryAloneIsNoError) {
  // The dictionary alone exceeds the limit; every profile still goes out in a piece.
  auto pd = MakeProfiles({{{1, 1}}});
  // Each string has 21 or 22 characters, over 1000 in total against the limit of 200. The letters
  // repeat after 26 strings, and the number keeps them distinct.
  for (int i = 0; i < 50; ++i) ASSERT_OK(pprofile::SetString(pd.Dictionary().StringTable(), std::string(20, 'a' + i % 26) + std::to_string(i)));
  auto req = NewProfilesRequestFromData(pd);
  auto res = req->MergeSplit(Context(), 200, SizerTypeBytes, nullptr);
  EXPECT_OK(res.err) << res.err.Message();
  std::vector<std::string> all;
  // The pieces are joined before comparing, so the test fixes the profiles and their order but not
  // how many pieces there are.
  for (const auto& r : res.requests) {
    auto f = Flatten(Data(r));
    all.insert(all.end(), f.begin(), f.end());
  }
  EXPECT_EQ(all, (std::vector<std::string>{"P0/scope0/P.0.0.0:1", "P0/scope0/P.0.0.1:1"}));
}

TEST(ProfilesRequestTest, OnError) {
  auto req = NewProfilesRequestFromData(MakeProfiles({{{2, 3}}}));
  // ErrorHandler is a base beside Request, so the handler is reached from a Request pointer by a
  // dynamic_cast, which gives null for requests that do not implement it.
  auto* h = dynamic_cast<eh::request::ErrorHandler*>(req.get());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->OnError(NewError("plain")), req);
  auto rest = MakeProfiles({{{3}}}, "R");
  // The profiles error sits inside a wrapping error and must still be found. The new request holds
  // only the 3 samples it carries, and its size is unmeasured again, because the old measure
  // belonged to other data.
  auto next = h->OnError(Wrap(xconsumererror::NewProfiles(NewError("partial"), rest), "export"));
  ASSERT_NE(next, req);
  EXPECT_EQ(Flatten(Data(next)), (std::vector<std::string>{"R0/scope0/R.0.0.0:3"}));
  EXPECT_EQ(static_cast<ProfilesRequest&>(*next).cached_size(), -1);
}

TEST(ProfilesRequestTest, EncodingRoundTrip) {
  ProfilesEncoding enc;
  trace::SpanContext sc;
  // A different value in each byte makes a shifted, swapped or shortened id show up in the
  // comparison after decoding.
  for (int i = 0; i < 16; ++i) sc.trace_id[i] = static_cast<uint8_t>(i + 1);
  for (int i = 0; i < 8; ++i) sc.span_id[i] = static_cast<uint8_t>(i + 40);
  sc.trace_flags = 1;
  sc.remote = true;
  client::Info info;
  info.Metadata = client::NewMetadata({{"tenant", {"a"}}});
  Context ctx = client::NewContext(trace::ContextWithSpanContext(Context(), sc), info);

  auto req = NewProfilesRequestFromData(MakeProfiles({{{2}}, {{1}}}));
  auto bytes = enc.Marshal(ctx, *req);
  ASSERT_OK(bytes);
  auto back = enc.Unmarshal(*bytes);
  ASSERT_OK(back) << back.error().Message();
  EXPECT_EQ(Flatten(Data(back->req)), Flatten(Data(req)));
  EXPECT_EQ(Data(back->req).Dictionary().StringTable().At(1), "P-dict");
  EXPECT_EQ(trace::SpanContextFromContext(back->ctx), sc);
  EXPECT_EQ(client::FromContext(back->ctx).Metadata.Get("tenant"), std::vector<std::string>{"a"});

  // A plain OTLP export message: the batch with the background context.
  auto plain = pprofile::ProtoMarshaler().MarshalProfiles(Data(req));
  ASSERT_OK(plain);
  back = enc.Unmarshal(*plain);
  ASSERT_OK(back) << back.error().Message();
  EXPECT_EQ(Flatten(Data(back->req)), Flatten(Data(req)));
  EXPECT_FALSE(trace::SpanContextFromContext(back->ctx).IsValid());
  EXPECT_TRUE(client::FromContext(back->ctx).Metadata.Keys().empty());

  // A container whose body does not decode.
  std::string broken = *bytes;
  // Only the tail is cut. The result has to be an error with the request prefix, not a batch read
  // from the damaged bytes.
  broken.resize(broken.size() - 3);
  back = enc.Unmarshal(broken);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().Message().rfind("failed to unmarshal profiles request: ", 0), 0u) << back.error().Message();
}

TEST(ProfilesRequestTest, ReferenceCounterAndSettings) {
  auto req = NewProfilesRequestFromData(MakeProfiles({{{1}}}));
  ProfilesReferenceCounter rc;
  // The count belongs to the batch's shared state, not to the request object. Ref and Unref must
  // be paired: 1, then 2, then 1 again.
  EXPECT_EQ(Data(req).state()->refs(), 1);
  rc.Ref(*req);
  EXPECT_EQ(Data(req).state()->refs(), 2);
  rc.Unref(*req);
  EXPECT_EQ(Data(req).state()->refs(), 1);

  auto s = NewProfilesQueueBatchSettings();
  // The casts check the concrete types, since the settings hold the encoding and the counter
  // through their base types.
  EXPECT_NE(dynamic_cast<const ProfilesEncoding*>(s.Encoding.get()), nullptr);
  EXPECT_NE(dynamic_cast<const ProfilesReferenceCounter*>(s.ReferenceCounter.get()), nullptr);
  EXPECT_FALSE(s.Partitioner);
  EXPECT_FALSE(s.MergeCtx);
}

}  // namespace
}  // namespace kes::xexporterhelper
