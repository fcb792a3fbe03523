/*
 * Turns one field of an entry into a severity number and text by looking up a string key. Build
 * does the costly part once: it starts from a preset table and flattens the user's mapping, ranges
 * included, into single keys on top of it. Parse then makes the field's value into a key of the
 * same form through Find, so both sides must agree on lower case and plain decimal numbers. A
 * value without a key is not an error; it gives severity 0 and keeps its text.
 */
#include "collection/pkg/tramlet/operator/helper/severity.h"

#include <cctype>
#include <cmath>

#include "collection/pkg/tramlet/operator/config.h"
#include "collection/pkg/tramlet/tramleterrors/agent_error.h"

namespace kes::tramlet::helper {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 127 are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Each severity from 1 to 24 gets two keys, its lower-case name and its number, so 13 is found
// under "warn" and "13". The table is built on first use and shared, so callers that add keys must
// work on a copy.
const SeverityMap& AliasTable() {
  static const SeverityMap table = [] {
    SeverityMap m;
    for (entry::Severity s = 1; s <= 24; ++s) {
      m[Lower(entry::SeverityString(s))] = s;
      m[std::to_string(s)] = s;
    }
    return m;
  }();
  return table;
}

// Preset names are compared exactly. "none" gives an empty table in which even "13" is unknown,
// "kes" and "aliases" give the bare alias table, and any other text, such as "None" or an empty
// preset, also gets the "warning" and "err" spellings.
SeverityMap BuiltinMapping(const std::string& preset) {
  if (preset == "none") return {};
  SeverityMap m = AliasTable();
  if (preset == "kes" || preset == "aliases") return m;
  m["warning"] = 13;
  m["warning2"] = 14;
  m["warning3"] = 15;
  m["warning4"] = 16;
  m["err"] = 17;
  m["err2"] = 18;
  m["err3"] = 19;
  m["err4"] = 20;
  return m;
}

Error ParseableValues(const confmap::Value& in, std::vector<std::string>* out) {
  const confmap::Value& v = in.IsExpanded() ? in.AsExpanded().value : in;
  if (v.IsInt()) {
    out->push_back(std::to_string(v.AsInt()));
    return Error();
  }
  if (v.IsString()) {
    const std::string& s = v.AsString();
    // Checked before lower-casing, so "5xx" expands to the hundred keys "500" to "599", while
    // "5XX" becomes the single key "5xx".
    if (s == "2xx" || s == "3xx" || s == "4xx" || s == "5xx") {
      const int base = (s[0] - '0') * 100;
      for (int i = base; i < base + 100; ++i) out->push_back(std::to_string(i));
      return Error();
    }
    out->push_back(Lower(s));
    return Error();
  }
  if (v.IsMap()) {
    auto mn = v.AsMap().find("min");
    auto mx = v.AsMap().find("max");
    if (mn != v.AsMap().end() && mx != v.AsMap().end() && mn->second.IsInt() && mx->second.IsInt()) {
      int64_t lo = mn->second.AsInt(), hi = mx->second.AsInt();
      // The bounds may come in either order and both ends are included: min 399 with max 300 gives
      // the keys "300" to "399".
      if (lo > hi) std::swap(lo, hi);
      // Ranges are expanded key by key; a bound on the work keeps a typo from exhausting memory.
      if (hi - lo > 1'000'000) return Errorf("severity range {}-{} is too large", lo, hi);
      for (int64_t i = lo; i <= hi; ++i) out->push_back(std::to_string(i));
      return Error();
    }
  }
  return Errorf("type {} cannot be parsed as a severity", operators::ConfTypeName(v));
}

struct Found {
  entry::Severity severity = 0;
  std::string text;
};

Result<Found> Find(const SeverityMap& m, const entry::Value& v) {
  auto lookup = [&](std::string_view key, std::string text) {
    Found f;
    auto it = m.find(key);
    if (it != m.end()) f.severity = it->second;
    f.text = std::move(text);
    return f;
  };
  switch (v.kind()) {
    case entry::Kind::kString:
      return lookup(Lower(v.AsString()), v.AsString());
    case entry::Kind::kBytes:
      return lookup(Lower(v.AsBytes()), v.AsBytes());
    case entry::Kind::kInt64: {
      std::string s = std::to_string(v.AsInt64());
      return lookup(s, s);
    }
    case entry::Kind::kFloat64: {
      const double d = v.FloatValue();
      // NaN fails the first test because it is unequal to itself. Infinity equals its own
      // truncation, so it needs the second. 503.0 passes and is looked up as "503".
      if (d != std::trunc(d) || !std::isfinite(d)) {
        return Errorf("type {} cannot be a severity unless it is a whole number", entry::TypeName(v));
      }
      std::string s = std::to_string(static_cast<int64_t>(d));
      return lookup(s, s);
    }
    default:
      return Errorf("type {} cannot be a severity", entry::TypeName(v));
  }
}

}  // namespace

Result<SeverityParser> SeverityConfig::Build() const {
  SeverityParser p;
  p.Mapping = BuiltinMapping(Preset);
  for (const auto& [name, value] : Mapping) {
    entry::Severity sev = 0;
    auto it = AliasTable().find(Lower(name));
    // A name outside the alias table keeps severity 0, and its keys are still added, so they can
    // override a preset key with 0.
    if (it != AliasTable().end()) sev = it->second;
    std::vector<const confmap::Value*> elems;
    const confmap::Value& raw = value.IsExpanded() ? value.AsExpanded().value : value;
    if (raw.IsList()) {
      for (const auto& e : raw.AsList()) elems.push_back(&e);
    } else if (!raw.IsNull()) {
      // A null value adds no keys. A single value is handled like a list of one, and a list inside
      // a list is rejected by ParseableValues.
      elems.push_back(&raw);
    }
    for (const confmap::Value* e : elems) {
      std::vector<std::string> keys;
      if (Error err = ParseableValues(*e, &keys)) return err;
      // User keys replace preset keys. Names are visited in sorted order, so if "error" and "info"
      // both list "x", "info" wins.
      for (auto& k : keys) p.Mapping.insert_or_assign(std::move(k), sev);
    }
  }
  // Checked after the mapping, so a bad mapping is reported first when both are wrong.
  if (!ParseFrom) return NewError("missing required field 'parse_from'");
  p.ParseFrom = *ParseFrom;
  p.overwriteText = OverwriteText;
  return p;
}

Error SeverityParser::Parse(entry::Entry* e) const {
  entry::Value v;
  if (!ParseFrom.Get(*e, &v)) {
    return tramleterrors::NewError("log entry does not have the expected parse_from field",
                                   "ensure that all entries forwarded to this parser contain the parse_from field",
                                   {"parse_from", ParseFrom.String()});
  }
  auto found = Find(Mapping, v);
  if (!found.ok()) return Wrap(found.error(), "parse");
  Found f = std::move(found).value();
  // Severity 0 keeps the original text, since an unmatched value has no standard name to replace
  // it.
  if (overwriteText && f.severity != 0) f.text = entry::SeverityString(f.severity);
  e->Severity = f.severity;
  e->SeverityText = std::move(f.text);
  return Error();
}

}  // namespace kes::tramlet::helper
