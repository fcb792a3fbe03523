/*
 * Resolves kescol paths into read-only accessors for what the request context carries: client
 * address, authentication attributes, client metadata and incoming gRPC metadata. ParsePath checks
 * the feature gate and walks the segments once, failing on an unknown name; the accessor it
 * returns fetches the client info or metadata from the Context again at each read. Without keys a
 * metadata or attribute accessor builds a whole map; with keys, the first names an entry and the
 * rest index into it. Absent data gives an empty value or an empty map, not an error.
 */
#include "collection/pkg/ktl/contexts/internal/ctxkescol/ctxkescol.h"

#include <algorithm>
#include <any>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "collection/pkg/ktl/contexts/internal/ctxerror/ctxerror.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"
#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "core/base/text.h"
#include "core/client/client.h"
#include "core/config/configgrpc/configgrpc.h"

namespace kes::ctxkescol {

namespace {

using ktl::dyn::GetSetterPtr;
using ktl::dyn::TCtx;
using ktlcommon::Value;
using KeyList = ktl::dyn::KeyList;

Error PathError(std::string_view segment, const ktl::Path& path) {
  return ctxerror::New(segment, path.String(), kName, kPathReference);
}

// A pair whose setter always fails: every collector path is read-only.
GetSetterPtr ReadOnly(std::string_view path_name, ktl::dyn::GetFunc getter) {
  // The setter keeps its own copy of the name, since path_name is only a view and the accessor
  // outlives this call.
  return std::make_shared<const ktl::dyn::StandardGetSetter>(
      std::move(getter), [name = std::string(path_name)](const Context&, TCtx, const Value&) -> Error {
        return NewError(text::Quote(name) + " is read-only and cannot be modified");
      });
}

// ---------------------------------------------------------------------------------------------
// Conversions.

// A new Slice holding the texts in order.
Value StringsToSlice(const std::vector<std::string>& values) {
  auto s = pcommon::NewSlice();
  s.EnsureCapacity(static_cast<int64_t>(values.size()));
  for (const auto& v : values) s.AppendEmpty().SetStr(v);
  return Value::OwnedPSlice(std::move(s));
}

// A new Map from every key of the metadata, in ascending key order, to a Slice of its values.
Value MetadataToMap(const client::Metadata& md) {
  // Copied so that the keys can be sorted; the map then does not depend on the order in which
  // Keys() lists them.
  std::vector<std::string> keys(md.Keys().begin(), md.Keys().end());
  std::sort(keys.begin(), keys.end());
  auto m = pcommon::NewMap();
  m.EnsureCapacity(static_cast<int64_t>(keys.size()));
  for (const auto& k : keys) {
    pcommon::Slice s = m.PutEmptySlice(k);
    const std::vector<std::string> values = md.Get(k);
    s.EnsureCapacity(static_cast<int64_t>(values.size()));
    for (const auto& v : values) s.AppendEmpty().SetStr(v);
  }
  return Value::OwnedPMap(std::move(m));
}

// The string-list rule of metadata values: the whole list as a new Slice, one element by an index,
// never a second index.
Result<Value> IndexStrings(const Context& ctx, TCtx tctx, const std::vector<std::string>& values,
                           ctxutil::Keys rest) {
  // For metadata["k"][1] with the values "a" and "b", rest holds the single key 1 and the result
  // is "b". A path such as metadata["k"][1][0] is refused before its indexes are evaluated.
  if (rest.empty()) return StringsToSlice(values);
  if (rest.size() > 1) return NewError("cannot index into string slice more than once");
  auto i = ctxutil::GetSliceIndexFromKeys(ctx, tctx, static_cast<int64_t>(values.size()), rest);
  if (!i.ok()) return i.error();
  // operator[] makes no range check of its own, which is why the list size is passed along when
  // the index is resolved above.
  return Value::Str(values[static_cast<size_t>(*i)]);
}

// One authentication attribute into dest: texts, lists of texts, data-model values, maps and lists,
// and plain values by the raw conversion ("<Invalid value type T>" for anything else).
Error ConvertAuthAttribute(const std::any& a, pcommon::Value dest) {
  // any_cast on a pointer matches the exact stored type and gives null otherwise, with no numeric
  // conversion. Each accepted type therefore needs its own branch: a stored int does not match
  // int64_t and is picked up further down.
  if (const auto* s = std::any_cast<std::string>(&a)) {
    dest.SetStr(*s);
  } else if (const auto* sv = std::any_cast<std::string_view>(&a)) {
    dest.SetStr(*sv);
  } else if (const auto* cs = std::any_cast<const char*>(&a)) {
    dest.SetStr(*cs);
  } else if (const auto* l = std::any_cast<std::vector<std::string>>(&a)) {
    pcommon::Slice s = dest.SetEmptySlice();
    s.EnsureCapacity(static_cast<int64_t>(l->size()));
    for (const auto& e : *l) s.AppendEmpty().SetStr(e);
  } else if (const auto* v = std::any_cast<pcommon::Value>(&a)) {
    v->CopyTo(dest);
  } else if (const auto* m = std::any_cast<pcommon::Map>(&a)) {
    m->CopyTo(dest.SetEmptyMap());
  } else if (const auto* sl = std::any_cast<pcommon::Slice>(&a)) {
    sl->CopyTo(dest.SetEmptySlice());
  } else if (const auto* raw = std::any_cast<pcommon::RawValue>(&a)) {
    return dest.FromRaw(*raw);
  } else if (const auto* b = std::any_cast<bool>(&a)) {
    dest.SetBool(*b);
  } else if (const auto* i64 = std::any_cast<int64_t>(&a)) {
    dest.SetInt(*i64);
  } else if (const auto* i = std::any_cast<int>(&a)) {
    dest.SetInt(*i);
  } else if (const auto* u64 = std::any_cast<uint64_t>(&a)) {
    // Values above the int64_t maximum wrap to negative ones: 18446744073709551615 is stored as
    // -1.
    dest.SetInt(static_cast<int64_t>(*u64));
  } else if (const auto* u32 = std::any_cast<uint32_t>(&a)) {
    dest.SetInt(*u32);
  } else if (const auto* d = std::any_cast<double>(&a)) {
    dest.SetDouble(*d);
  } else if (const auto* f = std::any_cast<float>(&a)) {
    dest.SetDouble(*f);
  } else if (!a.has_value()) {
    return dest.FromRaw(pcommon::RawValue());
  } else {
    return dest.FromRaw(pcommon::RawValue(a));
  }
  return Error();
}

// A new Map of every authentication attribute in the order of GetAttributeNames; one that fails
// to convert stays empty.
Value AuthDataToMap(const client::AuthData* auth) {
  auto m = pcommon::NewMap();
  // No authentication gives an empty map here, whereas AuthAttribute gives an empty value for a
  // single name.
  if (auth == nullptr) return Value::OwnedPMap(std::move(m));
  const std::vector<std::string> names = auth->GetAttributeNames();
  m.EnsureCapacity(static_cast<int64_t>(names.size()));
  for (const auto& name : names) {
    pcommon::Value entry = m.PutEmpty(name);
    auto a = auth->GetAttribute(name);
    // The entry has already been put, so a listed name without an attribute still appears in the
    // map, with an empty value.
    if (!a) continue;
    // Converts into a scratch value and moves it over only on success, because a conversion that
    // fails midway could otherwise leave a partly filled entry. An Error tests true when it holds
    // a failure.
    auto converted = pcommon::NewValueEmpty();
    if (ConvertAuthAttribute(*a, converted.view())) continue;
    converted.view().MoveTo(entry);
  }
  return Value::OwnedPMap(std::move(m));
}

// Looks up one attribute by the first key and indexes into it with the others. There must be at
// least one key, which AuthAttributesPath ensures by handling the empty list itself. For
// attributes["roles"][0], keys[0] gives the name roles and rest holds just the 0. The name is
// evaluated before the check for missing authentication, so a key that fails is an error even when
// there is nothing to look up.
Result<Value> AuthAttribute(const Context& ctx, TCtx tctx, const KeyList& keys) {
  const client::Info info = client::FromContext(ctx);
  auto name = ctxutil::GetMapKeyName(ctx, tctx, *keys[0]);
  if (!name.ok()) return name.error();
  if (info.Auth == nullptr) return Value();
  auto a = info.Auth->GetAttribute(name->text);
  if (!a) return Value();
  auto converted = pcommon::NewValueEmpty();
  if (Error err = ConvertAuthAttribute(*a, converted.view())) return err;
  const pcommon::Value v = converted.view();
  const ctxutil::Keys rest = ctxutil::Keys(keys).subspan(1);
  if (rest.empty()) return ktlcommon::GetValue(v).Own();
  Result<Value> r = Value();
  // Keys are left over at this point, so the value has to be a container. Indexing into a text
  // attribute, for example, ends in the error that names its type.
  switch (v.Type()) {
    case pcommon::ValueType::Map: r = ctxutil::GetMapValue(ctx, tctx, v.Map(), rest); break;
    case pcommon::ValueType::Slice: r = ctxutil::GetSliceValue(ctx, tctx, v.Slice(), rest); break;
    default:
      return NewError(
          fmt::format("attribute {} value is not indexable: {}", text::Quote(name->text), pcommon::String(v.Type())));
  }
  // The converted attribute goes away with this call: hand out a value of its own.
  if (!r.ok()) return r;
  return r->Own();
}

// ---------------------------------------------------------------------------------------------
// Paths.

GetSetterPtr AddrPath() {
  return ReadOnly("kescol.client.addr", [](const Context& ctx, TCtx) -> Result<Value> {
    const client::Info info = client::FromContext(ctx);
    // A client without a known address reads as an empty value.
    if (info.Addr == nullptr) return Value();
    return Value::Str(info.Addr->String());
  });
}

GetSetterPtr AuthAttributesPath(const KeyList& keys) {
  if (keys.empty()) {
    return ReadOnly("kescol.client.auth.attributes", [](const Context& ctx, TCtx) -> Result<Value> {
      return AuthDataToMap(client::FromContext(ctx).Auth.get());
    });
  }
  // The getter holds its own copy of the keys, as they are evaluated at each read and not while
  // the path is parsed.
  return ReadOnly("kescol.client.auth.attributes",
                  [keys](const Context& ctx, TCtx tctx) -> Result<Value> { return AuthAttribute(ctx, tctx, keys); });
}

GetSetterPtr ClientMetadataPath(const KeyList& keys) {
  if (keys.empty()) {
    return ReadOnly("kescol.client.metadata", [](const Context& ctx, TCtx) -> Result<Value> {
      return MetadataToMap(client::FromContext(ctx).Metadata);
    });
  }
  return ReadOnly("kescol.client.metadata", [keys](const Context& ctx, TCtx tctx) -> Result<Value> {
    auto name = ctxutil::GetMapKeyName(ctx, tctx, *keys[0]);
    // The key error gets a prefix here; GRPCMetadataPath returns the same kind of error without
    // one.
    if (!name.ok()) return Wrap(name.error(), "cannot get map value");
    const std::vector<std::string> values = client::FromContext(ctx).Metadata.Get(name->text);
    // A name that is absent and one with an empty list look alike: both read as an empty value,
    // even when an index follows, so IndexStrings gets at least one element from here.
    if (values.empty()) return Value();
    return IndexStrings(ctx, tctx, values, ctxutil::Keys(keys).subspan(1));
  });
}

GetSetterPtr GRPCMetadataPath(const KeyList& keys) {
  if (keys.empty()) {
    return ReadOnly("kescol.grpc.metadata", [](const Context& ctx, TCtx) -> Result<Value> {
      const client::Metadata* md = configgrpc::IncomingMetadataFromContext(ctx);
      // A context without incoming gRPC metadata reads as an empty map, so the keyless path has a
      // map as its result in both cases.
      if (md == nullptr) return Value::OwnedPMap(pcommon::NewMap());
      return MetadataToMap(*md);
    });
  }
  return ReadOnly("kescol.grpc.metadata", [keys](const Context& ctx, TCtx tctx) -> Result<Value> {
    const client::Metadata* md = configgrpc::IncomingMetadataFromContext(ctx);
    // Tested before the key is evaluated: without incoming metadata, even a key that would fail
    // reads as an empty value. ClientMetadataPath evaluates its key first.
    if (md == nullptr) return Value();
    auto name = ctxutil::GetMapKeyName(ctx, tctx, *keys[0]);
    if (!name.ok()) return name.error();
    const std::vector<std::string> values = md->Get(name->text);
    if (values.empty()) return Value();
    return IndexStrings(ctx, tctx, values, ctxutil::Keys(keys).subspan(1));
  });
}

// Picks the accessor by the segment after client. Nothing may follow addr or metadata, and addr
// takes no keys either. The error names the segment that does not fit: port for client.addr.port,
// auth for a bare client.auth, and client itself when it stands alone.
Result<GetSetterPtr> ClientPath(ktl::Path& client) {
  ktl::Path* next = client.Next();
  if (next == nullptr) return PathError(client.Name(), client);
  const std::string_view name = next->Name();
  if (name == "addr") {
    if (ktl::Path* extra = next->Next()) return PathError(extra->Name(), client);
    if (!next->Keys().empty()) return PathError(name, client);
    return AddrPath();
  }
  if (name == "auth") {
    ktl::Path* attributes = next->Next();
    if (attributes == nullptr) return PathError(name, client);
    if (attributes->Name() != "attributes") return PathError(attributes->Name(), client);
    return AuthAttributesPath(attributes->Keys());
  }
  if (name == "metadata") {
    if (ktl::Path* extra = next->Next()) return PathError(extra->Name(), client);
    return ClientMetadataPath(next->Keys());
  }
  return PathError(name, client);
}

// Accepts only metadata after grpc. A bare grpc or another name fails while the path is parsed,
// not at the first read.
Result<GetSetterPtr> GRPCPath(ktl::Path& grpc) {
  ktl::Path* next = grpc.Next();
  if (next == nullptr) return PathError(grpc.Name(), grpc);
  if (next->Name() != "metadata") return PathError(next->Name(), grpc);
  return GRPCMetadataPath(next->Keys());
}

}  // namespace

// The gate comes first, so while it is off even a misspelt path reports the gate and not the path.
// It is consulted only here: an accessor that was already handed out does not check it again. The
// path starts after the context name, so kescol.client.addr arrives with Name() equal to client.
Result<GetSetterPtr> ParsePath(ktl::Path& path) {
  if (!ktl::dyn::EnableKesColContextGate().IsEnabled()) {
    return NewError(
        "KTL `kescol` context requires the `ktl.contexts.enableKesColContext` feature gate to be enabled");
  }
  if (path.Name() == "grpc") return GRPCPath(path);
  if (path.Name() == "client") return ClientPath(path);
  return PathError(path.Name(), path);
}

}  // namespace kes::ctxkescol
