/*
 * Keeps a configuration as a tree of nested maps and reads, merges and deletes its values by "::"
 * paths. Input keys that contain the delimiter are split into levels on the way in, and lookups
 * then walk the tree one segment at a time. Merging overwrites lists unless a feature gate is on,
 * in which case some service lists are combined first. A separate nil flag tells an absent
 * configuration from an empty one, and it decides whether the export gives null or a map.
 */
#include "core/confmap/conf.h"

#include <algorithm>

#include "core/base/fatal.h"
#include "core/featuregate/registry.h"

namespace kes::confmap {

const featuregate::Gate& EnableMergeAppendOption() {
  // Registered once, on the first call; later calls return the same gate.
  static featuregate::Gate* gate = featuregate::GlobalRegistry().MustRegister(
      "confmap.enableMergeAppendOption", featuregate::Stage::kAlpha,
      featuregate::WithRegisterDescription(
          "Combines lists when resolving configs from different sources. This feature gate will not be stabilized "
          "'as is'; the current behavior will remain the default."),
      featuregate::WithRegisterReferenceURL("https://kescol.invalid/issues/merge-append-option"),
      featuregate::WithRegisterFromVersion("v0.120.0"));
  return *gate;
}

// The result holds views into path, so the caller must keep that text alive. There is always at
// least one segment: "a::b" gives "a" and "b", and an empty path gives one empty segment.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = path.find(kKeyDelimiter, start);
    if (pos == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, pos - start));
    start = pos + kKeyDelimiter.size();
  }
}

namespace {

// The ordinary merge: maps on both sides merge key by key; in every other case src wins.
void MergeInto(Map& dst, Map src) {
  // Merging {a: {y: 2}} into {a: {x: 1}} keeps both keys, while {a: 3} replaces the whole map. An
  // empty incoming map leaves an existing map as it is.
  for (auto& [k, v] : src) {
    auto it = dst.find(k);
    if (it != dst.end() && it->second.IsMap() && v.IsMap()) {
      MergeInto(it->second.AsMap(), std::move(v.AsMap()));
    } else if (it != dst.end()) {
      it->second = std::move(v);
    } else {
      dst.emplace(k, std::move(v));
    }
  }
}

// A map with every key that holds "::" split into nested levels (all levels when deep is set).
Map SplitKeys(const Map& in, bool deep, bool sanitize) {
  Map out;
  for (const auto& [k, v] : in) {
    Value val;
    if (deep && v.IsMap() && !v.AsMap().empty()) {
      val = SplitKeys(v.AsMap(), true, sanitize);
    } else {
      val = sanitize ? Sanitize(v) : v;
    }
    if (k.find(kKeyDelimiter) == std::string::npos) {
      // Plain keys are merged too, so that "a" and "a::b" in one input can end up in the same map.
      Map one;
      one.emplace(k, std::move(val));
      MergeInto(out, std::move(one));
      continue;
    }
    auto segs = SplitPath(k);
    // Wraps the value from the innermost segment outwards: for "a::b::c" it builds {c: v}, then
    // {b: {c: v}}, and the first segment is added after the loop.
    for (size_t i = segs.size(); i-- > 1;) {
      Map m;
      m.emplace(std::string(segs[i]), std::move(val));
      val = std::move(m);
    }
    Map one;
    one.emplace(std::string(segs[0]), std::move(val));
    MergeInto(out, std::move(one));
  }
  return out;
}

const Value* Find(const Map& root, std::string_view path) {
  const Map* cur = &root;
  auto segs = SplitPath(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    auto it = cur->find(segs[i]);
    if (it == cur->end()) return nullptr;
    // A stored null is still found, so only a null pointer means that the path is missing.
    if (i + 1 == segs.size()) return &it->second;
    if (!it->second.IsMap()) return nullptr;
    cur = &it->second.AsMap();
  }
  return nullptr;
}

void CollectLeaves(const Map& m, std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [k, v] : m) {
    size_t len = prefix.size();
    if (!prefix.empty()) prefix += kKeyDelimiter;
    prefix += k;
    if (v.IsMap() && !v.AsMap().empty()) {
      CollectLeaves(v.AsMap(), prefix, out);
    } else {
      // An empty map counts as a leaf, so its key is listed too.
      out.push_back(prefix);
    }
    prefix.resize(len);
  }
}

bool MatchesAppendPattern(std::string_view path) {
  if (path == "service::extensions") return true;
  constexpr std::string_view kPrefix = "service::";
  if (!path.starts_with(kPrefix)) return false;
  for (std::string_view suffix : {std::string_view("::receivers"), std::string_view("::exporters")}) {
    // The length check stops prefix and suffix from sharing one delimiter: "service::receivers"
    // has 18 characters, fewer than 9 + 11 = 20, and does not match.
    if (path.size() >= kPrefix.size() + suffix.size() && path.ends_with(suffix)) return true;
  }
  return false;
}

// Replaces every eligible incoming list by the existing list followed by the new elements.
void CombineLists(Map& incoming, const Map& existing_root, std::string& prefix) {
  for (auto& [k, v] : incoming) {
    size_t len = prefix.size();
    if (!prefix.empty()) prefix += kKeyDelimiter;
    prefix += k;
    if (v.IsMap() && !v.AsMap().empty()) {
      CombineLists(v.AsMap(), existing_root, prefix);
    } else if (v.IsList() && MatchesAppendPattern(prefix)) {
      const Value* old = Find(existing_root, prefix);
      if (old != nullptr && old->IsList()) {
        // Existing [a, b] and incoming [b, c] give [a, b, c]; repeats within the incoming list are
        // dropped as well.
        List combined = old->AsList();
        for (auto& e : v.AsList()) {
          if (std::find(combined.begin(), combined.end(), e) == combined.end()) combined.push_back(std::move(e));
        }
        v = std::move(combined);
      }
    }
    prefix.resize(len);
  }
}

}  // namespace

Conf Conf::NewFromStringMap(const Value& map) {
  if (map.IsNull()) return Nil();
  if (!map.IsMap()) Fatal("confmap: NewFromStringMap of a value that is not a map");
  return NewFromStringMap(map.AsMap());
}

Conf Conf::NewFromStringMap(Map map) {
  Conf c;
  c.root_ = SplitKeys(map, false, false);
  return c;
}

Conf Conf::Nil() {
  Conf c;
  c.is_nil_ = true;
  return c;
}

Value Conf::Get(std::string_view path) const {
  if (path.empty()) return Sanitize(Value(root_));
  const Value* v = Find(root_, path);
  return v ? Sanitize(*v) : Value();
}

Value Conf::UnsanitizedGet(std::string_view path) const {
  if (path.empty()) return Value(root_);
  const Value* v = Find(root_, path);
  return v ? *v : Value();
}

bool Conf::IsSet(std::string_view path) const {
  if (path.empty()) return false;
  return Find(root_, path) != nullptr;
}

Result<Conf> Conf::Sub(std::string_view path) const {
  const Value* found = path.empty() ? nullptr : Find(root_, path);
  Value v = path.empty() ? Value(root_) : (found ? *found : Value());
  if (v.IsNull()) return Nil();
  if (v.IsMap()) return NewFromStringMap(std::move(v.AsMap()));
  if (v.IsExpanded()) {
    const Value& inner = v.AsExpanded().value;
    if (inner.IsMap()) return NewFromStringMap(inner.AsMap());
    if (inner.IsNull()) return Nil();
    v = inner;
  }
  return Errorf("unexpected sub-config value kind for key:{} value:{} kind:{}", path, FormatValue(v), KindName(v));
}

Error Conf::Merge(const Conf& other) {
  if (EnableMergeAppendOption().IsEnabled()) {
    Value incoming_v = other.ToStringMap();
    Map incoming = incoming_v.IsMap() ? std::move(incoming_v.AsMap()) : Map();
    std::string prefix;
    // Must run before MergeInto, which replaces the old lists that this step reads.
    CombineLists(incoming, root_, prefix);
    MergeInto(root_, std::move(incoming));
  } else {
    MergeInto(root_, other.root_);
  }
  is_nil_ = is_nil_ && other.is_nil_;
  return Error();
}

bool Conf::Delete(std::string_view path) {
  bool was_set = IsSet(path);
  if (path.empty()) {
    root_.clear();
    return was_set;
  }
  if (!was_set) return false;
  auto segs = SplitPath(path);
  // IsSet has shown that the path exists, so each find here succeeds and each step before the last
  // is a map.
  std::vector<Map*> chain{&root_};
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    chain.push_back(&chain.back()->find(segs[i])->second.AsMap());
  }
  chain.back()->erase(chain.back()->find(segs.back()));
  // Removes parents left empty, from the deepest up to the first that still has keys. Deleting
  // "a::b::c" from {a: {b: {c: 1}}, d: 2} leaves {d: 2}.
  for (size_t i = chain.size() - 1; i > 0 && chain[i]->empty(); --i) {
    chain[i - 1]->erase(chain[i - 1]->find(segs[i - 1]));
  }
  return true;
}

std::vector<std::string> Conf::AllKeys() const {
  std::vector<std::string> out;
  std::string prefix;
  CollectLeaves(root_, prefix, out);
  std::sort(out.begin(), out.end());
  return out;
}

Value Conf::ToStringMap() const {
  if (is_nil_) return Value();
  return SplitKeys(root_, true, true);
}

Value Conf::ToStringMapWithExpand() const {
  if (is_nil_) return Value();
  // Splits keys at all levels like ToStringMap, but copies the values without sanitizing them.
  return SplitKeys(root_, true, false);
}

}  // namespace kes::confmap
