// Helpers of the pprofile tests: random trees, a dictionary-independent flattening of samples,
// and range checks of every position of a tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/pdata/internal/json/json.h"
#include "core/pdata/internal/records_testutil.h"
#include "core/pdata/pprofile/profiles.h"

namespace kes::pprofile::testing {

namespace pi = pdata::internal;

// Byte strings and the records' exact wire forms.
using pdata::internal::testutil::B;
using pdata::internal::testutil::FromJSON;
using pdata::internal::testutil::JSON;
using pdata::internal::testutil::Proto;

// ---------------------------------------------------------------- random trees

struct RandomOptions {
  // Each table begins with its zero entry (the convention that position 0 names nothing).
  bool zero_entries = true;
  // Resource and scope attributes with plain keys and values (else given as string references).
  bool plain_resource_attributes = true;
  // Attribute-table values may be string-table positions.
  bool strindex_values = true;
};

// Positions are drawn from table sizes, so the dictionary is filled to its final size before the
// tree, and inside it each table comes before the ones that refer to it. Ref serves single
// references, where 0 means none. Refs serves lists, where 0 is an ordinary position.
class RandomTree {
 public:
  // The generator is kept by reference and must outlive this object. Each draw advances the
  // caller's generator, so adding, removing or reordering a draw changes everything generated
  // after it for the same seed.
  RandomTree(std::mt19937_64& rng, RandomOptions opts) : rng_(rng), opts_(opts) {}

  // Expects an empty tree. Tables are appended to, never cleared, so on a filled dictionary the
  // zero entries would not land at position 0.
  void Fill(const Profiles& pd) {
    pi::ExportProfilesServiceRequest& r = *pd.orig();
    FillDictionary(r.Dictionary);
    int n_rp = Int(1, 2);
    for (int i = 0; i < n_rp; ++i) {
      // The raw pointer stays good while the list grows, because the list holds owners of
      // separately allocated records and growth moves only the owners.
      auto* rp = r.ResourceProfiles.emplace_back(pi::NewResourceProfiles()).get();
      if (Chance(2)) rp->SchemaUrl = Word();
      ResourceAttributes(rp->Resource.Attributes, r.Dictionary);
      rp->Resource.DroppedAttributesCount = static_cast<uint32_t>(Int(0, 2));
      int n_sp = Int(1, 2);
      for (int j = 0; j < n_sp; ++j) {
        auto* sp = rp->ScopeProfiles.emplace_back(pi::NewScopeProfiles()).get();
        sp->Scope.Name = Word();
        if (Chance(2)) sp->Scope.Version = "v" + std::to_string(Int(0, 9));
        ResourceAttributes(sp->Scope.Attributes, r.Dictionary);
        if (Chance(3)) sp->SchemaUrl = Word();
        // Zero is allowed, so a whole tree can come out without a profile or a sample. Resources
        // and scopes, in contrast, are there at least once, and tests may take At(0) of both.
        int n_p = Int(0, 3);
        for (int k = 0; k < n_p; ++k) FillProfile(*sp->Profiles.emplace_back(pi::NewProfile()), r.Dictionary);
      }
    }
  }

 private:
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int one_in) { return Int(1, one_in) == 1; }
  // Mixes the cases that matter for signed fields: zero, small negatives, all 64 random bits
  // (which can be negative or near the limits) and ordinary positive numbers.
  int64_t I64() {
    switch (Int(0, 3)) {
      case 0: return 0;
      case 1: return -Int(1, 1000);
      case 2: return static_cast<int64_t>(rng_());
      default: return Int(1, 100000);
    }
  }
  uint64_t U64() { return Chance(3) ? 0 : rng_(); }

  std::string Word() {
    // Besides plain names, the list holds quotes with a tab and a two-byte UTF-8 character, so
    // text forms must escape and encode properly. No word is empty, and the same word may be drawn
    // more than once, so the string table can hold duplicates.
    static const char* const kWords[] = {"cpu", "wall", "nanoseconds", "count", "main", "libc.so.6", "malloc",
                                         "host.name", "a", "main.go", "runtime.mallocgc", "\"quoted\"\ttab",
                                         "caf\xc3\xa9", "x", "service.name", "/usr/bin/app"};
    // Int includes both ends, hence the minus one: 16 words give positions 0 to 15.
    return kWords[Int(0, sizeof(kWords) / sizeof(kWords[0]) - 1)];
  }

  // A position in a table of n entries for a single reference: 0 (none) or a real one.
  int32_t Ref(size_t n) {
    // An empty table can only yield 0. For other sizes one draw in four is 0 as well, so absent
    // references are common.
    if (n == 0 || Chance(4)) return 0;
    // With zero entries, real positions start at 1: a table of 3 gives 1 or 2 here. A table
    // holding only its zero entry has nothing real to name, and the next test returns 0 before the
    // distribution would get a lower bound above its upper one.
    size_t lo = opts_.zero_entries ? 1 : 0;
    if (lo >= n) return 0;
    return static_cast<int32_t>(std::uniform_int_distribution<size_t>(lo, n - 1)(rng_));
  }
  // List elements are drawn from the whole table, position 0 included, and may repeat. The empty
  // table must return early, since n - 1 on an unsigned 0 would wrap to a huge upper bound.
  std::vector<int32_t> Refs(size_t n, int max_len) {
    std::vector<int32_t> out;
    if (n == 0) return out;
    int len = Int(0, max_len);
    for (int i = 0; i < len; ++i) out.push_back(static_cast<int32_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng_)));
    return out;
  }

  void Value(pi::AnyValue& v, const pi::ProfilesDictionary& d, int depth, bool allow_ref) {
    // Bounds the recursion: containers (6) and references (7) can be drawn at depth 0 and 1 only.
    // A list in a list is therefore possible, but the elements of the inner one, at depth 2, are
    // scalars or empty.
    int kind = Int(0, depth > 1 ? 5 : 7);
    // A reference that is not permitted turns into a plain string instead of being drawn again.
    // Elements of arrays and key-value lists pass allow_ref as false, so references occur only as
    // top-level values.
    if (kind == 7 && !(allow_ref && opts_.strindex_values && !d.StringTable.empty())) kind = 0;
    switch (kind) {
      case 0: v.Value.emplace<pi::AnyValue::kValueStringValue>(Word()); break;
      case 1: v.Value.emplace<pi::AnyValue::kValueIntValue>(I64()); break;
      // Dividing by 8 gives fractions that are exact in binary for the small numbers, such as -3 /
      // 8 = -0.375.
      case 2: v.Value.emplace<pi::AnyValue::kValueDoubleValue>(static_cast<double>(I64()) / 8.0); break;
      case 3: v.Value.emplace<pi::AnyValue::kValueBoolValue>(Chance(2)); break;
      case 4: v.Value.emplace<pi::AnyValue::kValueBytesValue>(Word()); break;
      case 5: break;  // empty
      case 6:
        if (Chance(2)) {
          auto* a = new pi::ArrayValue();
          for (int i = Int(0, 2); i > 0; --i) Value(a->Values.emplace_back(), d, depth + 1, false);
          v.Value.emplace<pi::AnyValue::kValueArrayValue>(a);
        } else {
          auto* l = new pi::KeyValueList();
          for (int i = Int(0, 2); i > 0; --i) {
            auto& kv = l->Values.emplace_back();
            // The counter as last character keeps the keys of one list distinct even when the same
            // word is drawn twice.
            kv.Key = Word() + std::to_string(i);
            Value(kv.Value, d, depth + 1, false);
          }
          v.Value.emplace<pi::AnyValue::kValueKvlistValue>(l);
        }
        break;
      default: v.Value.emplace<pi::AnyValue::kValueStringValueStrindex>(Ref(d.StringTable.size())); break;
    }
  }

  void ResourceAttributes(std::vector<pi::KeyValue>& kvs, pi::ProfilesDictionary& d) {
    for (int i = Int(0, 3); i > 0; --i) {
      auto& kv = kvs.emplace_back();
      if (opts_.plain_resource_attributes) {
        kv.Key = Word() + std::to_string(i);
        Value(kv.Value, d, 0, false);
      } else {
        // Key stays empty here, and that is how the Flattener recognises a key held as a position.
        // The position may be 0, which leaves the pair without a name.
        kv.KeyStrindex = Ref(d.StringTable.size());
        Value(kv.Value, d, 0, true);
      }
    }
  }

  void FillDictionary(pi::ProfilesDictionary& d) {
    // Without zero entries each table gets at least one real entry instead, so no table is left
    // empty under either setting.
    const bool z = opts_.zero_entries;
    auto& s = d.StringTable;
    if (z) s.emplace_back();
    for (int i = Int(1, 8); i > 0; --i) s.push_back(Word());
    if (z) d.MappingTable.emplace_back(pi::NewMapping());
    for (int i = Int(z ? 0 : 1, 3); i > 0; --i) {
      auto* m = d.MappingTable.emplace_back(pi::NewMapping()).get();
      m->MemoryStart = U64();
      m->MemoryLimit = U64();
      m->FileOffset = U64();
      m->FilenameStrindex = Ref(s.size());
    }
    if (z) d.AttributeTable.emplace_back(pi::NewKeyValueAndUnit());
    for (int i = Int(z ? 0 : 1, 5); i > 0; --i) {
      auto* a = d.AttributeTable.emplace_back(pi::NewKeyValueAndUnit()).get();
      a->KeyStrindex = Ref(s.size());
      a->UnitStrindex = Chance(3) ? Ref(s.size()) : 0;
      Value(a->Value, d, 0, true);
    }
    // Second pass over the mappings: their attribute lists can be drawn only now that the
    // attribute table has its final size. Starting at 1 when there is a zero entry keeps that
    // entry untouched.
    for (size_t i = z ? 1 : 0; i < d.MappingTable.size(); ++i) {
      d.MappingTable[i]->AttributeIndices = Refs(d.AttributeTable.size(), 2);
    }
    if (z) d.FunctionTable.emplace_back(pi::NewFunction());
    for (int i = Int(z ? 0 : 1, 5); i > 0; --i) {
      auto* f = d.FunctionTable.emplace_back(pi::NewFunction()).get();
      f->NameStrindex = Ref(s.size());
      f->SystemNameStrindex = Ref(s.size());
      f->FilenameStrindex = Ref(s.size());
      f->StartLine = I64();
    }
    if (z) d.LocationTable.emplace_back(pi::NewLocation());
    for (int i = Int(z ? 0 : 1, 6); i > 0; --i) {
      auto* l = d.LocationTable.emplace_back(pi::NewLocation()).get();
      // Mappings, functions and attributes must all be complete by this point, as a location draws
      // positions from the three tables.
      l->MappingIndex = Ref(d.MappingTable.size());
      l->Address = U64();
      for (int j = Int(0, 3); j > 0; --j) {
        auto* line = l->Lines.emplace_back(pi::NewLine()).get();
        line->FunctionIndex = Ref(d.FunctionTable.size());
        line->LineNumber = I64();
        line->Column = Chance(2) ? I64() : 0;
      }
      l->AttributeIndices = Refs(d.AttributeTable.size(), 2);
    }
    if (z) d.LinkTable.emplace_back(pi::NewLink());
    for (int i = Int(z ? 0 : 1, 3); i > 0; --i) {
      auto* l = d.LinkTable.emplace_back(pi::NewLink()).get();
      for (auto& b : l->TraceId.bytes) b = static_cast<uint8_t>(Int(0, 3));
      for (auto& b : l->SpanId.bytes) b = static_cast<uint8_t>(Int(0, 3));
    }
    if (z) d.StackTable.emplace_back(pi::NewStack());
    for (int i = Int(z ? 0 : 1, 5); i > 0; --i) {
      // A stack may be empty, may repeat a location and may contain position 0, since Refs treats
      // it as a real element.
      d.StackTable.emplace_back(pi::NewStack())->LocationIndices = Refs(d.LocationTable.size(), 4);
    }
  }

  // Reads only the sizes of the dictionary's tables and adds nothing to it, so all profiles of a
  // tree share the same entries.
  void FillProfile(pi::Profile& p, const pi::ProfilesDictionary& d) {
    const size_t ns = d.StringTable.size();
    p.SampleType.TypeStrindex = Ref(ns);
    p.SampleType.UnitStrindex = Ref(ns);
    p.PeriodType.TypeStrindex = Ref(ns);
    p.PeriodType.UnitStrindex = Ref(ns);
    p.TimeUnixNano = U64();
    p.DurationNano = U64();
    p.Period = I64();
    if (Chance(2)) {
      for (auto& b : p.ProfileId.bytes) b = static_cast<uint8_t>(rng_());
    }
    p.DroppedAttributesCount = static_cast<uint32_t>(Int(0, 3));
    if (Chance(3)) {
      p.OriginalPayloadFormat = "pprof";
      // The middle string puts a zero byte inside the payload, so code that treats the payload as
      // a C string would cut it short. Appending the literal "\0" would add nothing, as it reads
      // as an empty string.
      p.OriginalPayload = Word() + std::string(1, '\0') + Word();
    }
    p.AttributeIndices = Refs(d.AttributeTable.size(), 3);
    for (int i = Int(0, 4); i > 0; --i) {
      auto* s = p.Samples.emplace_back(pi::NewSample()).get();
      s->StackIndex = Ref(d.StackTable.size());
      s->AttributeIndices = Refs(d.AttributeTable.size(), 2);
      s->LinkIndex = Ref(d.LinkTable.size());
      // Values and timestamps get independent lengths, so a sample may have three values and no
      // timestamp, or the reverse.
      for (int j = Int(0, 3); j > 0; --j) s->Values.push_back(I64());
      for (int j = Int(0, 2); j > 0; --j) s->TimestampsUnixNano.push_back(U64());
    }
  }

  std::mt19937_64& rng_;
  RandomOptions opts_;
};

// The same seed and options give the same tree with a given standard library. The distributions'
// algorithms are left to the implementation, so expected contents should not be hard-coded from
// one platform.
inline Profiles RandomProfiles(uint64_t seed, RandomOptions opts = {}) {
  std::mt19937_64 rng(seed);
  Profiles pd = NewProfiles();
  RandomTree(rng, opts).Fill(pd);
  return pd;
}

// ---------------------------------------------------------------- flattening
//
// Every sample as one text that names what its positions resolve to, independent of where the
// entries sit in the dictionary. A single reference of 0 or less names nothing and reads like a zero
// entry; list elements are real positions. A position outside its table reads as "?".

class Flattener {
 public:
  // with_attributes: include the resource and scope attributes as they are held.
  explicit Flattener(const pi::ExportProfilesServiceRequest& r, bool with_attributes = true)
      : r_(r), d_(r.Dictionary), with_attributes_(with_attributes) {}

  // Builds the resource, scope and profile text once per level and puts it before each sample, in
  // tree order. Levels without samples leave no trace in the result. Times, durations, dropped
  // counts, payloads and the scope's schema URL are not part of the text, so trees differing only
  // there flatten alike.
  std::vector<std::string> Samples() const {
    std::vector<std::string> out;
    for (const auto& rp : r_.ResourceProfiles) {
      std::string res = "res{" + (with_attributes_ ? KeyValues(rp->Resource.Attributes) : "") + "}" + rp->SchemaUrl;
      for (const auto& sp : rp->ScopeProfiles) {
        std::string scope = "scope{" + sp->Scope.Name + "," + sp->Scope.Version + "," +
                            (with_attributes_ ? KeyValues(sp->Scope.Attributes) : "") + "}";
        for (const auto& p : sp->Profiles) {
          std::string prof = "prof{" + Str(p->SampleType.TypeStrindex) + "/" + Str(p->SampleType.UnitStrindex) + "," +
                             Str(p->PeriodType.TypeStrindex) + "/" + Str(p->PeriodType.UnitStrindex) + "," +
                             std::to_string(p->Period) + "," + p->ProfileId.Hex() + "," + Attrs(p->AttributeIndices) + "}";
          for (const auto& s : p->Samples) out.push_back(res + scope + prof + Sample(*s));
        }
      }
    }
    return out;
  }

 private:
  template <typename T>
  static bool In(int32_t i, const std::vector<T>& t) {
    return i >= 0 && static_cast<size_t>(i) < t.size();
  }

  // Zero or less is answered without looking at the table, so it works on an empty one and reads
  // the same as a position holding an empty string. The quotes keep a stored "?" apart from the
  // mark for a position out of range.
  std::string Str(int32_t i) const {
    if (i <= 0) return "''";
    return In(i, d_.StringTable) ? "'" + d_.StringTable[static_cast<size_t>(i)] + "'" : "?";
  }

  // The tags keep kinds apart: the integer 1 reads "i:1" and the string "s:1". A string held as a
  // position reads "r:" with its resolved text, so it does not match the same string held
  // directly.
  std::string Value(const pi::AnyValue& v) const {
    switch (v.Value.index()) {
      case pi::AnyValue::kValueStringValue: return "s:" + std::string(v.GetStringValue());
      case pi::AnyValue::kValueBoolValue: return v.GetBoolValue() ? "true" : "false";
      case pi::AnyValue::kValueIntValue: return "i:" + std::to_string(v.GetIntValue());
      // Six decimals are printed, enough for the eighths that RandomTree makes: -3 / 8 reads
      // "d:-0.375000".
      case pi::AnyValue::kValueDoubleValue: return "d:" + std::to_string(v.GetDoubleValue());
      case pi::AnyValue::kValueBytesValue: return "b:" + std::string(v.GetBytesValue());
      case pi::AnyValue::kValueStringValueStrindex: return "r:" + Str(v.GetStringValueStrindex());
      case pi::AnyValue::kValueArrayValue: {
        std::string o = "[";
        // A missing array pointer reads "[]", the same as an array without elements. The key-value
        // list below treats its pointer alike.
        if (const auto* a = v.GetArrayValue()) {
          for (const auto& e : a->Values) o += Value(e) + ",";
        }
        return o + "]";
      }
      case pi::AnyValue::kValueKvlistValue: {
        const auto* l = v.GetKvlistValue();
        return "{" + (l != nullptr ? KeyValues(l->Values) : std::string()) + "}";
      }
      default: return "-";
    }
  }

  std::string KeyValues(const std::vector<pi::KeyValue>& kvs) const {
    std::string o;
    // An empty Key means that the key is a position. With "cpu" at position 2, an empty Key and
    // KeyStrindex 2 read "@'cpu'=", while the plain key reads "cpu=".
    for (const auto& kv : kvs) o += (kv.Key.empty() ? "@" + Str(kv.KeyStrindex) : kv.Key) + "=" + Value(kv.Value) + ";";
    return o;
  }

  std::string Attrs(const std::vector<int32_t>& idx) const {
    std::string o = "[";
    // Order and repeats are kept, so two lists match only if they resolve to the same attributes
    // in the same sequence. Position 0 is looked up like the others.
    for (int32_t i : idx) {
      if (!In(i, d_.AttributeTable)) {
        o += "?,";
        continue;
      }
      const auto& a = *d_.AttributeTable[static_cast<size_t>(i)];
      o += Str(a.KeyStrindex) + "=" + Value(a.Value) + " " + Str(a.UnitStrindex) + ",";
    }
    return o + "]";
  }

  std::string Function(int32_t i) const {
    if (i > 0 && !In(i, d_.FunctionTable)) return "?";
    // A default record stands in for a reference of 0 or less, giving "'','','',0", exactly what a
    // zero entry would print. That makes dictionaries with and without the zero entry comparable.
    // The reference below may bind to this local because it is used only before the return.
    pi::Function zero;
    const pi::Function& f = i > 0 ? *d_.FunctionTable[static_cast<size_t>(i)] : zero;
    return Str(f.NameStrindex) + "," + Str(f.SystemNameStrindex) + "," + Str(f.FilenameStrindex) + "," +
           std::to_string(f.StartLine);
  }

  std::string Mapping(int32_t i) const {
    if (i > 0 && !In(i, d_.MappingTable)) return "?";
    pi::Mapping zero;
    const pi::Mapping& m = i > 0 ? *d_.MappingTable[static_cast<size_t>(i)] : zero;
    return std::to_string(m.MemoryStart) + "-" + std::to_string(m.MemoryLimit) + "@" + std::to_string(m.FileOffset) +
           " " + Str(m.FilenameStrindex) + Attrs(m.AttributeIndices);
  }

  std::string Location(int32_t i) const {
    // Unlike Function and Mapping, this takes list elements, so position 0 is a real location and
    // only a position outside the table reads "?".
    if (!In(i, d_.LocationTable)) return "?";
    const auto& l = *d_.LocationTable[static_cast<size_t>(i)];
    std::string o = "loc{" + Mapping(l.MappingIndex) + "," + std::to_string(l.Address) + ",";
    for (const auto& line : l.Lines) {
      o += "(" + Function(line->FunctionIndex) + ":" + std::to_string(line->LineNumber) + ":" +
           std::to_string(line->Column) + ")";
    }
    return o + Attrs(l.AttributeIndices) + "}";
  }

  // The bars keep neighbouring lists from running together. Values 7 and 8 with no timestamps and
  // no attributes start as "sample{7,8,||[]|", which differs from 7 as a value and 8 as a
  // timestamp.
  std::string Sample(const pi::Sample& s) const {
    std::string o = "sample{";
    for (int64_t v : s.Values) o += std::to_string(v) + ",";
    o += "|";
    for (uint64_t t : s.TimestampsUnixNano) o += std::to_string(t) + ",";
    o += "|" + Attrs(s.AttributeIndices) + "|";
    if (s.LinkIndex > 0) {
      if (!In(s.LinkIndex, d_.LinkTable)) {
        o += "?";
      } else {
        const auto& l = *d_.LinkTable[static_cast<size_t>(s.LinkIndex)];
        o += l.TraceId.Hex() + "/" + l.SpanId.Hex();
      }
    } else {
      // No link prints the ids of a default record, so it equals a reference to a link whose ids
      // are zero.
      o += pi::TraceID().Hex() + "/" + pi::SpanID().Hex();
    }
    o += "|";
    // Without a stack nothing is added, which is also what a stack with no locations gives.
    if (s.StackIndex > 0) {
      if (!In(s.StackIndex, d_.StackTable)) return o + "?}";
      for (int32_t li : d_.StackTable[static_cast<size_t>(s.StackIndex)]->LocationIndices) o += Location(li);
    }
    return o + "}";
  }

  // Both members refer into the caller's request, which must outlive the Flattener and stay
  // unchanged during the walk.
  const pi::ExportProfilesServiceRequest& r_;
  const pi::ProfilesDictionary& d_;
  bool with_attributes_;
};

// The returned strings own their text, so they remain valid after the tree changes or goes away.
// Passing false ignores resource and scope attributes, which helps when two trees hold the same
// keys in different forms.
inline std::vector<std::string> Flatten(const Profiles& pd, bool with_attributes = true) {
  return Flattener(*pd.orig(), with_attributes).Samples();
}

// Every position of the tree lies within its table (single references of 0 or less name nothing).
inline void ExpectIndicesInRange(const Profiles& pd) {
  const pi::ProfilesDictionary& d = pd.orig()->Dictionary;
  // EXPECT rather than ASSERT lets one run report every bad position, with the label naming the
  // field. For a table of 3, position 2 passes and 3 fails, while 0 passes even for an empty
  // table.
  auto single = [](int32_t v, size_t n, const char* what) {
    EXPECT_TRUE(v <= 0 || static_cast<size_t>(v) < n) << what << " " << v << " of " << n;
  };
  // Stricter than the single check: negatives fail, and so does 0 when the table is empty.
  auto list = [](const std::vector<int32_t>& l, size_t n, const char* what) {
    for (int32_t v : l) EXPECT_TRUE(v >= 0 && static_cast<size_t>(v) < n) << what << " " << v << " of " << n;
  };
  const size_t ns = d.StringTable.size(), na = d.AttributeTable.size();
  for (const auto& a : d.AttributeTable) {
    single(a->KeyStrindex, ns, "key");
    single(a->UnitStrindex, ns, "unit");
    // Called whatever kind the value holds, so the check relies on the getter giving a harmless
    // position for kinds that are not references.
    single(a->Value.GetStringValueStrindex(), ns, "value");
  }
  for (const auto& f : d.FunctionTable) {
    single(f->NameStrindex, ns, "name");
    single(f->SystemNameStrindex, ns, "system name");
    single(f->FilenameStrindex, ns, "filename");
  }
  for (const auto& m : d.MappingTable) {
    single(m->FilenameStrindex, ns, "mapping filename");
    list(m->AttributeIndices, na, "mapping attribute");
  }
  for (const auto& l : d.LocationTable) {
    single(l->MappingIndex, d.MappingTable.size(), "mapping");
    list(l->AttributeIndices, na, "location attribute");
    for (const auto& line : l->Lines) single(line->FunctionIndex, d.FunctionTable.size(), "function");
  }
  for (const auto& s : d.StackTable) list(s->LocationIndices, d.LocationTable.size(), "location");
  for (const auto& rp : pd.orig()->ResourceProfiles) {
    for (const auto& sp : rp->ScopeProfiles) {
      for (const auto& p : sp->Profiles) {
        list(p->AttributeIndices, na, "profile attribute");
        single(p->SampleType.TypeStrindex, ns, "type");
        single(p->SampleType.UnitStrindex, ns, "unit");
        single(p->PeriodType.TypeStrindex, ns, "type");
        single(p->PeriodType.UnitStrindex, ns, "unit");
        for (const auto& s : p->Samples) {
          list(s->AttributeIndices, na, "sample attribute");
          single(s->StackIndex, d.StackTable.size(), "stack");
          single(s->LinkIndex, d.LinkTable.size(), "link");
        }
      }
    }
  }
}

}  // namespace kes::pprofile::testing
