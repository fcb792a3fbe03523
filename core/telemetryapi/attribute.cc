/*
 * Implements attribute values, their text form and the sets that hold them. NewSet establishes
 * what the other set operations rely on: valid pairs, sorted by key, one per key. Lookup uses that
 * order for a binary search, and encoding and comparison walk it, so sets built from the same
 * pairs in a different order come out equal, provided no key repeats.
 */
#include "core/telemetryapi/attribute.h"

#include <algorithm>

#include "core/base/text.h"

namespace kes::telemetry::attribute {

namespace {

// Picks the format at compile time from T. The last branch returns v itself, so it fits strings
// alone and other types must be converted before the call.
template <class T>
std::string EmitOne(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return text::FormatFloatG(v);
  } else {
    return v;
  }
}

}  // namespace

std::string Value::Emit() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "unknown";
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, double> ||
                             std::is_same_v<T, std::string>) {
          return EmitOne(x);
        } else {
          std::string out = "[";
          // A flag is needed because out already holds "[" and so cannot be tested for emptiness.
          bool first = true;
          for (const auto& e : x) {
            if (!first) out.push_back(',');
            first = false;
            // Strings are quoted inside a list but not on their own: a and b give ["a","b"], while
            // 1 and 2 give [1,2]. An empty list gives [].
            if constexpr (std::is_same_v<T, std::vector<std::string>>) {
              out += text::Quote(e);
            } else {
              // Iterating a vector<bool> can yield a proxy object instead of a bool; the cast
              // makes EmitOne deduce the real element type.
              out += EmitOne(static_cast<typename T::value_type>(e));
            }
          }
          out.push_back(']');
          return out;
        }
      },
      v_);
}

KeyValue Bool(std::string key, bool v) { return {std::move(key), Value(Value::Storage(v))}; }
// Widened to 64 bits, so the stored type is kInt64.
KeyValue Int(std::string key, int v) { return Int64(std::move(key), v); }
KeyValue Int64(std::string key, int64_t v) { return {std::move(key), Value(Value::Storage(v))}; }
KeyValue Float64(std::string key, double v) { return {std::move(key), Value(Value::Storage(v))}; }
KeyValue String(std::string key, std::string v) { return {std::move(key), Value(Value::Storage(std::move(v)))}; }
KeyValue BoolSlice(std::string key, std::vector<bool> v) { return {std::move(key), Value(Value::Storage(std::move(v)))}; }
KeyValue Int64Slice(std::string key, std::vector<int64_t> v) {
  return {std::move(key), Value(Value::Storage(std::move(v)))};
}
KeyValue Float64Slice(std::string key, std::vector<double> v) {
  return {std::move(key), Value(Value::Storage(std::move(v)))};
}
KeyValue StringSlice(std::string key, std::vector<std::string> v) {
  return {std::move(key), Value(Value::Storage(std::move(v)))};
}

std::optional<Value> Set::Value(std::string_view key) const {
  // Requires kvs_ to be sorted by key. The search stops at the first key not less than the wanted
  // one: with keys a and c, looking up b lands on c, and the check below turns that into nullopt.
  auto it = std::lower_bound(kvs_.begin(), kvs_.end(), key, [](const KeyValue& kv, std::string_view k) { return kv.Key < k; });
  if (it == kvs_.end() || it->Key != key) return std::nullopt;
  return it->Value;
}

std::string Set::Encoded() const {
  std::string out;
  for (const auto& kv : kvs_) {
    // Testing out for emptiness works as a separator check because NewSet keeps no empty keys.
    if (!out.empty()) out.push_back(',');
    out += kv.Key;
    out.push_back('=');
    out += kv.Value.Emit();
  }
  return out;
}

// Compares pair by pair, key first and then value, and a set that is a prefix of another sorts
// before it: {a=1} < {a=1,b=2} < {a=2}.
bool operator<(const Set& a, const Set& b) {
  return std::lexicographical_compare(a.kvs_.begin(), a.kvs_.end(), b.kvs_.begin(), b.kvs_.end(),
                                      [](const KeyValue& x, const KeyValue& y) {
                                        if (x.Key != y.Key) return x.Key < y.Key;
                                        return x.Value < y.Value;
                                      });
}

Set NewSet(std::vector<KeyValue> kvs) {
  // Dropped before duplicates are resolved, so an invalid pair cannot displace an earlier valid
  // one with the same key.
  std::erase_if(kvs, [](const KeyValue& kv) { return !kv.Valid(); });
  // Stability keeps equal keys in the order given, which the loop below needs to let the last one
  // win: b=1, a=2, b=3 sorts to a=2, b=1, b=3 and ends as a=2, b=3.
  std::stable_sort(kvs.begin(), kvs.end(), [](const KeyValue& a, const KeyValue& b) { return a.Key < b.Key; });
  Set s;
  s.kvs_.reserve(kvs.size());
  for (auto& kv : kvs) {
    if (!s.kvs_.empty() && s.kvs_.back().Key == kv.Key) {
      s.kvs_.back() = std::move(kv);
    } else {
      s.kvs_.push_back(std::move(kv));
    }
  }
  return s;
}

const Set& EmptySet() {
  // Created on the first call and shared afterwards, so the returned reference stays valid between
  // calls.
  static const Set s;
  return s;
}

}  // namespace kes::telemetry::attribute
