// The cut of split.h for signals whose trees have three levels (resource entries, scope entries,
// items), written once. T describes the tree: Data, Resource, Scope, Item, New(), ItemCount(d),
// Resources(d), Scopes(resource), Items(scope).
#pragma once

#include <cstdint>

namespace kes::batchprocessor {

// The number of items below one resource entry.
template <class T>
int64_t ResourceItemCount(const typename T::Resource& r) {
  int64_t n = 0;
  for (auto [_, s] : T::Scopes(r).All()) n += T::Items(s).Len();
  return n;
}

template <class T>
typename T::Data SplitTree(int64_t size, const typename T::Data& src) {
  if (T::ItemCount(src) <= size) return src;
  int64_t moved = 0;
  typename T::Data dest = T::New();
  const auto dest_rs = T::Resources(dest);
  T::Resources(src).RemoveIf([&](const typename T::Resource& src_r) {
    if (moved == size) return false;
    const int64_t n = ResourceItemCount<T>(src_r);
    if (moved + n <= size) {
      moved += n;
      src_r.MoveTo(dest_rs.AppendEmpty());
      return true;
    }
    const typename T::Resource dest_r = dest_rs.AppendEmpty();
    src_r.Resource().CopyTo(dest_r.Resource());
    dest_r.SetSchemaUrl(src_r.SchemaUrl());
    const auto dest_ss = T::Scopes(dest_r);
    T::Scopes(src_r).RemoveIf([&](const typename T::Scope& src_s) {
      if (moved == size) return false;
      const int64_t sn = T::Items(src_s).Len();
      if (moved + sn <= size) {
        moved += sn;
        src_s.MoveTo(dest_ss.AppendEmpty());
        return true;
      }
      const typename T::Scope dest_s = dest_ss.AppendEmpty();
      src_s.Scope().CopyTo(dest_s.Scope());
      dest_s.SetSchemaUrl(src_s.SchemaUrl());
      const auto dest_items = T::Items(dest_s);
      dest_items.EnsureCapacity(size - moved);
      T::Items(src_s).RemoveIf([&](const typename T::Item& item) {
        if (moved == size) return false;
        item.MoveTo(dest_items.AppendEmpty());
        ++moved;
        return true;
      });
      return false;
    });
    return T::Scopes(src_r).Len() == 0;
  });
  return dest;
}

}  // namespace kes::batchprocessor
