#include "collection/pkg/ktl/contexts/internal/ctxprofilecommon/attributes.h"

#include <variant>

#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"
#include "core/pdata/internal/records.h"

namespace kes::ctxprofilecommon {

namespace pi = pdata::internal;

namespace {

// Copies into dest the value of the first attribute whose key text is name;
// dest stays empty when there is none. Every position must have been checked.
void CopyCurrentValue(pprofile::ProfilesDictionary dictionary, pcommon::Int32Slice indices, std::string_view name,
                      pcommon::Value dest) {
  const auto& attrs = *dictionary.AttributeTable().orig();
  const auto& strings = *dictionary.StringTable().orig();
  for (int32_t idx : *indices.orig()) {
    const pi::KeyValueAndUnit& attr = *attrs[static_cast<size_t>(idx)];
    if (strings[static_cast<size_t>(attr.KeyStrindex)] != name) continue;
    if (const auto* ref = std::get_if<pi::AnyValue::kValueStringValueStrindex>(&attr.Value.Value)) {
      dest.SetStr(strings[static_cast<size_t>(*ref)]);
    } else {
      pcommon::Value(const_cast<pi::AnyValue*>(&attr.Value), dictionary.state()).CopyTo(dest);
    }
    return;
  }
}

// Interns key and value as one attribute-table entry (unit position 0); its position and the key's.
struct Interned {
  int32_t key = 0;
  int32_t attribute = 0;
};
Result<Interned> Intern(pprofile::ProfilesDictionary dictionary, std::string_view key, pprofile::KeyValueAndUnit kv) {
  auto k = pprofile::SetString(dictionary.StringTable(), key);
  if (!k.ok()) return k.error();
  kv.SetKeyStrindex(*k);
  auto a = pprofile::SetAttribute(dictionary.AttributeTable(), kv);
  if (!a.ok()) return a.error();
  return Interned{*k, *a};
}

}  // namespace

Result<ktl::Value> ReadAttributes(pprofile::ProfilesDictionary dictionary, pcommon::Int32Slice indices) {
  auto m = pprofile::FromAttributeIndices(dictionary.AttributeTable(), indices, dictionary);
  if (!m.ok()) return m.error();
  return ktl::Value::OwnedPMap(std::move(*m));
}

Error WriteAttributes(pprofile::ProfilesDictionary dictionary, pcommon::Int32Slice indices, const ktl::Value& v) {
  auto m = ctxutil::GetMap(v);
  if (!m.ok()) return m.error();
  const pcommon::Map attributes = m->AsPMap();
  indices.FromRaw({});
  for (auto [key, value] : attributes.All()) {
    auto kv = pprofile::NewKeyValueAndUnit();
    value.CopyTo(kv.Value());
    auto interned = Intern(dictionary, key, kv);
    if (!interned.ok()) return interned.error();
    indices.Append(interned->attribute);
  }
  return Error();
}

Result<ktl::Value> ReadAttribute(const Context& ctx, ktl::dyn::TCtx tctx, pprofile::ProfilesDictionary dictionary,
                                 pcommon::Int32Slice indices, const ktl::KeyList& keys) {
  auto m = pprofile::FromAttributeIndices(dictionary.AttributeTable(), indices, dictionary);
  if (!m.ok()) return m.error();
  auto v = ctxutil::GetMapValue(ctx, tctx, m->view(), keys);
  if (!v.ok()) return v.error();
  // The map is gone when this returns.
  return v->Own();
}

Error WriteAttribute(const Context& ctx, ktl::dyn::TCtx tctx, pprofile::ProfilesDictionary dictionary,
                     pcommon::Int32Slice indices, const ktl::KeyList& keys, const ktl::Value& v) {
  auto name = ctxutil::GetMapKeyName(ctx, tctx, *keys.front());
  if (!name.ok()) return name.error();
  const std::string_view key = name->text;
  // Every position is checked as the read checks it before anything changes.
  if (auto m = pprofile::FromAttributeIndices(dictionary.AttributeTable(), indices, dictionary); !m.ok()) {
    return m.error();
  }
  auto kv = pprofile::NewKeyValueAndUnit();
  CopyCurrentValue(dictionary, indices, key, kv.Value());
  if (Error err = ctxutil::SetIndexableValue(ctx, tctx, kv.Value(), v, ctxutil::Keys(keys).subspan(1))) return err;
  auto interned = Intern(dictionary, key, kv);
  if (!interned.ok()) return interned.error();

  // The first position holding the new entry, or an entry of the same key position, takes it.
  const auto& attrs = *dictionary.AttributeTable().orig();
  const int64_t n = indices.Len();
  for (int64_t i = 0; i < n; ++i) {
    const int32_t idx = indices.At(i);
    if (idx == interned->attribute) return Error();
    if (attrs[static_cast<size_t>(idx)]->KeyStrindex == interned->key) {
      indices.SetAt(i, interned->attribute);
      return Error();
    }
  }
  indices.Append(interned->attribute);
  return Error();
}

}  // namespace kes::ctxprofilecommon
