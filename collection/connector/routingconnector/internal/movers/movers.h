// Data movers of the routing connector: take the items of one container (the source) that a
// predicate accepts and put them, or deep copies of them, into another container of the same
// signal (the destination), rebuilding the resource and scope containers (and, for data points,
// the metric) that held them. A Move function hands each item's storage over and removes it from
// the source; a Copy function leaves the source as it was.
//
// Within one call each source resource container has at most one copy in the destination, each
// source scope container one copy inside that, each source metric one copy (data points). Copies
// are made at the first match below their source container and appended after whatever the
// destination already holds; nothing is merged. The predicate is called exactly once per item, in
// source order. Move functions also drop from the source every scope container left without
// items and every resource container left without scopes (also those empty before the call).
//
// Per signal, the functions live in ptraceutil.h, plogutil.h and pmetricutil.h. Nothing here
// keeps state or takes a lock; both containers belong to the calling thread for the call.
#pragma once

#include <cstdint>
#include <utility>

#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::routingconnector::movers {

// The three levels of a signal: its resource list, the scopes of a resource, the items of a scope.
template <class Data>
struct Levels;

template <>
struct Levels<ptrace::Traces> {
  static auto Resources(const ptrace::Traces& d) { return d.ResourceSpans(); }
  static auto Scopes(const ptrace::ResourceSpans& r) { return r.ScopeSpans(); }
  static auto Items(const ptrace::ScopeSpans& s) { return s.Spans(); }
};
template <>
struct Levels<plog::Logs> {
  static auto Resources(const plog::Logs& d) { return d.ResourceLogs(); }
  static auto Scopes(const plog::ResourceLogs& r) { return r.ScopeLogs(); }
  static auto Items(const plog::ScopeLogs& s) { return s.LogRecords(); }
};
template <>
struct Levels<pmetric::Metrics> {
  static auto Resources(const pmetric::Metrics& d) { return d.ResourceMetrics(); }
  static auto Scopes(const pmetric::ResourceMetrics& r) { return r.ScopeMetrics(); }
  static auto Items(const pmetric::ScopeMetrics& s) { return s.Metrics(); }
};

namespace internal {

// Calls fn on every element in order. Moving: the elements for which fn answers true are removed
// in the same compacting pass. Copying: the answers are ignored and the list stays as it is.
template <bool kMove, class Slice, class Fn>
void Walk(const Slice& list, Fn&& fn) {
  if constexpr (kMove) {
    list.RemoveIf(fn);
  } else {
    const int64_t n = list.Len();
    for (int64_t i = 0; i < n; ++i) (void)fn(list.At(i));
  }
}

// Moves or deep-copies one element into a new element appended to dest.
template <bool kMove, class Element, class Slice>
void Transfer(const Element& from, const Slice& dest) {
  if constexpr (kMove) {
    from.MoveTo(dest.AppendEmpty());
  } else {
    from.CopyTo(dest.AppendEmpty());
  }
}

// A resource container appended to dest with a copy of the source's resource and schema URL.
template <class ResourceList, class Resource>
auto ResourceCopy(const ResourceList& dest, const Resource& from) {
  auto out = dest.AppendEmpty();
  from.Resource().CopyTo(out.Resource());
  out.SetSchemaUrl(from.SchemaUrl());
  return out;
}

// A scope container appended to the resource copy with a copy of the source's scope and schema URL.
template <class Data, class Resource, class Scope>
auto ScopeCopy(const Resource& dest, const Scope& from) {
  auto out = Levels<Data>::Scopes(dest).AppendEmpty();
  from.Scope().CopyTo(out.Scope());
  out.SetSchemaUrl(from.SchemaUrl());
  return out;
}

// The copy of one source container, made the first time it is asked for.
template <class T>
class LazyCopy {
 public:
  template <class Make>
  const T& Get(Make&& make) {
    if (!made_) {
      copy_ = make();
      made_ = true;
    }
    return copy_;
  }

 private:
  T copy_;
  bool made_ = false;
};

// The walk over resources and scopes shared by the item and data-point families: on_scope(rs,
// ss, scope_copy_getter) walks one scope container's content and, moving, answers whether the
// scope container is now empty and may go.
template <bool kMove, class Data, class OnScope>
void WalkScopes(const Data& from, const Data& to, OnScope&& on_scope) {
  using L = Levels<Data>;
  const auto dest = L::Resources(to);
  Walk<kMove>(L::Resources(from), [&](const auto& rs) {
    using ResourceView = std::decay_t<decltype(dest.AppendEmpty())>;
    LazyCopy<ResourceView> rs_copy;
    Walk<kMove>(L::Scopes(rs), [&](const auto& ss) {
      using ScopeView = std::decay_t<decltype(L::Scopes(rs).AppendEmpty())>;
      LazyCopy<ScopeView> ss_copy;
      auto scope_copy = [&]() -> const ScopeView& {
        const ResourceView& r = rs_copy.Get([&] { return ResourceCopy(dest, rs); });
        return ss_copy.Get([&] { return ScopeCopy<Data>(r, ss); });
      };
      return on_scope(rs, ss, scope_copy);
    });
    return L::Scopes(rs).Len() == 0;
  });
}

template <bool kMove, class Data, class Pred>
void ResourcesIf(const Data& from, const Data& to, Pred&& pred) {
  using L = Levels<Data>;
  const auto dest = L::Resources(to);
  Walk<kMove>(L::Resources(from), [&](const auto& rs) {
    if (!pred(rs)) return false;
    Transfer<kMove>(rs, dest);
    return true;
  });
}

template <bool kMove, class Data, class Pred>
void ItemsWithContextIf(const Data& from, const Data& to, Pred&& pred) {
  using L = Levels<Data>;
  WalkScopes<kMove>(from, to, [&](const auto& rs, const auto& ss, const auto& scope_copy) {
    Walk<kMove>(L::Items(ss), [&](const auto& item) {
      if (!pred(rs, ss, item)) return false;
      Transfer<kMove>(item, L::Items(scope_copy()));
      return true;
    });
    return L::Items(ss).Len() == 0;
  });
}

// The families as function objects, so that each signal names them once.
template <bool kMove>
struct ResourcesIfFn {
  template <class Data, class Pred>
  void operator()(const Data& from, const Data& to, Pred&& pred) const {
    ResourcesIf<kMove>(from, to, std::forward<Pred>(pred));
  }
};
template <bool kMove>
struct ItemsWithContextIfFn {
  template <class Data, class Pred>
  void operator()(const Data& from, const Data& to, Pred&& pred) const {
    ItemsWithContextIf<kMove>(from, to, std::forward<Pred>(pred));
  }
};

}  // namespace internal

}  // namespace kes::routingconnector::movers
