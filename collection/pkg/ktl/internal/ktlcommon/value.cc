/*
 * Builds, copies and prints the dynamic values that getters and functions exchange. Factories
 * store a raw payload pointer in p0_, a view's state in p1_ and, for owned payloads, a shared
 * owner in own_; accessors cast the pointers back, so kind_ must match what was stored. Own()
 * replaces borrowed parts with copies, and FormatValue walks nested values into one string. Time
 * zones are shared process-wide through a table guarded by a mutex.
 */
#include "collection/pkg/ktl/internal/ktlcommon/value.h"

#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "core/base/text.h"

namespace kes::ktlcommon {

// The element kind picks the one vector that counts; entries put in either of the others are
// ignored. Booleans and integers of each width fall to the default.
size_t TypedList::size() const {
  switch (elem) {
    case ElemKind::kString:
    case ElemKind::kBytes:
      return strs.size();
    case ElemKind::kFloat64:
    case ElemKind::kFloat32:
      return floats.size();
    default:
      return ints.size();
  }
}

const cctz::time_zone* InternZone(const cctz::time_zone& zone) {
  static std::mutex mu;
  // The table is allocated once and not freed, so handles stay usable even during static
  // destruction. Zones sit behind unique_ptr because the vector moves its elements when it grows,
  // which would otherwise leave earlier handles dangling.
  static std::vector<std::unique_ptr<cctz::time_zone>>* zones = new std::vector<std::unique_ptr<cctz::time_zone>>();
  std::lock_guard<std::mutex> l(mu);
  for (const auto& z : *zones) {
    if (*z == zone) return z.get();
  }
  zones->push_back(std::make_unique<cctz::time_zone>(zone));
  return zones->back().get();
}

const cctz::time_zone& ZoneOf(const Time& t) {
  // UTC is interned too, so a null zone resolves to the same object as an explicit UTC handle.
  static const cctz::time_zone* utc = InternZone(cctz::utc_time_zone());
  return t.zone != nullptr ? *t.zone : *utc;
}

// The nanoseconds go where Int keeps them and the zone handle goes into p0_. No owner is needed,
// since interned zones stay for the life of the process.
Value Value::TimeOf(Time t) {
  Value v = Int(t.unix_nanos);
  v.kind_ = Kind::kTime;
  v.p0_ = t.zone;
  return v;
}
Value Value::Str(std::string s) {
  // An empty text needs no storage: p0_ stays null, which Owned() counts as independent.
  if (s.empty()) return StrView(std::string_view());
  // The string is moved to its final place before the view is taken. A short string keeps its
  // bytes inside the object, so a view of the argument would dangle.
  auto own = std::make_shared<const std::string>(std::move(s));
  Value v = StrView(*own);
  v.own_ = std::move(own);
  return v;
}
// null_ stays false, so an empty byte string made here remains distinct from NullBytes().
Value Value::Bytes(std::string b) {
  Value v = Str(std::move(b));
  v.kind_ = Kind::kBytes;
  return v;
}
// Without an owner, the telemetry behind orig and state must outlive the value. OwnedPMap starts
// from this view and then adds the owner.
Value Value::PMap(pcommon::Map m) {
  Value v;
  v.kind_ = Kind::kPMap;
  v.p0_ = m.orig();
  v.p1_ = m.state();
  return v;
}
Value Value::PSlice(pcommon::Slice s) {
  Value v;
  v.kind_ = Kind::kPSlice;
  v.p0_ = s.orig();
  v.p1_ = s.state();
  return v;
}
Value Value::PValue(pcommon::Value pv) {
  Value v;
  v.kind_ = Kind::kPValue;
  v.p0_ = pv.orig();
  v.p1_ = pv.state();
  return v;
}
Value Value::OwnedPMap(pcommon::OwnedMap m) {
  // The container moves to the heap first, so the view refers to the object that own_ will keep
  // alive and not to the argument.
  auto own = std::make_shared<pcommon::OwnedMap>(std::move(m));
  Value v = PMap(own->view());
  v.own_ = std::move(own);
  return v;
}
Value Value::OwnedPSlice(pcommon::OwnedSlice s) {
  auto own = std::make_shared<pcommon::OwnedSlice>(std::move(s));
  Value v = PSlice(own->view());
  v.own_ = std::move(own);
  return v;
}
Value Value::Map(std::shared_ptr<const PlainMap> m) {
  Value v;
  v.kind_ = Kind::kMap;
  // The raw pointer is read before m is moved from. A null m leaves p0_ null, which AsMap()
  // reports as a null map.
  v.p0_ = m.get();
  v.own_ = std::move(m);
  return v;
}
Value Value::List(std::shared_ptr<const PlainList> l) {
  Value v;
  v.kind_ = Kind::kList;
  v.p0_ = l.get();
  v.own_ = std::move(l);
  return v;
}
Value Value::Typed(std::shared_ptr<const TypedList> l) {
  Value v;
  v.kind_ = Kind::kTypedList;
  v.p0_ = l.get();
  v.own_ = std::move(l);
  return v;
}
// Without keep, own_ stays empty and the lambda has to be kept alive by its holder.
Value Value::Lambda(const void* lambda, std::shared_ptr<const void> keep) {
  Value v;
  v.kind_ = Kind::kLambda;
  v.p0_ = lambda;
  v.own_ = std::move(keep);
  return v;
}
Value Value::Obj(std::shared_ptr<const Object> o) {
  Value v;
  v.kind_ = Kind::kObject;
  v.p0_ = o.get();
  v.own_ = std::move(o);
  return v;
}

// The pointers are stored as const void, so the casts restore the writable types a view needs. The
// kind is not checked; calling this on another kind would reinterpret an unrelated pointer.
pcommon::Map Value::AsPMap() const {
  return pcommon::Map(static_cast<pcommon::Map::Vec*>(const_cast<void*>(p0_)),
                      static_cast<pdata::internal::State*>(const_cast<void*>(p1_)));
}
pcommon::Slice Value::AsPSlice() const {
  return pcommon::Slice(static_cast<pcommon::Slice::Vec*>(const_cast<void*>(p0_)),
                        static_cast<pdata::internal::State*>(const_cast<void*>(p1_)));
}
pcommon::Value Value::AsPValue() const {
  return pcommon::Value(static_cast<pdata::internal::AnyValue*>(const_cast<void*>(p0_)),
                        static_cast<pdata::internal::State*>(const_cast<void*>(p1_)));
}

Value Value::Own() const {
  switch (kind_) {
    case Kind::kString:
      // The test looks at own_, not at literal_, so a non-empty text made by Borrow() is copied
      // here.
      return own_ || n_ == 0 ? *this : Str(std::string(AsString()));
    case Kind::kBytes:
      // Null bytes are returned as they are, because Bytes() would turn them into an empty,
      // non-null string.
      return own_ || null_ || n_ == 0 ? *this : Bytes(std::string(AsBytes()));
    case Kind::kPMap: {
      // An owned container is shared and not copied again, so the result refers to the same data
      // as the original.
      if (own_) return *this;
      auto m = pcommon::NewMap();
      AsPMap().CopyTo(m.view());
      return OwnedPMap(std::move(m));
    }
    case Kind::kPSlice: {
      if (own_) return *this;
      auto s = pcommon::NewSlice();
      AsPSlice().CopyTo(s.view());
      return OwnedPSlice(std::move(s));
    }
    case Kind::kPValue: {
      if (own_) return *this;
      auto own = std::make_shared<pcommon::OwnedValue>(pcommon::NewValueEmpty());
      AsPValue().CopyTo(own->view());
      Value v = PValue(own->view());
      v.own_ = std::move(own);
      return v;
    }
    case Kind::kMap: {
      // A null map stays null. Otherwise the map is rebuilt even if it has an owner, because own_
      // keeps the container alive but says nothing of its elements: an owned map may hold a
      // StrView into telemetry.
      if (AsMap() == nullptr) return *this;
      auto m = std::make_shared<PlainMap>();
      for (const auto& [k, e] : *AsMap()) m->emplace(k, e.Own());
      return Map(std::move(m));
    }
    case Kind::kList: {
      if (AsList() == nullptr) return *this;
      auto l = std::make_shared<PlainList>();
      l->reserve(AsList()->size());
      for (const auto& e : *AsList()) l->push_back(e.Own());
      return List(std::move(l));
    }
    default:
      return *this;
  }
}

// The mark is set on the state the view points to, so it reaches other values sharing that state.
// On a borrowed view that is the telemetry's own state, so take care to call this on owned values.
// Plain containers carry no mark; the call passes through to their elements.
void Value::MarkReadOnly() const {
  if ((kind_ == Kind::kPMap || kind_ == Kind::kPSlice || kind_ == Kind::kPValue) && p1_ != nullptr) {
    static_cast<pdata::internal::State*>(const_cast<void*>(p1_))->MarkReadOnly();
  }
  if (kind_ == Kind::kMap && AsMap() != nullptr) {
    for (const auto& [k, e] : *AsMap()) e.MarkReadOnly();
  }
  if (kind_ == Kind::kList && AsList() != nullptr) {
    for (const auto& e : *AsList()) e.MarkReadOnly();
  }
}

std::string_view ElemTypeName(ElemKind k) {
  switch (k) {
    case ElemKind::kString: return "string";
    case ElemKind::kBool: return "bool";
    case ElemKind::kInt64: return "int64";
    case ElemKind::kFloat64: return "float64";
    case ElemKind::kFloat32: return "float32";
    case ElemKind::kInt8: return "int8";
    case ElemKind::kInt16: return "int16";
    case ElemKind::kInt32: return "int32";
    case ElemKind::kInt: return "int";
    case ElemKind::kUint8: return "uint8";
    case ElemKind::kUint16: return "uint16";
    case ElemKind::kUint32: return "uint32";
    case ElemKind::kUint64: return "uint64";
    case ElemKind::kUint: return "uint";
    case ElemKind::kBytes: return "[]uint8";
  }
  return "";
}

std::string TypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNil: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int64";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kBytes: return "[]uint8";
    case Kind::kPMap: return "pcommon.Map";
    case Kind::kPSlice: return "pcommon.Slice";
    case Kind::kPValue: return "pcommon.Value";
    case Kind::kMap: return "map[string]any";
    case Kind::kList: return "[]any";
    case Kind::kTime: return "time.Time";
    case Kind::kDuration: return "time.Duration";
    case Kind::kPlatformInt: return "int";
    case Kind::kUint8: return "uint8";
    // The name does not identify the kind: a typed list of kUint8 gives "[]uint8", the same as a
    // byte string.
    case Kind::kTypedList: return "[]" + std::string(ElemTypeName(v.AsTyped()->elem));
    case Kind::kLambda: return "*ktl.LambdaExpression";
    case Kind::kObject: return std::string(v.AsObject()->TypeName());
  }
  return "";
}

namespace {

std::string FormatTime(const Time& t) {
  const auto tp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>(
      std::chrono::nanoseconds(t.unix_nanos));
  // The seconds carry as many fractional digits as needed, followed by offset and abbreviation:
  // 1500000000 nanoseconds in UTC gives "1970-01-01 00:00:01.5 +0000 UTC".
  return cctz::format("%Y-%m-%d %H:%M:%E*S %z %Z", tp, ZoneOf(t));
}

void AppendBytesList(std::string& out, std::string_view b) {
  out.push_back('[');
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // Where char is signed, a direct cast would turn byte 0xff into a huge number; going through
    // unsigned char prints 255.
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(static_cast<unsigned char>(b[i])));
  }
  out.push_back(']');
}

void AppendRaw(std::string& out, const pcommon::RawValue& r);

void AppendRawMap(std::string& out, const pcommon::RawMap& m) {
  out += "map[";
  bool first = true;
  for (const auto& [k, e] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    AppendRaw(out, e);
  }
  out.push_back(']');
}

void AppendRaw(std::string& out, const pcommon::RawValue& r) {
  // The case numbers must follow the order of the alternatives in RawValue. If they drift apart,
  // std::get throws, because it asks for a type the variant does not hold.
  switch (r.index()) {
    case 0: out += "<nil>"; break;
    case 1: out += std::get<std::string>(r); break;
    case 2: fmt::format_to(std::back_inserter(out), "{}", std::get<int64_t>(r)); break;
    case 3: out += text::FormatFloatG(std::get<double>(r)); break;
    case 4: out += std::get<bool>(r) ? "true" : "false"; break;
    case 5: {
      const auto& b = std::get<pcommon::RawBytes>(r);
      AppendBytesList(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
    case 6: AppendRawMap(out, std::get<pcommon::RawMap>(r)); break;
    case 7: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : std::get<pcommon::RawSlice>(r)) {
        if (!first) out.push_back(' ');
        first = false;
        AppendRaw(out, e);
      }
      out.push_back(']');
      break;
    }
    default: out += "<unknown>"; break;
  }
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNil: out += "<nil>"; return;
    case Kind::kBool: out += v.AsBool() ? "true" : "false"; return;
    case Kind::kInt:
    case Kind::kPlatformInt:
    case Kind::kUint8: fmt::format_to(std::back_inserter(out), "{}", v.AsInt()); return;
    case Kind::kFloat: out += text::FormatFloatG(v.AsFloat()); return;
    case Kind::kString: out += v.AsString(); return;
    case Kind::kBytes: AppendBytesList(out, v.AsBytes()); return;
    case Kind::kPMap: AppendRawMap(out, v.AsPMap().AsRaw()); return;
    // The raw slice is wrapped as a RawValue so that the list branch of AppendRaw prints it.
    case Kind::kPSlice: AppendRaw(out, pcommon::RawValue(v.AsPSlice().AsRaw())); return;
    case Kind::kPValue: AppendRaw(out, v.AsPValue().AsRaw()); return;
    case Kind::kMap: {
      out += "map[";
      // A null map prints "map[]", just like an empty one. Keys come out sorted, since PlainMap is
      // an ordered map.
      if (v.AsMap() != nullptr) {
        bool first = true;
        for (const auto& [k, e] : *v.AsMap()) {
          if (!first) out.push_back(' ');
          first = false;
          out += k;
          out.push_back(':');
          AppendValue(out, e);
        }
      }
      out.push_back(']');
      return;
    }
    case Kind::kList: {
      out.push_back('[');
      if (v.AsList() != nullptr) {
        bool first = true;
        for (const auto& e : *v.AsList()) {
          if (!first) out.push_back(' ');
          first = false;
          AppendValue(out, e);
        }
      }
      out.push_back(']');
      return;
    }
    case Kind::kTime: out += FormatTime(v.AsTime()); return;
    case Kind::kDuration: out += text::FormatDuration(std::chrono::nanoseconds(v.AsInt())); return;
    case Kind::kTypedList: {
      const TypedList& l = *v.AsTyped();
      out.push_back('[');
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out.push_back(' ');
        switch (l.elem) {
          case ElemKind::kString: out += l.strs[i]; break;
          case ElemKind::kBytes: AppendBytesList(out, l.strs[i]); break;
          case ElemKind::kFloat64:
          case ElemKind::kFloat32: out += text::FormatFloatG(l.floats[i]); break;
          case ElemKind::kBool: out += l.ints[i] != 0 ? "true" : "false"; break;
          case ElemKind::kUint64:
          case ElemKind::kUint:
            // Unsigned 64-bit values are stored as their bit pattern, so a stored -1 has to print
            // as 18446744073709551615.
            fmt::format_to(std::back_inserter(out), "{}", static_cast<uint64_t>(l.ints[i]));
            break;
          default: fmt::format_to(std::back_inserter(out), "{}", l.ints[i]); break;
        }
      }
      out.push_back(']');
      return;
    }
    // This prints the address of the lambda, so the text can differ from one run to the next.
    case Kind::kLambda: fmt::format_to(std::back_inserter(out), "{}", v.AsLambda()); return;
    case Kind::kObject: out += v.AsObject()->Format(); return;
  }
}

}  // namespace

std::string FormatValue(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

}  // namespace kes::ktlcommon
