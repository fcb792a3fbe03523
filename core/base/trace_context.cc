/*
 * Parses, edits and prints the ordered member list of a W3C tracestate, and stores a span context
 * in a Context. Parse and Insert run keys and values through the same ValidKey and ValidValue
 * checks before storing them, which lets String join the members without escaping. The two context
 * functions at the end meet through one shared key: what one stores, the other copies out.
 */
#include "core/base/trace_context.h"

#include <algorithm>

namespace kes::trace {
namespace {

const ContextKey<SpanContext> kSpanContextKey;

// Parse refuses a longer list, while Insert makes room by dropping the last member.
constexpr size_t kMaxMembers = 32;

bool IsLcAlphaDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// key = simple-key / multi-tenant-key (W3C trace context level 1).
bool ValidKey(std::string_view k) {
  if (k.empty() || k.size() > 256) return false;
  auto valid_char = [](char c) { return IsLcAlphaDigit(c) || c == '_' || c == '-' || c == '*' || c == '/'; };
  size_t at = k.find('@');
  // Without '@' the key is a simple one and may start with a letter or a digit.
  if (at == std::string_view::npos) {
    if (!(k[0] >= 'a' && k[0] <= 'z') && !(k[0] >= '0' && k[0] <= '9')) return false;
    for (char c : k) {
      if (!valid_char(c)) return false;
    }
    return true;
  }
  std::string_view tenant = k.substr(0, at), system = k.substr(at + 1);
  // The limits of 241 and 14 plus the '@' add up to the overall 256. A second '@' lands in the
  // system part and fails its character check.
  if (tenant.empty() || tenant.size() > 241 || system.empty() || system.size() > 14) return false;
  if (!IsLcAlphaDigit(tenant[0]) || !(system[0] >= 'a' && system[0] <= 'z')) return false;
  for (char c : tenant) {
    if (!valid_char(c)) return false;
  }
  for (char c : system) {
    if (!valid_char(c)) return false;
  }
  return true;
}

// value = 0*255(chr) nblk-chr; chr = %x20 / nblk-chr; nblk-chr = %x21-2B / %x2D-3C / %x3E-7E
bool ValidValue(std::string_view v) {
  if (v.empty() || v.size() > 256) return false;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == ',' || c == '=') return false;
  }
  // Spaces may lead or stand inside a value, but the last character must not be one.
  return v.back() != ' ';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<TraceState> TraceState::Parse(std::string_view text) {
  TraceState ts;
  if (Trim(text).empty()) return ts;
  while (true) {
    size_t comma = text.find(',');
    std::string_view member = Trim(text.substr(0, comma));
    // Empty members are skipped, so "a=1,,b=2" yields two members.
    if (!member.empty()) {
      // Splits at the first '='. A further one ends up in the value, where ValidValue refuses it.
      size_t eq = member.find('=');
      if (eq == std::string_view::npos) return NewError("trace state: invalid list-member: " + std::string(member));
      std::string_view k = member.substr(0, eq), v = member.substr(eq + 1);
      if (!ValidKey(k)) return NewError("trace state: invalid key: " + std::string(k));
      if (!ValidValue(v)) return NewError("trace state: invalid value: " + std::string(v));
      for (const auto& m : ts.members_) {
        if (m.first == k) return NewError("trace state: duplicate key: " + std::string(k));
      }
      ts.members_.emplace_back(std::string(k), std::string(v));
      if (ts.members_.size() > kMaxMembers) return NewError("trace state: too many list-members");
    }
    // Must come before the prefix is removed: with no comma left, comma + 1 wraps to 0, nothing
    // would be removed and the loop would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ts;
}

Error TraceState::Insert(std::string_view key, std::string_view value) {
  if (!ValidKey(key)) return NewError("trace state: invalid key: " + std::string(key));
  if (!ValidValue(value)) return NewError("trace state: invalid value: " + std::string(value));
  // Copied before the list changes: key and value may view this list's own members.
  std::pair<std::string, std::string> member(key, value);
  auto same = std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.first == member.first; });
  if (same != members_.end()) {
    // Moves the old member to the front and shifts those before it back by one, so [a, b, c] with
    // key c becomes [c, a, b]; the front is then overwritten.
    std::rotate(members_.begin(), same, same + 1);
    members_.front() = std::move(member);
    return {};
  }
  // Reached just for a new key, since replacing a member does not lengthen the list.
  if (members_.size() >= kMaxMembers) members_.pop_back();
  members_.insert(members_.begin(), std::move(member));
  return {};
}

std::string TraceState::String() const {
  std::string out;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i) out.push_back(',');
    out += members_[i].first;
    out.push_back('=');
    out += members_[i].second;
  }
  return out;
}

// The returned view points into the stored member, so it must not be used after the list changes
// or is destroyed.
std::optional<std::string_view> TraceState::Get(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.first == key) return std::string_view(m.second);
  }
  return std::nullopt;
}

// One non-zero byte in each identifier is enough, but both identifiers need one.
bool SpanContext::IsValid() const {
  bool t = false, s = false;
  for (uint8_t b : trace_id) t |= b != 0;
  for (uint8_t b : span_id) s |= b != 0;
  return t && s;
}

Context ContextWithSpanContext(const Context& parent, SpanContext sc) {
  return parent.WithValue(kSpanContextKey, std::move(sc));
}

SpanContext SpanContextFromContext(const Context& ctx) {
  const SpanContext* sc = ctx.Value(kSpanContextKey);
  // Without a stored value the default has zero identifiers, so IsValid is false for it.
  return sc ? *sc : SpanContext();
}

}  // namespace kes::trace
