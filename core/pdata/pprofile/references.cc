// String-table references of resource and scope attributes: the form the profile encoders write
// (without touching the tree they encode) and its resolution after decoding.
#include <utility>

#include "core/pdata/internal/proto/proto.h"
#include "core/pdata/pprofile/dictionary_internal.h"

namespace kes::pprofile::detail {
namespace {

namespace proto = pdata::proto;

// Positions of the alternatives in the AnyValue variant. The same constants serve as case labels
// for index() and as template arguments of std::get and emplace, so the two cannot drift apart.
constexpr size_t kStr = pi::AnyValue::kValueStringValue;
constexpr size_t kStrRef = pi::AnyValue::kValueStringValueStrindex;
constexpr size_t kArray = pi::AnyValue::kValueArrayValue;
constexpr size_t kKvlist = pi::AnyValue::kValueKvlistValue;

// Declared ahead because values hold key-value lists and lists hold values: the two checks call
// each other.
bool ValueNeedsConversion(const pi::AnyValue& v);

// Tells whether any key or value here, at any depth, still carries plain text. Only then is a copy
// worth making; a list whose texts are all references or empty is encoded straight from the tree.
bool KeyValuesNeedConversion(const std::vector<pi::KeyValue>& kvs) {
  for (const auto& kv : kvs) {
    if (!kv.Key.empty() || ValueNeedsConversion(kv.Value)) return true;
  }
  return false;
}

bool ValueNeedsConversion(const pi::AnyValue& v) {
  switch (v.Value.index()) {
    // An empty string needs no reference, and Lookup never gives one a position. A value that is
    // already a reference falls to the default case.
    case kStr: return !std::get<kStr>(v.Value).empty();
    case kArray: {
      const auto* a = v.GetArrayValue();
      // The list alternative can be selected with a null pointer behind it, which counts as
      // nothing to convert.
      if (a == nullptr) return false;
      for (const auto& e : a->Values) {
        if (ValueNeedsConversion(e)) return true;
      }
      return false;
    }
    case kKvlist: {
      const auto* l = v.GetKvlistValue();
      return l != nullptr && KeyValuesNeedConversion(l->Values);
    }
    default: return false;
  }
}

// Writes one length-delimited record field so that it ends at pos.
template <typename R>
uint8_t* PutMessage(uint8_t* pos, const R& r, uint8_t tag) {
  // The body goes in first, so its length is simply pos - start, and the length and tag are then
  // put in front of it. For a 3-byte body that means start = pos - 3, then the byte 03, then the
  // tag; the result points at the tag, where the preceding field has to end.
  uint8_t* start = r.MarshalProtoTo(pos);
  pos = proto::EncodeVarint(start, static_cast<uint64_t>(pos - start));
  return proto::EncodeTag1(pos, tag);
}

// Same layout as PutMessage for a text: "ab" under tag 2A reads 2A 02 61 62.
uint8_t* PutString(uint8_t* pos, std::string_view s, uint8_t tag) {
  pos = proto::EncodeBytes(pos, s);
  pos = proto::EncodeVarint(pos, s.size());
  return proto::EncodeTag1(pos, tag);
}

// Size of a field with a one-byte tag: 0 gives 2, and 200 gives 1 + 2 + 200 = 203 because its
// length needs two varint bytes. It has to agree with what PutMessage and PutString write.
size_t FieldSize(size_t len) { return 1 + proto::Sov(len) + len; }

template <typename R>
size_t ListSize(const std::vector<std::unique_ptr<R>>& list) {
  // Empty entries count too, at two bytes each, since PutList writes them to keep the positions.
  size_t n = 0;
  for (const auto& e : list) n += FieldSize(e->SizeProto());
  return n;
}

template <typename R>
uint8_t* PutList(uint8_t* pos, const std::vector<std::unique_ptr<R>>& list, uint8_t tag) {
  // Writing runs backwards, so the last element goes first and the list reads in its own order.
  // The test before the decrement ends the loop correctly for an unsigned index and for an empty
  // list.
  for (size_t i = list.size(); i-- > 0;) pos = PutMessage(pos, *list[i], tag);
  return pos;
}

template <typename R>
void ListJSON(pdata::json::Stream& dest, std::string_view name, const std::vector<std::unique_ptr<R>>& list) {
  // An empty list leaves out the field name as well.
  if (list.empty()) return;
  dest.WriteObjectField(name);
  dest.WriteArrayStart();
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) dest.WriteMore();
    list[i]->MarshalJSON(dest);
  }
  dest.WriteArrayEnd();
}

void ResolveValue(pi::AnyValue& v, const std::vector<std::string>& strings);

// Puts the text back for each key that refers to the table. With strings {"", "host"}, KeyStrindex
// 1 gives "host", while -1 or 5 lies outside the table and leaves the key as it was. The index
// itself is not cleared.
void ResolveKeyValues(std::vector<pi::KeyValue>& kvs, const std::vector<std::string>& strings) {
  for (auto& kv : kvs) {
    // A producer that writes plain keys leaves KeyStrindex at 0: its key text stays.
    if (kv.KeyStrindex >= 0 && static_cast<size_t>(kv.KeyStrindex) < strings.size() &&
        !(kv.KeyStrindex == 0 && !kv.Key.empty())) {
      kv.Key = strings[static_cast<size_t>(kv.KeyStrindex)];
    }
    ResolveValue(kv.Value, strings);
  }
}

void ResolveValue(pi::AnyValue& v, const std::vector<std::string>& strings) {
  switch (v.Value.index()) {
    case kStrRef: {
      int32_t p = std::get<kStrRef>(v.Value);
      // Position 0 and positions outside the table stay references, so a bad index from the wire
      // is kept and not turned into some text. p is a copy, because emplace destroys the
      // alternative it was read from.
      if (p > 0 && static_cast<size_t>(p) < strings.size()) v.Value.emplace<kStr>(strings[static_cast<size_t>(p)]);
      break;
    }
    case kArray:
      if (auto* a = v.GetArrayValue()) {
        for (auto& e : a->Values) ResolveValue(e, strings);
      }
      break;
    case kKvlist:
      if (auto* l = v.GetKvlistValue()) ResolveKeyValues(l->Values, strings);
      break;
    default: break;
  }
}

}  // namespace

// ---------------------------------------------------------------- conversion

ReferencedTree::ReferencedTree(const pi::ExportProfilesServiceRequest& tree) : tree_(tree) {
  // Copies just the resources and scopes that hold plain text and converts the copies, filling
  // converted_ and added_. The size and write methods below only read these, so they all see the
  // same positions.
  const auto& rps = tree.ResourceProfiles;
  for (size_t i = 0; i < rps.size(); ++i) {
    const pi::ResourceProfiles& rp = *rps[i];
    bool res = KeyValuesNeedConversion(rp.Resource.Attributes);
    bool any_scope = false;
    for (const auto& sp : rp.ScopeProfiles) any_scope = any_scope || KeyValuesNeedConversion(sp->Scope.Attributes);
    // The entry for this resource stays empty, which Converted later takes as a sign to use the
    // tree's own codec.
    if (!res && !any_scope) continue;
    // Sized once for all resources, so that index i means the same here and in the tree, and the
    // reference c below stays valid. If nothing needs converting the vector stays empty, which the
    // accessors check first.
    if (converted_.empty()) converted_.resize(rps.size());
    Scopes& c = converted_[i];
    // Keys before values, resource before its scopes, depth first: the order of added texts.
    if (res) {
      c.resource = std::make_unique<pi::Resource>();
      pi::CopyResource(c.resource.get(), &rp.Resource);
      ConvertKeyValues(c.resource->Attributes);
    }
    if (any_scope) {
      // Also one slot per scope of the tree; a null slot means that this scope is used from the
      // tree.
      c.scopes.resize(rp.ScopeProfiles.size());
      for (size_t j = 0; j < rp.ScopeProfiles.size(); ++j) {
        const pi::InstrumentationScope& scope = rp.ScopeProfiles[j]->Scope;
        if (!KeyValuesNeedConversion(scope.Attributes)) continue;
        c.scopes[j] = std::make_unique<pi::InstrumentationScope>();
        pi::CopyInstrumentationScope(c.scopes[j].get(), &scope);
        ConvertKeyValues(c.scopes[j]->Attributes);
      }
    }
  }
}

// Works on the copies only. When Lookup has no room for the key it returns -1 and the text stays
// in place, so no key is lost.
void ReferencedTree::ConvertKeyValues(std::vector<pi::KeyValue>& kvs) {
  for (auto& kv : kvs) {
    if (!kv.Key.empty()) {
      int32_t p = Lookup(kv.Key);
      if (p >= 0) {
        kv.KeyStrindex = p;
        kv.Key.clear();
      }
    }
    ConvertValue(kv.Value);
  }
}

void ReferencedTree::ConvertValue(pi::AnyValue& v) {
  switch (v.Value.index()) {
    case kStr: {
      const std::string& s = std::get<kStr>(v.Value);
      if (s.empty()) break;
      // s refers into the variant, so it must not be used after the emplace below. Lookup has made
      // its own copy of a new text by then.
      int32_t p = Lookup(s);
      if (p >= 0) v.Value.emplace<kStrRef>(p);
      break;
    }
    case kArray:
      if (auto* a = v.GetArrayValue()) {
        for (auto& e : a->Values) ConvertValue(e);
      }
      break;
    case kKvlist:
      if (auto* l = v.GetKvlistValue()) ConvertKeyValues(l->Values);
      break;
    default: break;
  }
}

// Returns the position of a text in the combined table, adding it if it is new. With the table
// {"", "a"}, "a" gives 1 and a new "b" gives 2 + 0 = 2, the next new text 3. With an empty table
// the added empty text takes 0, so the first real text gets 1.
int32_t ReferencedTree::Lookup(const std::string& text) {
  const auto& table = tree_.Dictionary.StringTable;
  // A flag of its own is needed, since the map can be empty after it is built. Building it on
  // first use spares trees without plain text the walk over the string table.
  if (!lookup_built_) {
    lookup_built_ = true;
    // Position 0 holds the empty text (added when the table is empty) and names no string:
    // texts are registered from position 1, a later duplicate replacing an earlier one.
    if (table.empty()) added_.emplace_back();
    lookup_.reserve(table.size());
    for (size_t i = 1; i < table.size(); ++i) lookup_[table[i]] = static_cast<int32_t>(i);
  }
  if (auto it = lookup_.find(text); it != lookup_.end()) return it->second;
  const size_t next = table.size() + added_.size();
  // The limit applies only to new texts; one found above still gets its position when the table is
  // full.
  if (static_cast<int64_t>(next) >= kMaxTableEntries) return -1;  // full: the text stays plain
  added_.push_back(text);  // a deque: earlier texts keep their place, so the views stay valid
  int32_t p = static_cast<int32_t>(next);
  lookup_.emplace(added_.back(), p);
  return p;
}

bool ReferencedTree::Converted(size_t rp) const {
  // A non-empty scopes vector means that at least one scope was converted, as the constructor
  // sizes it only in that case.
  return !converted_.empty() && (converted_[rp].resource != nullptr || !converted_[rp].scopes.empty());
}

const pi::Resource& ReferencedTree::ResourceOf(size_t rp) const {
  if (!converted_.empty() && converted_[rp].resource) return *converted_[rp].resource;
  return tree_.ResourceProfiles[rp]->Resource;
}

const pi::InstrumentationScope& ReferencedTree::ScopeOf(size_t rp, size_t sp) const {
  // Three cases fall back to the tree: nothing was converted at all, only the resource of this
  // entry was, or other scopes were but not this one.
  if (!converted_.empty() && !converted_[rp].scopes.empty() && converted_[rp].scopes[sp]) {
    return *converted_[rp].scopes[sp];
  }
  return tree_.ResourceProfiles[rp]->ScopeProfiles[sp]->Scope;
}

// ---------------------------------------------------------------- protobuf
//
// The records' own codecs, with the converted resources and scopes in place of the tree's and the
// added texts after the string table. Fields are visited in field-number order and written
// backwards, exactly as the generated codecs do, so a tree that needs no conversion encodes to the
// same bytes as its root record.

size_t ReferencedTree::SizeProto() const {
  // Must give exactly the number of bytes that MarshalProtoTo writes. The dictionary counts even
  // when empty, so an empty tree takes FieldSize(0) = 2 bytes.
  size_t n = 0;
  for (size_t i = 0; i < tree_.ResourceProfiles.size(); ++i) n += FieldSize(ResourceProfilesSize(i));
  return n + FieldSize(DictionarySize());
}

// pos is the end of the space to fill, with SizeProto() bytes in front of it, and the result is
// the start of the data. The dictionary is written last and so comes first in the bytes; resources
// keep their order because the loop runs from the last.
uint8_t* ReferencedTree::MarshalProtoTo(uint8_t* pos) const {
  const auto& rps = tree_.ResourceProfiles;
  for (size_t i = rps.size(); i-- > 0;) {
    uint8_t* start = MarshalResourceProfiles(pos, i);
    pos = proto::EncodeVarint(start, static_cast<uint64_t>(pos - start));
    pos = proto::EncodeTag1(pos, 0x0A);
  }
  uint8_t* start = MarshalDictionary(pos);
  pos = proto::EncodeVarint(start, static_cast<uint64_t>(pos - start));
  return proto::EncodeTag1(pos, 0x12);
}

size_t ReferencedTree::ResourceProfilesSize(size_t rp) const {
  const pi::ResourceProfiles& r = *tree_.ResourceProfiles[rp];
  if (!Converted(rp)) return r.SizeProto();
  size_t n = FieldSize(ResourceOf(rp).SizeProto());
  for (size_t j = 0; j < r.ScopeProfiles.size(); ++j) n += FieldSize(ScopeProfilesSize(rp, j));
  // The size methods and the write methods have to leave out an empty SchemaUrl under the same
  // condition, or the lengths would not match.
  if (!r.SchemaUrl.empty()) n += FieldSize(r.SchemaUrl.size());
  return n;
}

size_t ReferencedTree::ScopeProfilesSize(size_t rp, size_t sp) const {
  const pi::ScopeProfiles& s = *tree_.ResourceProfiles[rp]->ScopeProfiles[sp];
  size_t n = FieldSize(ScopeOf(rp, sp).SizeProto()) + ListSize(s.Profiles);
  if (!s.SchemaUrl.empty()) n += FieldSize(s.SchemaUrl.size());
  return n;
}

size_t ReferencedTree::DictionarySize() const {
  size_t n = tree_.Dictionary.SizeProto();
  // Each added text costs one more string table field: "cpu" takes 1 + 1 + 3 = 5 bytes.
  for (const auto& s : added_) n += FieldSize(s.size());
  return n;
}

uint8_t* ReferencedTree::MarshalResourceProfiles(uint8_t* pos, size_t rp) const {
  const pi::ResourceProfiles& r = *tree_.ResourceProfiles[rp];
  if (!Converted(rp)) return r.MarshalProtoTo(pos);
  pos = PutMessage(pos, ResourceOf(rp), 0x0A);
  for (size_t j = r.ScopeProfiles.size(); j-- > 0;) {
    uint8_t* start = MarshalScopeProfiles(pos, rp, j);
    pos = proto::EncodeVarint(start, static_cast<uint64_t>(pos - start));
    pos = proto::EncodeTag1(pos, 0x12);
  }
  if (!r.SchemaUrl.empty()) pos = PutString(pos, r.SchemaUrl, 0x1A);
  return pos;
}

uint8_t* ReferencedTree::MarshalScopeProfiles(uint8_t* pos, size_t rp, size_t sp) const {
  const pi::ScopeProfiles& s = *tree_.ResourceProfiles[rp]->ScopeProfiles[sp];
  // ScopeOf picks the copy or the original, so converted and untouched scopes can stand side by
  // side in one resource.
  pos = PutMessage(pos, ScopeOf(rp, sp), 0x0A);
  pos = PutList(pos, s.Profiles, 0x12);
  if (!s.SchemaUrl.empty()) pos = PutString(pos, s.SchemaUrl, 0x1A);
  return pos;
}

uint8_t* ReferencedTree::MarshalDictionary(uint8_t* pos) const {
  const pi::ProfilesDictionary& d = tree_.Dictionary;
  if (added_.empty()) return d.MarshalProtoTo(pos);
  pos = PutList(pos, d.MappingTable, 0x0A);
  pos = PutList(pos, d.LocationTable, 0x12);
  pos = PutList(pos, d.FunctionTable, 0x1A);
  pos = PutList(pos, d.LinkTable, 0x22);
  // Added texts are written before the table's own, which puts them behind it in the bytes. With
  // the table {"", "a"} and "b" added, the writing order is b, a, "" and the reader sees "b" at
  // position 2, the one Lookup gave out.
  for (size_t i = added_.size(); i-- > 0;) pos = PutString(pos, added_[i], 0x2A);
  for (size_t i = d.StringTable.size(); i-- > 0;) pos = PutString(pos, d.StringTable[i], 0x2A);
  pos = PutList(pos, d.AttributeTable, 0x32);
  return PutList(pos, d.StackTable, 0x3A);
}

// ---------------------------------------------------------------- JSON

void ReferencedTree::MarshalJSON(pdata::json::Stream& dest) const {
  // Both have to be empty: converted attributes may refer only to texts the table already held,
  // and then added_ is empty although the tree's own attributes must not be written.
  if (converted_.empty() && added_.empty()) {
    tree_.MarshalJSON(dest);
    return;
  }
  dest.WriteObjectStart();
  const auto& rps = tree_.ResourceProfiles;
  if (!rps.empty()) {
    dest.WriteObjectField("resourceProfiles");
    dest.WriteArrayStart();
    for (size_t i = 0; i < rps.size(); ++i) {
      if (i > 0) dest.WriteMore();
      ResourceProfilesJSON(dest, i);
    }
    dest.WriteArrayEnd();
  }
  // Written without a check for emptiness, as the root record does.
  dest.WriteObjectField("dictionary");
  DictionaryJSON(dest);
  dest.WriteObjectEnd();
}

void ReferencedTree::ResourceProfilesJSON(pdata::json::Stream& dest, size_t rp) const {
  const pi::ResourceProfiles& r = *tree_.ResourceProfiles[rp];
  if (!Converted(rp)) {
    r.MarshalJSON(dest);
    return;
  }
  dest.WriteObjectStart();
  dest.WriteObjectField("resource");
  ResourceOf(rp).MarshalJSON(dest);
  // Array elements are separated by WriteMore, while fields are written without it. An empty scope
  // list leaves out its field, as in ListJSON.
  if (!r.ScopeProfiles.empty()) {
    dest.WriteObjectField("scopeProfiles");
    dest.WriteArrayStart();
    for (size_t j = 0; j < r.ScopeProfiles.size(); ++j) {
      if (j > 0) dest.WriteMore();
      const pi::ScopeProfiles& s = *r.ScopeProfiles[j];
      dest.WriteObjectStart();
      dest.WriteObjectField("scope");
      ScopeOf(rp, j).MarshalJSON(dest);
      ListJSON(dest, "profiles", s.Profiles);
      if (!s.SchemaUrl.empty()) {
        dest.WriteObjectField("schemaUrl");
        dest.WriteString(s.SchemaUrl);
      }
      dest.WriteObjectEnd();
    }
    dest.WriteArrayEnd();
  }
  if (!r.SchemaUrl.empty()) {
    dest.WriteObjectField("schemaUrl");
    dest.WriteString(r.SchemaUrl);
  }
  dest.WriteObjectEnd();
}

void ReferencedTree::DictionaryJSON(pdata::json::Stream& dest) const {
  const pi::ProfilesDictionary& d = tree_.Dictionary;
  if (added_.empty()) {
    d.MarshalJSON(dest);
    return;
  }
  dest.WriteObjectStart();
  ListJSON(dest, "mappingTable", d.MappingTable);
  ListJSON(dest, "locationTable", d.LocationTable);
  ListJSON(dest, "functionTable", d.FunctionTable);
  ListJSON(dest, "linkTable", d.LinkTable);
  dest.WriteObjectField("stringTable");  // never empty here: it holds the added texts
  dest.WriteArrayStart();
  // One flag spans both loops, so the separator between the last text of the table and the first
  // added one is written, and none comes first when the table is empty.
  bool first = true;
  for (const auto& s : d.StringTable) {
    if (!first) dest.WriteMore();
    first = false;
    dest.WriteString(s);
  }
  for (const auto& s : added_) {
    if (!first) dest.WriteMore();
    first = false;
    dest.WriteString(s);
  }
  dest.WriteArrayEnd();
  ListJSON(dest, "attributeTable", d.AttributeTable);
  ListJSON(dest, "stackTable", d.StackTable);
  dest.WriteObjectEnd();
}

// ---------------------------------------------------------------- resolution

void ResolveReferences(pi::ExportProfilesServiceRequest& tree) {
  // Call this once the whole request is decoded: references can only be looked up when all string
  // table entries are in. Only resource and scope attributes are rewritten and the dictionary
  // stays as it is, so the reference to its strings holds throughout.
  const auto& strings = tree.Dictionary.StringTable;
  for (auto& rp : tree.ResourceProfiles) {
    ResolveKeyValues(rp->Resource.Attributes, strings);
    for (auto& sp : rp->ScopeProfiles) ResolveKeyValues(sp->Scope.Attributes, strings);
  }
}

}  // namespace kes::pprofile::detail
