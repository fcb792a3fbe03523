// The signal requests of the exporter helper: a logs, traces or metrics container wrapped as a
// Request that reports its sizes, merges other requests into itself and cuts itself into pieces
// no larger than a maximum; and the encoding and reference counting that queues use for them.
//
// The three signals are one family, written once over a traits type per signal (logs_request.cc,
// traces_request.cc, metrics_request.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/consumer/signal.h"
#include "core/exporter/exporterhelper/internal/queue/queue.h"
#include "core/exporter/exporterhelper/internal/queuebatch/split.h"
#include "core/exporter/exporterhelper/internal/request/request.h"
#include "core/exporter/exporterhelper/internal/sizer/sizer.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/ptrace/traces.h"
#include "core/pdata/xpdata/request/request.h"

namespace kes::exporterhelper::queuebatch {

// "unknown sizer type": MergeSplit was asked for a sizer other than items or bytes.
const Error& ErrUnknownSizerType();
// "invalid input type": the other request of MergeSplit is of another signal.
const Error& ErrInvalidInputType();

// The part of a signal's traits that every tree shares: a piece of a resource or scope entry
// starts as a copy of the entry's schema URL and its resource or scope.
struct TreeHeaders {
  template <class Resource>
  static void CopyResourceHeader(const Resource& src, const Resource& dst) {
    dst.SetSchemaUrl(src.SchemaUrl());
    src.Resource().CopyTo(dst.Resource());
  }
  template <class Scope>
  static void CopyScopeHeader(const Scope& src, const Scope& dst) {
    dst.SetSchemaUrl(src.SchemaUrl());
    src.Scope().CopyTo(dst.Scope());
  }
};

struct LogsTraits : TreeHeaders, consumer::SignalTraits<plog::Logs> {
  using Sizer = sizer::LogsSizer;
  static int64_t DataSize(const Sizer& z, const Data& d) { return z.LogsSize(d); }
  static int64_t ResourceSize(const Sizer& z, const Resource& r) { return z.ResourceLogsSize(r); }
  static int64_t ScopeSize(const Sizer& z, const Scope& s) { return z.ScopeLogsSize(s); }
  static int64_t ItemSize(const Sizer& z, const Item& i) { return z.LogRecordSize(i); }
  static int64_t BytesSize(const Data& d);
  static const Sizer& CountSizer();
  static const Sizer& BytesSizer();
  static constexpr std::string_view kItemTooLarge = "one log record size is greater than max size, dropping items: ";
  // The logs that a logs consumer error carries, if err is or wraps one.
  static std::optional<Data> RetryData(const Error& err);
  static std::string Marshal(const Context& ctx, const Data& d);
  static Result<xpdata::request::WithContext<Data>> Unmarshal(std::string_view b);
  // A plain OTLP export request (older queue records).
  static Result<Data> UnmarshalPlain(std::string_view b);
};

struct TracesTraits : TreeHeaders, consumer::SignalTraits<ptrace::Traces> {
  using Sizer = sizer::TracesSizer;
  static int64_t DataSize(const Sizer& z, const Data& d) { return z.TracesSize(d); }
  static int64_t ResourceSize(const Sizer& z, const Resource& r) { return z.ResourceSpansSize(r); }
  static int64_t ScopeSize(const Sizer& z, const Scope& s) { return z.ScopeSpansSize(s); }
  static int64_t ItemSize(const Sizer& z, const Item& i) { return z.SpanSize(i); }
  static int64_t BytesSize(const Data& d);
  static const Sizer& CountSizer();
  static const Sizer& BytesSizer();
  static constexpr std::string_view kItemTooLarge = "one span size is greater than max size, dropping items: ";
  static std::optional<Data> RetryData(const Error& err);
  static std::string Marshal(const Context& ctx, const Data& d);
  static Result<xpdata::request::WithContext<Data>> Unmarshal(std::string_view b);
  static Result<Data> UnmarshalPlain(std::string_view b);
};

// Extraction and pruning for signals whose trees have three levels: resource, scope, item.
template <class T>
struct ThreeLevels {
  using Sz = typename T::Sizer;
  using Data = typename T::Data;
  using ResourceRec = std::remove_pointer_t<decltype(std::declval<typename T::Resource>().orig())>;
  using ScopeRec = std::remove_pointer_t<decltype(std::declval<typename T::Scope>().orig())>;

  static split::Piece<ScopeRec> CutScope(const typename T::Scope& src, int64_t cap, const Sz& sz,
                                         pdata::internal::State* state) {
    split::Piece<ScopeRec> p{std::unique_ptr<ScopeRec>(pdata::internal::RecordOps<ScopeRec>::New()), 0};
    typename T::Scope piece(p.rec.get(), state);
    T::CopyScopeHeader(src, piece);
    const int64_t left = split::ChildCapacity(sz, cap, T::ScopeSize(sz, piece));
    p.removed = split::TakeOrCut(
        T::Items(src), T::Items(piece), left, sz, [&](const typename T::Item& i) { return T::ItemSize(sz, i); },
        nullptr);
    if (T::Items(piece).Len() == 0) split::DiscardRecord(p.rec);
    return p;
  }

  static split::Piece<ResourceRec> CutResource(const typename T::Resource& src, int64_t cap, const Sz& sz,
                                               pdata::internal::State* state) {
    split::Piece<ResourceRec> p{std::unique_ptr<ResourceRec>(pdata::internal::RecordOps<ResourceRec>::New()), 0};
    typename T::Resource piece(p.rec.get(), state);
    T::CopyResourceHeader(src, piece);
    const int64_t left = split::ChildCapacity(sz, cap, T::ResourceSize(sz, piece));
    p.removed = split::TakeOrCut(
        T::Scopes(src), T::Scopes(piece), left, sz, [&](const typename T::Scope& s) { return T::ScopeSize(sz, s); },
        [&](const typename T::Scope& s, int64_t c, int64_t) { return CutScope(s, c, sz, state); });
    if (T::Scopes(piece).Len() == 0) split::DiscardRecord(p.rec);
    return p;
  }

  // Cuts a container of at most cap from the front of src; gives it and how much src shrank.
  static std::pair<Data, int64_t> Extract(const Data& src, int64_t cap, const Sz& sz) {
    Data dest = T::New();
    const int64_t left = cap - T::DataSize(sz, dest);
    const int64_t removed = split::TakeOrCut(
        T::Resources(src), T::Resources(dest), left, sz,
        [&](const typename T::Resource& r) { return T::ResourceSize(sz, r); },
        [&](const typename T::Resource& r, int64_t c, int64_t) { return CutResource(r, c, sz, dest.state()); });
    return {std::move(dest), removed};
  }

  static bool HasItems(const Data& d) {
    auto rs = T::Resources(d);
    for (int64_t i = 0; i < rs.Len(); ++i) {
      auto ss = T::Scopes(rs.At(i));
      for (int64_t j = 0; j < ss.Len(); ++j) {
        if (T::Items(ss.At(j)).Len() > 0) return true;
      }
    }
    return false;
  }

  // Removes every item that cannot fit in a piece of max even alone (with its resource and scope),
  // judged exactly as Extract judges it, and every resource and scope left without items. Gives
  // the number of items removed. Afterwards every extraction from the front takes at least one
  // item.
  static int64_t Prune(const Data& d, int64_t max, const Sz& sz) {
    int64_t dropped = 0;
    T::Resources(d).RemoveIf([&](const typename T::Resource& r) {
      auto scopes = T::Scopes(r);
      const int64_t rsize = T::ResourceSize(sz, r);
      if (sz.DeltaSize(rsize) <= max) {
        scopes.RemoveIf([](const typename T::Scope& s) { return T::Items(s).Len() == 0; });
        return scopes.Len() == 0;
      }
      int64_t children = 0;
      for (int64_t j = 0; j < scopes.Len(); ++j) children += sz.DeltaSize(T::ScopeSize(sz, scopes.At(j)));
      const int64_t cap_r = split::ChildCapacity(sz, max, rsize - children);
      scopes.RemoveIf([&](const typename T::Scope& s) {
        auto items = T::Items(s);
        const int64_t ssize = T::ScopeSize(sz, s);
        if (cap_r > 0 && sz.DeltaSize(ssize) <= cap_r) return items.Len() == 0;
        int64_t item_children = 0;
        for (int64_t k = 0; k < items.Len(); ++k) item_children += sz.DeltaSize(T::ItemSize(sz, items.At(k)));
        const int64_t cap_s = split::ChildCapacity(sz, cap_r, ssize - item_children);
        items.RemoveIf([&](const typename T::Item& i) {
          const bool drop = sz.DeltaSize(T::ItemSize(sz, i)) > cap_s;
          if (drop) ++dropped;
          return drop;
        });
        return items.Len() == 0;
      });
      return scopes.Len() == 0;
    });
    return dropped;
  }

  static void Clear(const Data& d) {
    T::Resources(d).RemoveIf([](const typename T::Resource&) { return true; });
  }
};

template <class T>
struct LevelsOf {
  using type = ThreeLevels<T>;
};

// One request over a container of its signal. The cached size is the size under the sizer last
// used by MergeSplit (a batcher always uses one); -1 means not yet measured.
template <class T>
class SignalRequest final : public request::Request, public request::ErrorHandler {
 public:
  using Data = typename T::Data;
  using Levels = typename LevelsOf<T>::type;

  // Wraps data without copying it.
  explicit SignalRequest(Data data) : data_(std::move(data)) {}

  const Data& data() const { return data_; }
  int64_t cached_size() const { return cached_size_; }

  int64_t ItemsCount() const override { return T::ItemCount(data_); }
  int64_t BytesSize() const override { return T::BytesSize(data_); }

  request::MergeSplitResult MergeSplit(const Context&, int64_t max_size, request::SizerType sizer_type,
                                       const request::RequestPtr& other) override {
    const typename T::Sizer* sz = nullptr;
    if (sizer_type == request::SizerTypeItems) {
      sz = &T::CountSizer();
    } else if (sizer_type == request::SizerTypeBytes) {
      sz = &T::BytesSizer();
    } else {
      return {{}, ErrUnknownSizerType()};
    }
    if (other) {
      auto* o = dynamic_cast<SignalRequest*>(other.get());
      if (o == nullptr) return {{}, ErrInvalidInputType()};
      if (o != this) o->MergeTo(*this, *sz);
    }
    if (max_size <= 0) return {{shared_from_this()}, Error()};
    return Split(max_size, *sz);
  }

  request::RequestPtr OnError(const Error& err) override {
    if (auto d = T::RetryData(err)) return std::make_shared<SignalRequest>(std::move(*d));
    return shared_from_this();
  }

 private:
  int64_t Size(const typename T::Sizer& sz) {
    if (cached_size_ < 0) cached_size_ = T::DataSize(sz, data_);
    return cached_size_;
  }

  // Moves every resource element of this request to the end of dst's; this one is left empty.
  void MergeTo(SignalRequest& dst, const typename T::Sizer& sz) {
    dst.cached_size_ = dst.Size(sz) + Size(sz);
    cached_size_ = 0;
    T::Resources(data_).MoveAndAppendTo(T::Resources(dst.data_));
  }

  request::MergeSplitResult Split(int64_t max_size, const typename T::Sizer& sz) {
    request::MergeSplitResult res;
    int64_t dropped = 0;
    bool pruned = false;
    for (;;) {
      const int64_t size = Size(sz);
      if (size <= max_size) {
        // After pruning, a request left without items is not worth sending.
        if (!pruned || Levels::HasItems(data_)) res.requests.push_back(shared_from_this());
        break;
      }
      auto [piece, removed] = Levels::Extract(data_, max_size, sz);
      cached_size_ = size - removed;
      if (Levels::HasItems(piece)) {
        res.requests.push_back(std::make_shared<SignalRequest>(std::move(piece)));
        continue;
      }
      // Not even the first item fits: drop the items that cannot fit in any piece, and only those.
      if (pruned) {
        // Cannot happen after pruning; never loop.
        dropped += T::ItemCount(data_);
        Levels::Clear(data_);
        cached_size_ = 0;
        break;
      }
      dropped += Levels::Prune(data_, max_size, sz);
      pruned = true;
      cached_size_ = -1;
    }
    if (dropped > 0) res.err = NewError(std::string(T::kItemTooLarge) + std::to_string(dropped));
    return res;
  }

  Data data_;
  int64_t cached_size_ = -1;
};

using LogsRequest = SignalRequest<LogsTraits>;
using TracesRequest = SignalRequest<TracesTraits>;

inline request::RequestPtr NewLogsRequest(plog::Logs ld) { return std::make_shared<LogsRequest>(std::move(ld)); }
inline request::RequestPtr NewTracesRequest(ptrace::Traces td) {
  return std::make_shared<TracesRequest>(std::move(td));
}

// The persistent-queue encoding of one signal's requests (Req, built from and giving back its
// data): the versioned request container; bytes that are no such container are read as a plain
// OTLP export request with a background context.
template <class T, class Req = SignalRequest<T>>
class SignalEncoding final : public queue::Encoding {
 public:
  Result<std::string> Marshal(const Context& ctx, const request::Request& req) const override {
    const auto* r = dynamic_cast<const Req*>(&req);
    if (r == nullptr) return ErrInvalidInputType();
    return T::Marshal(ctx, r->data());
  }
  Result<Decoded> Unmarshal(std::string_view bytes) const override {
    auto rec = T::Unmarshal(bytes);
    if (rec.ok()) return Decoded{std::move(rec->ctx), std::make_shared<Req>(std::move(rec->data))};
    if (!errors::Is(rec.error(), xpdata::request::ErrInvalidPayloadFormat())) return rec.error();
    auto plain = T::UnmarshalPlain(bytes);
    if (!plain.ok()) return plain.error();
    return Decoded{Context::Background(), std::make_shared<Req>(std::move(plain.value()))};
  }
};

// Takes and releases the queue's reference on a request's data.
template <class T, class Req = SignalRequest<T>>
class SignalReferenceCounter final : public queue::ReferenceCounter {
 public:
  void Ref(const request::Request& req) const override {
    if (const auto* r = dynamic_cast<const Req*>(&req)) T::Ref(r->data());
  }
  void Unref(const request::Request& req) const override {
    if (const auto* r = dynamic_cast<const Req*>(&req)) T::Unref(r->data());
  }
};

using LogsEncoding = SignalEncoding<LogsTraits>;
using TracesEncoding = SignalEncoding<TracesTraits>;
using LogsReferenceCounter = SignalReferenceCounter<LogsTraits>;
using TracesReferenceCounter = SignalReferenceCounter<TracesTraits>;

}  // namespace kes::exporterhelper::queuebatch
