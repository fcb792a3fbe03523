// The profiles request of the exporter helper: a Profiles batch as a request that the sending
// queue, the batcher, the persistent queue and the retry sender handle like any other. Its item is
// a sample. Merging re-indexes the other batch into this batch's dictionary; every piece of a
// split carries a full copy of the dictionary, which is not counted against the size limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/consumer/signal.h"
#include "core/exporter/exporterhelper/internal/queue/queue.h"
#include "core/exporter/exporterhelper/internal/queuebatch/queue_batch.h"
#include "core/exporter/exporterhelper/internal/queuebatch/signal_request.h"
#include "core/exporter/exporterhelper/internal/request/request.h"
#include "core/exporter/exporterhelper/internal/sizer/sizer.h"
#include "core/pdata/pprofile/profiles.h"

namespace kes::xexporterhelper {

// The items sizer of profiles requests: every level counts samples (a profile its own samples, a
// scope or resource entry the samples of its profiles), so the measures of the entries add up to
// the measure of the whole batch and a piece holds at most the limit in samples.
class ProfilesSampleSizer final : public exporterhelper::sizer::ProfilesSizer {
 public:
  int64_t DeltaSize(int64_t n) const override { return n; }
  int64_t ProfileSize(const pprofile::Profile& p) const override { return p.Samples().Len(); }
  int64_t ProfilesSize(const pprofile::Profiles& pd) const override { return pd.SampleCount(); }
  int64_t ResourceProfilesSize(const pprofile::ResourceProfiles& rp) const override;
  int64_t ScopeProfilesSize(const pprofile::ScopeProfiles& sp) const override;
};

class ProfilesRequest final : public exporterhelper::request::Request, public exporterhelper::request::ErrorHandler {
 public:
  // Wraps the batch without copying it; the size is not yet measured.
  explicit ProfilesRequest(pprofile::Profiles pd) : pd_(std::move(pd)) {}

  const pprofile::Profiles& data() const { return pd_; }
  // The size under the sizer merge-and-split last used; -1 while not measured.
  int64_t cached_size() const { return cached_size_; }

  // The number of samples.
  int64_t ItemsCount() const override { return pd_.SampleCount(); }
  // The OTLP protobuf size of the whole export message, dictionary included.
  int64_t BytesSize() const override;

  // "items" or "bytes" only ("unknown sizer type" otherwise). Another request with samples is
  // merged into this one first ("invalid input type" when it is no profiles request, "failed
  // merging profiles; <cause>" when its positions do not resolve). Then pieces of at most max_size
  // are cut from the front, this request last. A profile is never divided: profiles that cannot
  // fit in any piece are dropped, and the error "one sample size is greater than max size,
  // dropping items: N" counts their samples; every other profile is still handed on.
  exporterhelper::request::MergeSplitResult MergeSplit(const Context& ctx, int64_t max_size,
                                                       exporterhelper::request::SizerType sizer_type,
                                                       const exporterhelper::request::RequestPtr& other) override;

  // A new request over the profiles that a profiles retryable error carries; else this request.
  exporterhelper::request::RequestPtr OnError(const Error& err) override;

 private:
  int64_t Size(const exporterhelper::sizer::ProfilesSizer& sz);
  exporterhelper::request::MergeSplitResult Split(int64_t max_size, const exporterhelper::sizer::ProfilesSizer& sz);

  pprofile::Profiles pd_;
  int64_t cached_size_ = -1;
};

exporterhelper::request::RequestPtr NewProfilesRequestFromData(pprofile::Profiles pd);

// The profiles tree for the shared take-or-cut extraction (resource, scope, profile; a profile is
// a leaf and never divided) and the persistent-queue form of a batch.
struct ProfilesTraits : exporterhelper::queuebatch::TreeHeaders, consumer::SignalTraits<pprofile::Profiles> {
  using Sizer = exporterhelper::sizer::ProfilesSizer;
  using Resource = pprofile::ResourceProfiles;
  using Scope = pprofile::ScopeProfiles;
  using Item = pprofile::Profile;

  static auto Resources(const Data& d) { return d.ResourceProfiles(); }
  static auto Scopes(const Resource& r) { return r.ScopeProfiles(); }
  static auto Items(const Scope& s) { return s.Profiles(); }
  static int64_t DataSize(const Sizer& z, const Data& d) { return z.ProfilesSize(d); }
  static int64_t ResourceSize(const Sizer& z, const Resource& r) { return z.ResourceProfilesSize(r); }
  static int64_t ScopeSize(const Sizer& z, const Scope& s) { return z.ScopeProfilesSize(s); }
  static int64_t ItemSize(const Sizer& z, const Item& i) { return z.ProfileSize(i); }
  // The persistent-queue form: the versioned request container with the context's span context
  // and client information; bytes that are no container are read as a plain OTLP profiles export
  // message with the background context.
  static std::string Marshal(const Context& ctx, const Data& d);
  static Result<xpdata::request::WithContext<Data>> Unmarshal(std::string_view b);
  static Result<Data> UnmarshalPlain(std::string_view b);
  // Takes and releases the queue's reference on a batch.
};

using ProfilesEncoding = exporterhelper::queuebatch::SignalEncoding<ProfilesTraits, ProfilesRequest>;
using ProfilesReferenceCounter = exporterhelper::queuebatch::SignalReferenceCounter<ProfilesTraits, ProfilesRequest>;

// The profiles reference counter and encoding, no partitioner, no context merge.
exporterhelper::queuebatch::Settings NewProfilesQueueBatchSettings();

}  // namespace kes::xexporterhelper
