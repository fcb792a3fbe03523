#include "collection/pkg/sampling/tracestate.h"

#include <algorithm>
#include <cstring>

#include "collection/pkg/sampling/sampling_errors.h"

namespace kes::sampling {

namespace {

constexpr size_t kMaxW3CLength = 1024;
constexpr int kMaxW3CMembers = 32;
constexpr size_t kMaxKesLength = 256;
constexpr size_t kMaxKeyLength = 256;
constexpr size_t kMaxTenantLength = 241;
constexpr size_t kMaxSystemLength = 14;
constexpr size_t kMaxW3CValueLength = 256;

constexpr std::string_view kRValueKey = "rv";
constexpr std::string_view kTValueKey = "th";
constexpr std::string_view kKesMemberKey = "ot";

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return IsLower(c) || (c >= 'A' && c <= 'Z'); }
// Characters of a W3C key after its first one.
bool IsKeyChar(char c) { return IsLower(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/'; }

bool AllKeyChars(std::string_view s) { return std::all_of(s.begin(), s.end(), IsKeyChar); }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn with every piece of text between separators, empty pieces included; a separator at
// the very end starts no further piece. Stops early when fn returns false.
template <class Fn>
void ForEachPiece(std::string_view text, char sep, Fn fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find(sep, pos);
    if (!fn(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos))) return;
    if (end == std::string_view::npos) return;
    pos = end + 1;
  }
}

// The settings of one list scanner.
struct Scanner {
  int max_items;  // 0: no limit
  bool trim;
  char separator;
  char equality;
};
constexpr Scanner kW3CScanner{kMaxW3CMembers, true, ',', '='};
constexpr Scanner kKesScanner{0, false, ';', ':'};

// Calls fn(key, value) for every non-empty piece holding the equality character and joins the
// errors fn returns with "; ". Meeting the piece after the item limit ends the scan with
// ErrTracestateLimit alone.
template <class Fn>
Error ScanKeyValues(const Scanner& sc, std::string_view text, Fn fn) {
  std::vector<Error> errs;
  int count = 0;
  bool over_limit = false;
  ForEachPiece(text, sc.separator, [&](std::string_view piece) {
    ++count;
    if (sc.max_items != 0 && count > sc.max_items) {
      over_limit = true;
      return false;
    }
    if (sc.trim) piece = TrimBlanks(piece);
    if (piece.empty()) return true;
    const size_t eq = piece.find(sc.equality);
    if (eq == std::string_view::npos) return true;
    if (Error err = fn(piece.substr(0, eq), piece.substr(eq + 1))) errs.push_back(std::move(err));
    return true;
  });
  if (over_limit) return ErrTracestateLimit();
  return Join(errs, "; ");
}

bool IsValidKesValueChar(char c) { return IsLetter(c) || IsDigit(c) || c == '.' || c == '_' || c == '-'; }

// The `ot` grammar: non-empty, no trailing ";", each part "key:value" with a key of a lower-case
// letter then lower-case letters and digits, and a value (maybe empty) of IsValidKesValueChar.
bool IsValidKesTraceState(std::string_view s) {
  if (s.empty() || s.back() == ';') return false;
  bool ok = true;
  ForEachPiece(s, ';', [&](std::string_view part) {
    const size_t colon = part.find(':');
    if (colon == std::string_view::npos || colon == 0) return ok = false;
    const std::string_view key = part.substr(0, colon);
    const std::string_view value = part.substr(colon + 1);
    ok = IsLower(key[0]) &&
         std::all_of(key.begin() + 1, key.end(), [](char c) { return IsLower(c) || IsDigit(c); }) &&
         std::all_of(value.begin(), value.end(), IsValidKesValueChar);
    return ok;
  });
  return ok;
}

// A simple key starts with a lower-case letter; a tenant@system key has a tenant starting with a
// lower-case letter or digit and a system starting with a lower-case letter. Lengths are checked
// while scanning, not here.
bool IsValidW3CKey(std::string_view key) {
  if (key.empty()) return false;
  const size_t at = key.find('@');
  if (at == std::string_view::npos) return IsLower(key[0]) && AllKeyChars(key.substr(1));
  const std::string_view tenant = key.substr(0, at);
  const std::string_view system = key.substr(at + 1);
  if (tenant.empty() || system.empty()) return false;
  return (IsLower(tenant[0]) || IsDigit(tenant[0])) && IsLower(system[0]) && AllKeyChars(tenant.substr(1)) &&
         AllKeyChars(system.substr(1));
}

// 1 to 256 printable ASCII characters other than "," and "=", not ending in a space.
bool IsValidW3CValue(std::string_view value) {
  if (value.empty() || value.size() > kMaxW3CValueLength || value.back() == ' ') return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

bool IsValidW3CTraceState(std::string_view s) {
  bool ok = true;
  // Pieces are checked without a count limit; the scan counts them.
  ForEachPiece(s, ',', [&](std::string_view piece) {
    piece = TrimBlanks(piece);
    if (piece.empty()) return true;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) return ok = false;
    ok = IsValidW3CKey(piece.substr(0, eq)) && IsValidW3CValue(piece.substr(eq + 1));
    return ok;
  });
  return ok;
}

// Whether a member key is within its length limits.
bool KeyWithinLimits(std::string_view key) {
  if (key.size() > kMaxKeyLength) return false;
  const size_t at = key.find('@');
  if (at == std::string_view::npos) return true;
  return at <= kMaxTenantLength && key.size() - at - 1 <= kMaxSystemLength;
}

void AppendMember(std::string& out, bool& written, char sep, std::string_view key, char eq,
                  std::string_view value) {
  if (written) out += sep;
  out.append(key);
  out += eq;
  out.append(value);
  written = true;
}

}  // namespace

namespace internal {

void ShortText::Assign(std::string_view s) {
  size_ = static_cast<uint8_t>(std::min(s.size(), sizeof(data_)));
  std::memcpy(data_, s.data(), size_);
}

}  // namespace internal

Error KestrionTraceState::UpdateTValueWithSampling(Threshold threshold) {
  if (!tvalue_.Empty() && ThresholdGreater(threshold_, threshold)) return ErrCannotRaiseProbability();
  threshold_ = threshold;
  tvalue_.Assign(threshold.TValue());
  return Error();
}

double KestrionTraceState::AdjustedCount() const { return tvalue_.Empty() ? 0 : threshold_.AdjustedCount(); }

void KestrionTraceState::ClearTValue() {
  threshold_ = SampleAllThreshold;
  tvalue_.Clear();
}

void KestrionTraceState::SetRValue(Randomness randomness) {
  rnd_ = randomness;
  rvalue_.Assign(randomness.RValue());
}

void KestrionTraceState::ClearRValue() {
  rnd_ = Randomness();
  rvalue_.Clear();
}

void KestrionTraceState::Serialize(std::string& out) const {
  bool written = false;
  if (!rvalue_.Empty()) AppendMember(out, written, ';', kRValueKey, ':', rvalue_.View());
  if (!tvalue_.Empty()) AppendMember(out, written, ';', kTValueKey, ':', tvalue_.View());
  for (const KV& kv : kvs_) AppendMember(out, written, ';', kv.Key, ':', kv.Value);
}

void W3CTraceState::Serialize(std::string& out) const {
  bool written = false;
  if (ot_.HasAnyValue()) {
    out.append(kKesMemberKey);
    out += '=';
    ot_.Serialize(out);
    written = true;
  }
  for (const KV& kv : kvs_) AppendMember(out, written, ',', kv.Key, '=', kv.Value);
}

Parsed<KestrionTraceState> NewKestrionTraceState(std::string_view text) {
  Parsed<KestrionTraceState> p;
  if (text.size() > kMaxKesLength) {
    p.error = ErrTracestateLimit();
    return p;
  }
  if (!IsValidKesTraceState(text)) {
    p.error = ErrTracestateSyntax();
    return p;
  }
  KestrionTraceState& s = p.state;
  p.error = ScanKeyValues(kKesScanner, text, [&s](std::string_view key, std::string_view value) -> Error {
    if (key == kRValueKey) {
      auto r = RValueToRandomness(value);
      if (!r.ok()) {
        s.ClearRValue();
        return r.error();
      }
      s.rnd_ = *r;
      s.rvalue_.Assign(value);
    } else if (key == kTValueKey) {
      auto t = TValueToThreshold(value);
      if (!t.ok()) {
        s.ClearTValue();
        return t.error();
      }
      s.threshold_ = *t;
      s.tvalue_.Assign(value);
    } else {
      s.kvs_.push_back(KV{key, value});
    }
    return Error();
  });
  return p;
}

Parsed<W3CTraceState> NewW3CTraceState(std::string_view text) {
  Parsed<W3CTraceState> p;
  if (text.empty()) return p;
  if (text.size() > kMaxW3CLength) {
    p.error = ErrTracestateLimit();
    return p;
  }
  if (!IsValidW3CTraceState(text)) {
    p.error = ErrTracestateSyntax();
    return p;
  }
  W3CTraceState& s = p.state;
  p.error = ScanKeyValues(kW3CScanner, text, [&s](std::string_view key, std::string_view value) -> Error {
    if (!KeyWithinLimits(key)) return ErrTracestateLimit();
    if (key == kKesMemberKey) {
      auto ot = NewKestrionTraceState(value);
      s.ot_ = std::move(ot.state);
      return ot.error;
    }
    s.kvs_.push_back(KV{key, value});
    return Error();
  });
  return p;
}

}  // namespace kes::sampling
