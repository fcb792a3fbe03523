// Attributes of profile items, kept in the dictionary of their container: the item holds
// positions into the dictionary's attribute table, whose entries name their key by a position in
// the string table. These paths hide the indirection: reads build a new map through the
// dictionary, writes intern keys and entries in the dictionary's tables (no equal entry is added
// twice) and store the positions in the item.
//
// Nothing here reads outside a table: a position outside its table fails with the read's message
// ("attribute index 5 out of bounds [0, 3)", "key string index 9 out of bounds [0, 4)") and, for a
// keyed write, before anything changed. Entries that a write leaves unreferenced stay in the
// tables.
//
// The dictionary is shared by every profile of its container: writes through one item change
// tables that the others read. No lock is taken; keep one container on one thread.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/pprofile/dictionary.h"

namespace kes::ctxprofilecommon {

// A record whose attributes are positions into the dictionary's attribute table.
template <class T>
concept ProfileAttributable = pprofile::Attributable<T>;

// Where a transform context keeps an item's attributes.
template <ProfileAttributable T>
struct AttributeSource {
  pprofile::ProfilesDictionary dictionary;
  T item;
};

// The item's attributes as a new map (a later entry of one key overwrites the earlier one in its
// place).
Result<ktl::Value> ReadAttributes(pprofile::ProfilesDictionary dictionary, pcommon::Int32Slice indices);

// Replaces the item's attributes by the entries of what GetMap accepts (a Map, a plain map, nil
// for none), in the map's order. A value GetMap refuses changes nothing; a full table stops the
// write after the positions stored so far.
Error WriteAttributes(pprofile::ProfilesDictionary dictionary, pcommon::Int32Slice indices, const ktl::Value& v);

// The value under keys[0], indexed further by the other keys; nil when the attribute is absent.
Result<ktl::Value> ReadAttribute(const Context& ctx, ktl::dyn::TCtx tctx, pprofile::ProfilesDictionary dictionary,
                                 pcommon::Int32Slice indices, const ktl::KeyList& keys);

// Sets the attribute keys[0] (through the other keys, as a keyed write of any map does) to v:
// the new entry is interned and its position replaces the one of the first entry with the same
// key position, or is appended.
Error WriteAttribute(const Context& ctx, ktl::dyn::TCtx tctx, pprofile::ProfilesDictionary dictionary,
                     pcommon::Int32Slice indices, const ktl::KeyList& keys, const ktl::Value& v);

// A path over a view R of profile data (compiled once for every transform context: tctx is only
// handed on to the evaluation of expression keys).
template <class R>
struct Access {
  std::function<Result<ktl::Value>(const Context& ctx, ktl::dyn::TCtx tctx, const R& r)> get;
  std::function<Error(const Context& ctx, ktl::dyn::TCtx tctx, const R& r, const ktl::Value& v)> set;
};

// The whole-map path over the item that source(r) gives (an AttributeSource).
template <class R, class Source>
Access<R> AccessAttributes(Source source) {
  return Access<R>{
      [source](const Context&, ktl::dyn::TCtx, const R& r) -> Result<ktl::Value> {
        auto s = source(r);
        return ReadAttributes(s.dictionary, s.item.AttributeIndices());
      },
      [source](const Context&, ktl::dyn::TCtx, const R& r, const ktl::Value& v) -> Error {
        auto s = source(r);
        return WriteAttributes(s.dictionary, s.item.AttributeIndices(), v);
      }};
}

// The keyed path attributes[k]... over the item that source(r) gives.
template <class R, class Source>
Access<R> AccessAttributesKey(ktl::KeyList keys, Source source) {
  return Access<R>{
      [source, keys](const Context& ctx, ktl::dyn::TCtx tctx, const R& r) -> Result<ktl::Value> {
        auto s = source(r);
        return ReadAttribute(ctx, tctx, s.dictionary, s.item.AttributeIndices(), keys);
      },
      [source, keys](const Context& ctx, ktl::dyn::TCtx tctx, const R& r, const ktl::Value& v) -> Error {
        auto s = source(r);
        return WriteAttribute(ctx, tctx, s.dictionary, s.item.AttributeIndices(), keys, v);
      }};
}

}  // namespace kes::ctxprofilecommon
