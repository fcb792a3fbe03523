#include "core/exporter/exporterhelper/xexporterhelper/profiles_request.h"

#include <utility>

#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/internal/queuebatch/signal_request.h"
#include "core/pdata/xpdata/request/request.h"

namespace kes::xexporterhelper {

namespace eh = exporterhelper;

namespace {

using Levels = eh::queuebatch::ThreeLevels<ProfilesTraits>;

const eh::sizer::ProfilesSizer& SampleSizer() {
  static const ProfilesSampleSizer s;
  return s;
}

const eh::sizer::ProfilesSizer& BytesSizer() {
  static const eh::sizer::ProfilesBytesSizer s;
  return s;
}

}  // namespace

std::string ProfilesTraits::Marshal(const Context& ctx, const Data& d) {
  return xpdata::request::MarshalProfiles(ctx, d);
}

Result<xpdata::request::WithContext<pprofile::Profiles>> ProfilesTraits::Unmarshal(std::string_view b) {
  return xpdata::request::UnmarshalProfiles(b);
}

// Written without the container: a plain OTLP profiles export message.
Result<pprofile::Profiles> ProfilesTraits::UnmarshalPlain(std::string_view b) {
  return pprofile::ProtoUnmarshaler().UnmarshalProfiles(b);
}


int64_t ProfilesSampleSizer::ResourceProfilesSize(const pprofile::ResourceProfiles& rp) const {
  return eh::sizer::SumOver(rp.ScopeProfiles(), [&](const auto& e) { return ScopeProfilesSize(e); });
}

int64_t ProfilesSampleSizer::ScopeProfilesSize(const pprofile::ScopeProfiles& sp) const {
  return eh::sizer::SumOver(sp.Profiles(), [&](const auto& e) { return e.Samples().Len(); });
}

int64_t ProfilesRequest::BytesSize() const { return pprofile::ProtoMarshaler().ProfilesSize(pd_); }

int64_t ProfilesRequest::Size(const eh::sizer::ProfilesSizer& sz) {
  if (cached_size_ < 0) cached_size_ = sz.ProfilesSize(pd_);
  return cached_size_;
}

eh::request::MergeSplitResult ProfilesRequest::MergeSplit(const Context&, int64_t max_size,
                                                          eh::request::SizerType sizer_type,
                                                          const eh::request::RequestPtr& other) {
  const eh::sizer::ProfilesSizer* sz = nullptr;
  if (sizer_type == eh::request::SizerTypeItems) {
    sz = &SampleSizer();
  } else if (sizer_type == eh::request::SizerTypeBytes) {
    sz = &BytesSizer();
  } else {
    return {{}, eh::queuebatch::ErrUnknownSizerType()};
  }
  // A request without samples brings nothing to merge.
  if (other && other.get() != this && other->ItemsCount() > 0) {
    auto* o = dynamic_cast<ProfilesRequest*>(other.get());
    if (o == nullptr) return {{}, eh::queuebatch::ErrInvalidInputType()};
    const int64_t total = Size(*sz) + o->Size(*sz);
    // Every position is checked before anything moves, so a failure leaves both batches as they were.
    if (Error err = o->pd_.MergeTo(pd_)) return {{}, WithCause("failed merging profiles; " + err.Message(), err)};
    cached_size_ = total;
    o->cached_size_ = 0;
  }
  if (max_size <= 0) return {{shared_from_this()}, Error()};
  return Split(max_size, *sz);
}

eh::request::MergeSplitResult ProfilesRequest::Split(int64_t max_size, const eh::sizer::ProfilesSizer& sz) {
  eh::request::MergeSplitResult res;
  int64_t dropped_samples = 0;
  int64_t dropped_profiles = 0;
  bool pruned = false;
  for (;;) {
    const int64_t size = Size(sz);
    if (size <= max_size) {
      // After pruning, a request left without profiles is not worth sending.
      if (!pruned || Levels::HasItems(pd_)) res.requests.push_back(shared_from_this());
      break;
    }
    auto [piece, removed] = Levels::Extract(pd_, max_size, sz);
    cached_size_ = size - removed;
    if (Levels::HasItems(piece)) {
      // The entries moved keep their positions: the piece gets the whole dictionary.
      pd_.Dictionary().CopyTo(piece.Dictionary());
      res.requests.push_back(std::make_shared<ProfilesRequest>(std::move(piece)));
      continue;
    }
    // Nothing was taken. With no profile left, only the dictionary (not counted against the limit
    // in the pieces) keeps the size above the limit: every profile has been handed on.
    if (!Levels::HasItems(pd_)) break;
    if (pruned) {
      // Cannot happen after pruning; never loop.
      dropped_samples += pd_.SampleCount();
      dropped_profiles += pd_.ProfileCount();
      Levels::Clear(pd_);
      cached_size_ = 0;
      break;
    }
    // Not even the first profile fits: drop the profiles that fit in no piece, and only those.
    const int64_t samples = pd_.SampleCount();
    const int64_t profiles = pd_.ProfileCount();
    Levels::Prune(pd_, max_size, sz);
    dropped_samples += samples - pd_.SampleCount();
    dropped_profiles += profiles - pd_.ProfileCount();
    pruned = true;
    cached_size_ = -1;
  }
  if (dropped_profiles > 0) {
    res.err = NewError("one sample size is greater than max size, dropping items: " + std::to_string(dropped_samples));
  }
  return res;
}

eh::request::RequestPtr ProfilesRequest::OnError(const Error& err) {
  if (const auto* e = errors::As<xconsumererror::Profiles>(err)) return std::make_shared<ProfilesRequest>(e->Data());
  return shared_from_this();
}

eh::request::RequestPtr NewProfilesRequestFromData(pprofile::Profiles pd) {
  return std::make_shared<ProfilesRequest>(std::move(pd));
}

eh::queuebatch::Settings NewProfilesQueueBatchSettings() {
  eh::queuebatch::Settings s;
  s.ReferenceCounter = std::make_shared<const ProfilesReferenceCounter>();
  s.Encoding = std::make_shared<const ProfilesEncoding>();
  return s;
}

}  // namespace kes::xexporterhelper
