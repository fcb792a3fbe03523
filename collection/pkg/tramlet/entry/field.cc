/*
 * Turns selector text into a list of keys and uses those keys to read, write or remove values in
 * an entry's body, attributes or resource. Text goes through SplitFieldText; the first name then
 * picks the root and the rest become Keys, either in ResolveField for a root known only from the
 * text or in TypedField for a fixed one. The JSON and YAML forms unwrap a string first. Access
 * walks nested maps: reads use WalkConst, deletes check with it before WalkMut, and writes use
 * NestedMap, which builds what is missing.
 */
#include "collection/pkg/tramlet/entry/field.h"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace kes::tramlet::entry {

// A character-by-character state machine: a name is stored at its dot, opening bracket or closing
// quote, and a trailing plain name after the loop. For body.a['b.c'].d the result is body, a, b.c,
// d, since a dot inside quotes is ordinary text. On success the list holds at least one name,
// which callers rely on when they take front().
Result<std::vector<std::string>> SplitFieldText(std::string_view text) {
  enum class State { kBegin, kPlain, kInBracket, kQuoted, kAfterQuote, kAfterBracket };
  std::vector<std::string> names;
  State state = State::kBegin;
  std::string cur;
  char quote = 0;
  for (char c : text) {
    switch (state) {
      case State::kBegin:
        if (c == '[') {
          state = State::kInBracket;
        } else {
          cur.assign(1, c);
          state = State::kPlain;
        }
        break;
      case State::kPlain:
        if (c == '.') {
          // A moved-from string has an unspecified value, so it is cleared before the next name is
          // collected.
          names.push_back(std::move(cur));
          cur.clear();
        } else if (c == '[') {
          names.push_back(std::move(cur));
          cur.clear();
          state = State::kInBracket;
        } else {
          cur += c;
        }
        break;
      case State::kInBracket:
        if (c != '\'' && c != '"') return NewError("strings in brackets must be surrounded by quotes");
        // Remembered so that only the same character closes the name: ["it's"] yields it's.
        quote = c;
        cur.clear();
        state = State::kQuoted;
        break;
      case State::kQuoted:
        if (c == quote) {
          names.push_back(std::move(cur));
          cur.clear();
          state = State::kAfterQuote;
        } else {
          cur += c;
        }
        break;
      case State::kAfterQuote:
        if (c != ']') return NewError("found characters between closed quote and closing bracket");
        state = State::kAfterBracket;
        break;
      case State::kAfterBracket:
        // Nothing is stored here, because the bracketed name was already pushed at its closing
        // quote.
        if (c == '.') {
          cur.clear();
          state = State::kPlain;
        } else if (c == '[') {
          state = State::kInBracket;
        } else {
          return NewError("bracketed access must be followed by a dot or another bracketed access");
        }
        break;
    }
  }
  // Ending inside a bracket or quote is an error. Ending just after a closing bracket needs no
  // push, and empty text is still in kBegin and falls through to the size check.
  switch (state) {
    case State::kInBracket:
    case State::kAfterQuote:
      return NewError("found unclosed left bracket");
    case State::kQuoted:
      return NewError(quote == '"' ? "found unclosed double quote" : "found unclosed single quote");
    case State::kPlain:
      names.push_back(std::move(cur));
      break;
    default:
      break;
  }
  if (names.empty()) return NewError("fields size is 0");
  return names;
}

namespace {

std::string_view RootWord(Root r) {
  switch (r) {
    case Root::kBody:
      return "body";
    case Root::kAttributes:
      return "attributes";
    case Root::kResource:
      return "resource";
  }
  return "";
}

// Anything other than kAttributes yields the resource, so callers must deal with kBody before
// coming here.
std::optional<Map>& RootMap(Entry& e, Root r) { return r == Root::kAttributes ? e.Attributes : e.Resource; }
const std::optional<Map>& RootMap(const Entry& e, Root r) {
  return r == Root::kAttributes ? e.Attributes : e.Resource;
}

// Walks keys [from, to) from m: each must hold a nested map. Null when the walk fails.
const Map* WalkConst(const Map* m, const std::vector<std::string>& keys, size_t from, size_t to) {
  // An empty range returns m itself, which is how a path of one key reaches the map that holds it.
  for (size_t i = from; i < to && m != nullptr; ++i) {
    auto it = m->find(keys[i]);
    if (it == m->end() || !it->second.IsMap()) return nullptr;
    m = &it->second.AsMap();
  }
  return m;
}

// The nested map of the path, made (replacing whatever was there) where missing; shared nodes on
// the way are detached.
Map* NestedMap(Map* m, const std::vector<std::string>& keys, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // operator[] inserts a slot for a missing key, and the next check turns any non-map value into
    // an empty map. With body.a equal to 5, building the path a, b drops the 5.
    Value& slot = (*m)[keys[i]];
    if (!slot.IsMap()) slot = Value::OfMap({});
    m = &slot.MutMap();
  }
  return m;
}

// The changeable map at the path or null when the path does not lead through nested maps.
Map* WalkMut(Map* m, const std::vector<std::string>& keys, size_t count) {
  for (size_t i = 0; i < count && m != nullptr; ++i) {
    auto it = m->find(keys[i]);
    if (it == m->end() || !it->second.IsMap()) return nullptr;
    // MutMap may detach a shared node even though nothing is created here, so Delete calls this
    // only after WalkConst has accepted the same keys.
    m = &it->second.MutMap();
  }
  return m;
}

void MergeInto(Map& dst, const Map& src) {
  // Keys present in both maps take the value from src; keys found only in dst stay.
  for (const auto& [k, v] : src) dst.insert_or_assign(k, v);
}

// The body as a changeable map, replacing a body that is not one.
Map& BodyMap(Entry& e) {
  if (!e.Body.IsMap()) e.Body = Value::OfMap({});
  return e.Body.MutMap();
}

}  // namespace

// Writes to out only when it returns true. An absent attributes or resource map gives false even
// for the bare root, while the bare body gives true whatever it holds.
bool PathField::Get(const Entry& e, Value* out) const {
  if (root_ == Root::kBody) {
    if (Keys.empty()) {
      *out = e.Body;
      return true;
    }
    if (!e.Body.IsMap()) return false;
    // Keys is not empty here, so size() - 1 cannot wrap. The walk stops one key short because the
    // last value may be of any kind: for Keys a, b it resolves a, and b is then looked up in that
    // map.
    const Map* m = WalkConst(&e.Body.AsMap(), Keys, 0, Keys.size() - 1);
    if (m == nullptr) return false;
    auto it = m->find(Keys.back());
    if (it == m->end()) return false;
    *out = it->second;
    return true;
  }
  const std::optional<Map>& rm = RootMap(e, root_);
  if (!rm) return false;
  if (Keys.empty()) {
    *out = Value::OfMap(*rm);
    return true;
  }
  const Map* m = WalkConst(&*rm, Keys, 0, Keys.size() - 1);
  if (m == nullptr) return false;
  auto it = m->find(Keys.back());
  if (it == m->end()) return false;
  *out = it->second;
  return true;
}

// A map value is merged into the target instead of replacing it: if body.a holds y=2, setting it
// to a map with x=1 leaves both pairs. Any other value replaces what the last key held.
Error PathField::Set(Entry& e, Value v) const {
  if (root_ == Root::kBody) {
    if (v.IsMap()) {
      Merge(e, v.AsMap());
      return Error();
    }
    if (Keys.empty()) {
      e.Body = std::move(v);
      return Error();
    }
    Map* m = NestedMap(&BodyMap(e), Keys, Keys.size() - 1);
    (*m)[Keys.back()] = std::move(v);
    return Error();
  }
  std::optional<Map>& rm = RootMap(e, root_);
  if (!rm) rm.emplace();
  if (v.IsMap()) {
    Merge(e, v.AsMap());
    return Error();
  }
  // These roots are stored as maps, so a value that is not a map has no place there, whereas the
  // body can hold any Value.
  if (Keys.empty()) {
    return NewError(root_ == Root::kAttributes ? "cannot set attributes root" : "cannot set resource root");
  }
  Map* m = NestedMap(&*rm, Keys, Keys.size() - 1);
  (*m)[Keys.back()] = std::move(v);
  return Error();
}

void PathField::Merge(Entry& e, const Map& src) const {
  Map* base;
  if (root_ == Root::kBody) {
    base = &BodyMap(e);
  } else {
    std::optional<Map>& rm = RootMap(e, root_);
    if (!rm) return;  // merging needs the map to exist; Set creates it first
    base = &*rm;
  }
  // The full path is passed, not all but its last key, because the last key must itself name the
  // map that receives the pairs.
  MergeInto(*NestedMap(base, Keys, Keys.size()), src);
}

// The removed value is moved to the caller, or into a local that is dropped when removed is null.
// A false result leaves both the entry and *removed as they were.
bool PathField::Delete(Entry& e, Value* removed) const {
  Value dummy;
  Value* out = removed != nullptr ? removed : &dummy;
  if (root_ == Root::kBody) {
    if (Keys.empty()) {
      *out = std::move(e.Body);
      // Assigned explicitly, since moving from the body does not by itself promise an empty one.
      e.Body = Value();
      return true;
    }
    if (!e.Body.IsMap()) return false;
    // Check the path read-only first, so a failed delete detaches no shared node.
    const Map* cm = WalkConst(&e.Body.AsMap(), Keys, 0, Keys.size() - 1);
    if (cm == nullptr || cm->find(Keys.back()) == cm->end()) return false;
    Map* m = WalkMut(&e.Body.MutMap(), Keys, Keys.size() - 1);
    // Looked up again because cm may point into a node that MutMap has just detached from, and
    // erase needs an iterator of the changed map. m needs no null check, as the same keys passed
    // WalkConst.
    auto it = m->find(Keys.back());
    *out = std::move(it->second);
    m->erase(it);
    return true;
  }
  std::optional<Map>& rm = RootMap(e, root_);
  if (!rm) return false;
  if (Keys.empty()) {
    *out = Value::OfMap(std::move(*rm));
    // The member becomes absent, not empty, so a later Get of this root returns false.
    rm.reset();
    return true;
  }
  const Map* cm = WalkConst(&*rm, Keys, 0, Keys.size() - 1);
  if (cm == nullptr || cm->find(Keys.back()) == cm->end()) return false;
  Map* m = WalkMut(&*rm, Keys, Keys.size() - 1);
  auto it = m->find(Keys.back());
  *out = std::move(it->second);
  m->erase(it);
  return true;
}

std::string PathField::String() const {
  std::string out(RootWord(root_));
  bool dotted = false;
  // A single key with a dot switches every key to brackets: a.b and c are written ['a.b']['c'],
  // while a and c are written .a.c.
  for (const auto& k : Keys) dotted = dotted || k.find('.') != std::string::npos;
  for (const auto& k : Keys) {
    if (dotted) {
      out += "['";
      out += k;
      out += "']";
    } else {
      out += '.';
      out += k;
    }
  }
  return out;
}

Error Field::Set(Entry& e, Value v) const {
  // Only Set reports a missing selector as an error; Get and Delete on an empty Field return
  // false.
  if (f_ == nullptr) return NewError("field is not set");
  return f_->Set(e, std::move(v));
}

Field NewBodyField(std::vector<std::string> keys) { return Field(std::make_shared<BodyField>(std::move(keys))); }
Field NewAttributeField(std::vector<std::string> keys) {
  return Field(std::make_shared<AttributeField>(std::move(keys)));
}
Field NewResourceField(std::vector<std::string> keys) {
  return Field(std::make_shared<ResourceField>(std::move(keys)));
}

namespace {

// The rootable flag matters only for attributes and resource; a bare body is accepted either way.
Result<Field> ResolveField(std::string_view text, bool rootable) {
  auto split = SplitFieldText(text);
  if (!split.ok()) return Wrap(split.error(), "splitting field");
  std::vector<std::string> names = std::move(split).value();
  // A copy, because the erase below shifts the elements and a reference to the front would then
  // name a different string.
  const std::string first = names.front();
  names.erase(names.begin());
  if (first == "body") return NewBodyField(std::move(names));
  if (first == "attributes") {
    if (names.empty() && !rootable) return NewError("attributes cannot be referenced without subfield");
    return NewAttributeField(std::move(names));
  }
  if (first == "resource") {
    if (names.empty() && !rootable) return NewError("resource cannot be referenced without subfield");
    return NewResourceField(std::move(names));
  }
  return NewError("unrecognized prefix");
}

// The text of a JSON string document.
Result<std::string> JSONString(std::string_view json) {
  // parse throws on malformed input, and the catch turns that into an Error. Valid JSON of another
  // type gets its own message, so 12 is reported as a number.
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_string()) return NewError("json: cannot unmarshal " + std::string(j.type_name()) + " into string");
    return j.get<std::string>();
  } catch (const std::exception& ex) {
    return NewError(ex.what());
  }
}

Result<std::string> YAMLString(std::string_view yaml) {
  try {
    YAML::Node n = YAML::Load(std::string(yaml));
    // Lists, maps and an empty document are refused. An unquoted 12 is a scalar and gives the text
    // 12, whereas JSONString refuses the number 12.
    if (!n.IsScalar()) return NewError("yaml: cannot unmarshal a non-scalar into string");
    return n.as<std::string>();
  } catch (const std::exception& ex) {
    return NewError(ex.what());
  }
}

}  // namespace

Result<Field> NewField(std::string_view text) { return ResolveField(text, false); }
Result<Field> NewRootableField(std::string_view text) { return ResolveField(text, true); }

// The object is assigned only after parsing succeeds, so a failed call keeps the previous
// selector.
Error Field::UnmarshalText(std::string_view text) {
  auto f = NewField(text);
  if (!f.ok()) return f.error();
  *this = std::move(f).value();
  return Error();
}

Error Field::UnmarshalJSON(std::string_view json) {
  auto s = JSONString(json);
  if (!s.ok()) return s.error();
  return UnmarshalText(s.value());
}

Error Field::UnmarshalYAML(std::string_view yaml) {
  auto s = YAMLString(yaml);
  if (!s.ok()) return s.error();
  return UnmarshalText(s.value());
}

Error RootableField::UnmarshalText(std::string_view text) {
  auto f = NewRootableField(text);
  if (!f.ok()) return f.error();
  field = std::move(f).value();
  return Error();
}

Error RootableField::UnmarshalJSON(std::string_view json) {
  auto s = JSONString(json);
  if (!s.ok()) return s.error();
  return UnmarshalText(s.value());
}

Error RootableField::UnmarshalYAML(std::string_view yaml) {
  auto s = YAMLString(yaml);
  if (!s.ok()) return s.error();
  return UnmarshalText(s.value());
}

// The root is fixed by R, so the text must name that root. A bare root word is accepted and leaves
// Keys empty, unlike in NewField, and Keys changes only on success.
template <Root R>
Error TypedField<R>::UnmarshalText(std::string_view text) {
  auto split = SplitFieldText(text);
  if (!split.ok()) return split.error();
  std::vector<std::string> names = std::move(split).value();
  if (names.front() != RootWord(R)) return Errorf("must start with '{}': {}", RootWord(R), text);
  names.erase(names.begin());
  Keys = std::move(names);
  return Error();
}

template <Root R>
Error TypedField<R>::UnmarshalJSON(std::string_view json) {
  auto s = JSONString(json);
  if (!s.ok()) return Wrap(s.error(), "the field is not a string");
  return UnmarshalText(s.value());
}

template <Root R>
Error TypedField<R>::UnmarshalYAML(std::string_view yaml) {
  auto s = YAMLString(yaml);
  if (!s.ok()) return Wrap(s.error(), "the field is not a string");
  return UnmarshalText(s.value());
}

// The member templates are defined in this source, so other sources can link to them only through
// these instantiations; a new Root value needs its own line.
template class TypedField<Root::kBody>;
template class TypedField<Root::kAttributes>;
template class TypedField<Root::kResource>;

}  // namespace kes::tramlet::entry
