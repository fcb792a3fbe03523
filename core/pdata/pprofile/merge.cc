// Re-indexing a profiles tree into another dictionary, and MergeTo built on it.
//
// The walk runs twice over the same code: first checking every position against its source table
// without changing anything, then, when all are valid, rewriting them. So a failed merge leaves
// both trees as they were. During the rewrite the source dictionary's entries are rewritten in
// place, table by table (attributes, functions, mappings, locations, stacks), before the profiles:
// every entry handed to a find-or-append function then already names destination positions.
// The destination tables are searched through hash indexes built for the merge, which find what a
// linear search would (the first equal entry), so a merge costs time in proportion to the sizes of
// both trees rather than to their product.
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <unordered_map>

#include "core/pdata/pprofile/dictionary_internal.h"
#include "core/pdata/pprofile/profiles.h"

namespace kes::pprofile {
namespace detail {
namespace {

// Hashes consistent with the entries' Equal: equal entries hash alike.
size_t Mix(size_t h, uint64_t v) { return h ^ (std::hash<uint64_t>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }
size_t MixAll(size_t h, const std::vector<int32_t>& v) {
  for (int32_t x : v) h = Mix(h, static_cast<uint32_t>(x));
  return Mix(h, v.size());
}
size_t Hash(const pi::Function& f) {
  return Mix(Mix(Mix(Mix(0, static_cast<uint32_t>(f.NameStrindex)), static_cast<uint32_t>(f.SystemNameStrindex)),
                 static_cast<uint32_t>(f.FilenameStrindex)),
             static_cast<uint64_t>(f.StartLine));
}
size_t Hash(const pi::KeyValueAndUnit& a) {
  size_t h = Mix(Mix(0, static_cast<uint32_t>(a.KeyStrindex)), static_cast<uint32_t>(a.UnitStrindex));
  if (a.Value.Value.index() == pi::AnyValue::kValueStringValueStrindex) {
    h = Mix(h, static_cast<uint32_t>(a.Value.GetStringValueStrindex()));
  }
  return h;
}
size_t Hash(const pi::Link& l) {
  size_t h = 0;
  for (uint8_t b : l.TraceId.bytes) h = Mix(h, b);
  for (uint8_t b : l.SpanId.bytes) h = Mix(h, b);
  return h;
}
size_t Hash(const pi::Location& l) {
  size_t h = MixAll(Mix(Mix(0, static_cast<uint32_t>(l.MappingIndex)), l.Address), l.AttributeIndices);
  for (const auto& line : l.Lines) {
    h = Mix(Mix(Mix(h, static_cast<uint32_t>(line->FunctionIndex)), static_cast<uint64_t>(line->LineNumber)),
            static_cast<uint64_t>(line->Column));
  }
  return h;
}
size_t Hash(const pi::Mapping& m) {
  return MixAll(Mix(Mix(Mix(Mix(0, m.MemoryStart), m.MemoryLimit), m.FileOffset), static_cast<uint32_t>(m.FilenameStrindex)),
                m.AttributeIndices);
}
size_t Hash(const pi::Stack& s) { return MixAll(0, s.LocationIndices); }

// Find-or-append into one destination table during a merge, with the same result as a linear
// search from position `from` (the first equal entry at or after it), but through a hash index
// of the table, and remembering what each source position became.
template <typename R>
class TableLookup {
 public:
  TableLookup(std::vector<std::unique_ptr<R>>& src, std::vector<std::unique_ptr<R>>& dst, size_t from)
      : src_(src), dst_(dst), from_(from), memo_(src.size(), -1) {}

  Result<int32_t> Find(int32_t p, pi::State* state, int64_t limit) {
    int32_t& m = memo_[static_cast<size_t>(p)];
    if (m >= 0) return m;
    const R& entry = *src_[static_cast<size_t>(p)];
    if (dst_.empty()) {
      state->AssertMutable();
      dst_.emplace_back(pi::RecordOps<R>::New());
    }
    if (!built_) {
      built_ = true;
      index_.reserve(dst_.size() + src_.size());
      for (size_t i = from_; i < dst_.size(); ++i) index_.emplace(Hash(*dst_[i]), static_cast<int32_t>(i));
    }
    const size_t h = Hash(entry);
    int32_t found = -1;
    for (auto [it, end] = index_.equal_range(h); it != end; ++it) {
      if ((found < 0 || it->second < found) && Equal(*dst_[static_cast<size_t>(it->second)], entry)) found = it->second;
    }
    if (found >= 0) return m = found;
    if (static_cast<int64_t>(dst_.size()) >= limit) return LimitError<R>();
    state->AssertMutable();
    dst_.emplace_back(pi::RecordOps<R>::Copy(pi::RecordOps<R>::New(), &entry));
    m = static_cast<int32_t>(dst_.size() - 1);
    index_.emplace(h, m);
    return m;
  }

 private:
  std::vector<std::unique_ptr<R>>& src_;
  std::vector<std::unique_ptr<R>>& dst_;
  size_t from_;
  std::vector<int32_t> memo_;
  std::unordered_multimap<size_t, int32_t> index_;
  bool built_ = false;
};

class Switcher {
 public:
  Switcher(pi::ProfilesDictionary& src, pi::ProfilesDictionary& dst, pi::State* dst_state, int64_t limit)
      : src_(src), dst_(dst), dst_state_(dst_state), limit_(limit) {}

  Error Run(pi::ExportProfilesServiceRequest& tree) {
    apply_ = false;
    if (Error e = Walk(tree)) return e;
    if (Error e = CheckRoom()) return e;
    apply_ = true;
    PrepareMemos();
    return Walk(tree);
  }

 private:
  // What a position in a source table becomes in the destination, once looked up (-1: not yet).
  using Memo = std::vector<int32_t>;

  Error Walk(pi::ExportProfilesServiceRequest& tree) {
    for (size_t i = 0; i < src_.AttributeTable.size(); ++i) {
      if (Error e = Switch(*src_.AttributeTable[i])) return Wrap(e, fmt::format("couldn't switch attribute {}", i));
    }
    for (size_t i = 0; i < src_.FunctionTable.size(); ++i) {
      if (Error e = Switch(*src_.FunctionTable[i])) return Wrap(e, fmt::format("couldn't switch function {}", i));
    }
    for (size_t i = 0; i < src_.MappingTable.size(); ++i) {
      if (Error e = Switch(*src_.MappingTable[i])) return Wrap(e, fmt::format("couldn't switch mapping {}", i));
    }
    for (size_t i = 0; i < src_.LocationTable.size(); ++i) {
      if (Error e = Switch(*src_.LocationTable[i])) return Wrap(e, fmt::format("couldn't switch location {}", i));
    }
    for (size_t i = 0; i < src_.StackTable.size(); ++i) {
      if (Error e = Switch(*src_.StackTable[i])) return Wrap(e, fmt::format("couldn't switch stack {}", i));
    }
    for (size_t i = 0; i < tree.ResourceProfiles.size(); ++i) {
      if (Error e = Switch(*tree.ResourceProfiles[i])) {
        return Wrap(e, fmt::format("error switching dictionary for resource profile {}", i));
      }
    }
    return Error();
  }

  // Every destination table must be able to take every source entry and a zero entry.
  Error CheckRoom() const {
    auto fits = [&](size_t have, size_t add) { return static_cast<int64_t>(have + add + 1) <= limit_; };
    if (!fits(dst_.StringTable.size(), src_.StringTable.size())) return ErrTooManyStringTableEntries();
    if (!fits(dst_.AttributeTable.size(), src_.AttributeTable.size())) return ErrTooManyAttributeTableEntries();
    if (!fits(dst_.FunctionTable.size(), src_.FunctionTable.size())) return ErrTooManyFunctionTableEntries();
    if (!fits(dst_.MappingTable.size(), src_.MappingTable.size())) return ErrTooManyMappingTableEntries();
    if (!fits(dst_.LocationTable.size(), src_.LocationTable.size())) return ErrTooManyLocationTableEntries();
    if (!fits(dst_.LinkTable.size(), src_.LinkTable.size())) return ErrTooManyLinkTableEntries();
    if (!fits(dst_.StackTable.size(), src_.StackTable.size())) return ErrTooManyStackTableEntries();
    return Error();
  }

  void PrepareMemos() {
    strings_.assign(src_.StringTable.size(), -1);
    // Attribute and location positions come in lists, where position 0 is a real one; the single
    // references to the other tables never become 0.
    attributes_.emplace(src_.AttributeTable, dst_.AttributeTable, 0);
    locations_.emplace(src_.LocationTable, dst_.LocationTable, 0);
    functions_.emplace(src_.FunctionTable, dst_.FunctionTable, 1);
    mappings_.emplace(src_.MappingTable, dst_.MappingTable, 1);
    links_.emplace(src_.LinkTable, dst_.LinkTable, 1);
    stacks_.emplace(src_.StackTable, dst_.StackTable, 1);
    // The destination's strings are found through an index; the table never grows past this
    // capacity during the walk, so the index's views of its texts stay valid.
    dst_.StringTable.reserve(dst_.StringTable.size() + src_.StringTable.size() + 1);
    string_index_built_ = false;
  }

  // Destination position of source string p (a single reference: never position 0).
  Result<int32_t> String(int32_t p) {
    int32_t& m = strings_[static_cast<size_t>(p)];
    if (m >= 0) return m;
    auto& table = dst_.StringTable;
    if (table.empty()) {
      dst_state_->AssertMutable();
      table.emplace_back();
    }
    if (!string_index_built_) {
      for (size_t i = 1; i < table.size(); ++i) string_index_.emplace(table[i], static_cast<int32_t>(i));
      string_index_built_ = true;
    }
    const std::string& text = src_.StringTable[static_cast<size_t>(p)];
    if (auto it = string_index_.find(text); it != string_index_.end()) return m = it->second;
    if (static_cast<int64_t>(table.size()) >= limit_) return ErrTooManyStringTableEntries();
    dst_state_->AssertMutable();
    table.push_back(text);
    m = static_cast<int32_t>(table.size() - 1);
    string_index_.emplace(table.back(), m);
    return m;
  }

  template <typename R>
  Result<int32_t> Entry(std::optional<TableLookup<R>>& table, int32_t p) {
    return table->Find(p, dst_state_, limit_);
  }

  // A single reference: 0 or less names nothing and stays; a positive one never becomes 0.
  template <typename Lookup>
  Error Single(int32_t& field, size_t src_len, std::string_view what, Lookup lookup) {
    const int32_t v = field;
    if (v <= 0) return Error();
    if (static_cast<size_t>(v) >= src_len) return Errorf("invalid {} index {}", what, v);
    if (!apply_) return Error();
    Result<int32_t> r = lookup(v);
    if (!r.ok()) return Wrap(r.error(), fmt::format("couldn't set {}", what));
    field = *r;
    return Error();
  }

  Error StringField(int32_t& field, std::string_view what) {
    return Single(field, src_.StringTable.size(), what, [&](int32_t p) { return String(p); });
  }

  // Attribute positions: every element is a real position, 0 included.
  Error Attributes(std::vector<int32_t>& indices) {
    for (size_t i = 0; i < indices.size(); ++i) {
      const int32_t v = indices[i];
      if (v < 0 || static_cast<size_t>(v) >= src_.AttributeTable.size()) {
        return Errorf("invalid attribute index {}", v);
      }
      if (!apply_) continue;
      Result<int32_t> r = Entry(attributes_, v);
      if (!r.ok()) return Wrap(r.error(), fmt::format("couldn't set attribute {}", i));
      indices[i] = *r;
    }
    return Error();
  }

  Error Switch(pi::KeyValueAndUnit& kv) {
    if (Error e = StringField(kv.KeyStrindex, "key")) return e;
    if (Error e = StringField(kv.UnitStrindex, "unit")) return e;
    // A value given as a string-table position names a string like the key does.
    if (auto* ref = std::get_if<pi::AnyValue::kValueStringValueStrindex>(&kv.Value.Value)) {
      if (Error e = StringField(*ref, "value")) return e;
    }
    return Error();
  }

  Error Switch(pi::Function& fn) {
    if (Error e = StringField(fn.NameStrindex, "name")) return e;
    if (Error e = StringField(fn.SystemNameStrindex, "system name")) return e;
    return StringField(fn.FilenameStrindex, "filename");
  }

  Error Switch(pi::ValueType& vt) {
    if (Error e = StringField(vt.TypeStrindex, "type")) return e;
    return StringField(vt.UnitStrindex, "unit");
  }

  Error Switch(pi::Mapping& m) {
    if (Error e = StringField(m.FilenameStrindex, "filename")) return e;
    return Attributes(m.AttributeIndices);
  }

  Error Switch(pi::Line& line) {
    return Single(line.FunctionIndex, src_.FunctionTable.size(), "function",
                  [&](int32_t p) { return Entry(functions_, p); });
  }

  Error Switch(pi::Location& loc) {
    if (Error e = Single(loc.MappingIndex, src_.MappingTable.size(), "mapping",
                         [&](int32_t p) { return Entry(mappings_, p); })) {
      return e;
    }
    if (Error e = Attributes(loc.AttributeIndices)) return e;
    for (size_t i = 0; i < loc.Lines.size(); ++i) {
      if (Error e = Switch(*loc.Lines[i])) return Wrap(e, fmt::format("couldn't switch dictionary for line {}", i));
    }
    return Error();
  }

  Error Switch(pi::Stack& stack) {
    auto& indices = stack.LocationIndices;
    for (size_t i = 0; i < indices.size(); ++i) {
      const int32_t v = indices[i];
      if (v < 0 || static_cast<size_t>(v) >= src_.LocationTable.size()) return Errorf("invalid location index {}", v);
      if (!apply_) continue;
      Result<int32_t> r = Entry(locations_, v);
      if (!r.ok()) return Wrap(r.error(), fmt::format("couldn't set location {}", i));
      indices[i] = *r;
    }
    return Error();
  }

  Error Switch(pi::Sample& s) {
    if (Error e = Attributes(s.AttributeIndices)) return e;
    if (Error e = Single(s.LinkIndex, src_.LinkTable.size(), "link",
                         [&](int32_t p) { return Entry(links_, p); })) {
      return e;
    }
    return Single(s.StackIndex, src_.StackTable.size(), "stack",
                  [&](int32_t p) { return Entry(stacks_, p); });
  }

  Error Switch(pi::Profile& p) {
    if (Error e = Attributes(p.AttributeIndices)) return e;
    for (size_t i = 0; i < p.Samples.size(); ++i) {
      if (Error e = Switch(*p.Samples[i])) return Wrap(e, fmt::format("error switching dictionary for sample {}", i));
    }
    if (Error e = Switch(p.PeriodType)) return Wrap(e, "error switching dictionary for period type");
    if (Error e = Switch(p.SampleType)) return Wrap(e, "error switching dictionary for sample type");
    return Error();
  }

  // Resource and scope attributes may hold string-table references (as decoded from the wire):
  // a key position where the key text is empty, and string values given as positions, nested
  // ones included. They name strings of the dictionary like every other position.
  Error AttributeReferences(std::vector<pi::KeyValue>& kvs) {
    for (auto& kv : kvs) {
      if (kv.Key.empty()) {
        if (Error e = StringField(kv.KeyStrindex, "key")) return e;
      }
      if (Error e = ValueReferences(kv.Value)) return e;
    }
    return Error();
  }

  Error ValueReferences(pi::AnyValue& v) {
    if (auto* ref = std::get_if<pi::AnyValue::kValueStringValueStrindex>(&v.Value)) return StringField(*ref, "value");
    if (auto* a = v.GetArrayValue()) {
      for (auto& e : a->Values) {
        if (Error err = ValueReferences(e)) return err;
      }
    } else if (auto* l = v.GetKvlistValue()) {
      return AttributeReferences(l->Values);
    }
    return Error();
  }

  Error Switch(pi::ScopeProfiles& sp) {
    if (Error e = AttributeReferences(sp.Scope.Attributes)) return Wrap(e, "couldn't switch scope attributes");
    for (size_t i = 0; i < sp.Profiles.size(); ++i) {
      if (Error e = Switch(*sp.Profiles[i])) return Wrap(e, fmt::format("error switching dictionary for profile {}", i));
    }
    return Error();
  }

  Error Switch(pi::ResourceProfiles& rp) {
    if (Error e = AttributeReferences(rp.Resource.Attributes)) return Wrap(e, "couldn't switch resource attributes");
    for (size_t i = 0; i < rp.ScopeProfiles.size(); ++i) {
      if (Error e = Switch(*rp.ScopeProfiles[i])) {
        return Wrap(e, fmt::format("error switching dictionary for scope profile {}", i));
      }
    }
    return Error();
  }

  pi::ProfilesDictionary& src_;
  pi::ProfilesDictionary& dst_;
  pi::State* dst_state_;
  int64_t limit_;
  bool apply_ = false;

  Memo strings_;
  std::optional<TableLookup<pi::KeyValueAndUnit>> attributes_;
  std::optional<TableLookup<pi::Location>> locations_;
  std::optional<TableLookup<pi::Function>> functions_;
  std::optional<TableLookup<pi::Mapping>> mappings_;
  std::optional<TableLookup<pi::Link>> links_;
  std::optional<TableLookup<pi::Stack>> stacks_;
  std::unordered_map<std::string_view, int32_t> string_index_;
  bool string_index_built_ = false;
};

}  // namespace

Error SwitchDictionary(pi::ExportProfilesServiceRequest& tree, pi::ProfilesDictionary& dest, pi::State* dest_state,
                       int64_t limit) {
  return Switcher(tree.Dictionary, dest, dest_state, limit).Run(tree);
}

}  // namespace detail

Error Profiles::MergeTo(const Profiles& dest) const {
  state()->AssertMutable();
  dest.state()->AssertMutable();
  if (orig() == dest.orig()) return Error();
  if (Error e = detail::SwitchDictionary(*orig(), dest.orig()->Dictionary, dest.state())) return e;
  ResourceProfiles().MoveAndAppendTo(dest.ResourceProfiles());
  state()->MarkReadOnly();
  return Error();
}

}  // namespace kes::pprofile
