/*
 * Converts a Status to and from protobuf bytes, and writes it as JSON or as text. Encoding appends
 * tags, varints and length-prefixed bodies to a string; a nested message is built in a buffer of
 * its own first, because its length precedes it. Decoding walks a buffer with a Reader, one per
 * nesting level, as each nested body comes out as a view into its parent. A detail's value stays
 * opaque bytes until RetryDelay or MarshalJSON decodes it, so a broken RetryInfo does not make
 * UnmarshalProto fail.
 */
#include "core/pdata/rpcstatus/rpcstatus.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/base/text.h"

namespace kes::pdata::rpcstatus {
namespace {

// --- protobuf wire format -------------------------------------------------------------------

constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireBytes = 2;
constexpr int kWireFixed32 = 5;

// Base-128, low seven bits first; the high bit of a byte says that another follows. 300 gives 0xac
// 0x02: 300 & 0x7f is 0x2c, plus 0x80, then 300 >> 7 is 2. Zero still takes one byte.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutTag(std::string& out, int field, int wire) { PutVarint(out, (static_cast<uint64_t>(field) << 3) | wire); }

void PutBytes(std::string& out, int field, std::string_view b) {
  PutTag(out, field, kWireBytes);
  PutVarint(out, b.size());
  out.append(b);
}

// Reads one message's fields in order; every method reports false on malformed input.
class Reader {
 public:
  // The buffer is not copied: it must outlive the Reader and the views that Bytes hands out.
  explicit Reader(std::string_view buf) : buf_(buf) {}
  bool Done() const { return pos_ >= buf_.size(); }

  bool Tag(int* field, int* wire) {
    uint64_t t = 0;
    if (!Varint(&t)) return false;
    *field = static_cast<int>(t >> 3);
    *wire = static_cast<int>(t & 7);
    // The upper limit is the largest field number protobuf allows, 2^29 - 1. It is tested on the
    // 64-bit value because the cast to int could turn an oversized number into a small valid one.
    return *field > 0 && (t >> 3) <= 0x1fffffff;
  }
  bool Varint(uint64_t* v) {
    uint64_t r = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= buf_.size()) return false;
      auto b = static_cast<uint8_t>(buf_[pos_++]);
      // The tenth byte has room for bit 63 alone, so a value above 1 there, which includes a set
      // continuation bit, is an overflow. This also ends each read after at most ten bytes.
      if (shift == 63 && b > 1) return false;
      r |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        *v = r;
        return true;
      }
    }
    return false;
  }
  bool Bytes(std::string_view* out) {
    uint64_t n = 0;
    // pos_ stays at or below the buffer size, so the subtraction cannot wrap, while pos_ + n could
    // for a huge n.
    if (!Varint(&n) || n > buf_.size() - pos_) return false;
    *out = buf_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // Steps over a field the caller does not use. A known field number with an unexpected wire type
  // also ends up here, so it is ignored instead of misread.
  bool Skip(int wire) {
    uint64_t v = 0;
    std::string_view b;
    switch (wire) {
      case kWireVarint:
        return Varint(&v);
      case kWireFixed64:
        return Advance(8);
      case kWireBytes:
        return Bytes(&b);
      case kWireFixed32:
        return Advance(4);
      default:
        return false;  // groups are not part of these messages
    }
  }

 private:
  bool Advance(size_t n) {
    if (n > buf_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::string_view buf_;
  size_t pos_ = 0;
};

bool DecodeAny(std::string_view buf, Any* a) {
  Reader r(buf);
  while (!r.Done()) {
    int field = 0, wire = 0;
    if (!r.Tag(&field, &wire)) return false;
    std::string_view b;
    if ((field == 1 || field == 2) && wire == kWireBytes) {
      if (!r.Bytes(&b)) return false;
      (field == 1 ? a->TypeURL : a->Value).assign(b);
    } else if (!r.Skip(wire)) {
      return false;
    }
  }
  return true;
}

// google.protobuf.Duration, with whether it was present at all.
struct Duration {
  bool present = false;
  int64_t seconds = 0;
  int32_t nanos = 0;
};

bool DecodeDuration(std::string_view buf, Duration* d) {
  Reader r(buf);
  // Set before any field is read: an empty body is a present duration of zero, unlike a missing
  // one. The other members are not reset, which lets a second occurrence override just the fields
  // it carries.
  d->present = true;
  while (!r.Done()) {
    int field = 0, wire = 0;
    if (!r.Tag(&field, &wire)) return false;
    uint64_t v = 0;
    if (field == 1 && wire == kWireVarint) {
      if (!r.Varint(&v)) return false;
      d->seconds = static_cast<int64_t>(v);
    } else if (field == 2 && wire == kWireVarint) {
      if (!r.Varint(&v)) return false;
      d->nanos = static_cast<int32_t>(static_cast<int64_t>(v));
    } else if (!r.Skip(wire)) {
      return false;
    }
  }
  return true;
}

// The retry delay field of a RetryInfo body.
bool DecodeRetryInfo(std::string_view buf, Duration* delay) {
  Reader r(buf);
  while (!r.Done()) {
    int field = 0, wire = 0;
    if (!r.Tag(&field, &wire)) return false;
    if (field == 1 && wire == kWireBytes) {
      std::string_view b;
      // A repeated occurrence of a message field merges into the earlier one.
      if (!r.Bytes(&b) || !DecodeDuration(b, delay)) return false;
    } else if (!r.Skip(wire)) {
      return false;
    }
  }
  return true;
}

std::chrono::nanoseconds ToNanos(const Duration& d) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The limit is 9223372036 whole seconds; clamping before the multiplication keeps it from
  // overflowing.
  if (d.seconds > kMax / 1'000'000'000) return std::chrono::nanoseconds(kMax);
  if (d.seconds < kMin / 1'000'000'000) return std::chrono::nanoseconds(kMin);
  int64_t ns = d.seconds * 1'000'000'000;
  if (d.nanos > 0 && ns > kMax - d.nanos) return std::chrono::nanoseconds(kMax);
  if (d.nanos < 0 && ns < kMin - d.nanos) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(ns + d.nanos);
}

Error InvalidUTF8(std::string_view field) {
  return Errorf("string field contains invalid UTF-8: {}", field);
}

// --- JSON -----------------------------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // As a plain char, which may be signed, a byte of 0x80 or more could be negative and pass for
    // a control character below. Such bytes are copied as they are, so UTF-8 sequences stay whole.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The JSON text of a Duration: seconds with 0, 3, 6 or 9 fractional digits and "s".
Result<std::string> DurationJSON(const Duration& d) {
  constexpr int64_t kMaxSeconds = 315'576'000'000;
  if (d.seconds < -kMaxSeconds || d.seconds > kMaxSeconds)
    return Errorf("google.protobuf.Duration: seconds out of range {}", d.seconds);
  if (d.nanos <= -1'000'000'000 || d.nanos >= 1'000'000'000)
    return Errorf("google.protobuf.Duration: nanos out of range {}", d.nanos);
  if ((d.seconds > 0 && d.nanos < 0) || (d.seconds < 0 && d.nanos > 0))
    return Errorf("google.protobuf.Duration: signs of seconds and nanos do not match");
  // Seconds may be 0 while nanos are negative, so the sign is printed apart from the number: 0 and
  // -500000000 give -0.500s.
  bool neg = d.seconds < 0 || d.nanos < 0;
  uint64_t secs = neg ? static_cast<uint64_t>(-d.seconds) : static_cast<uint64_t>(d.seconds);
  int32_t nanos = neg ? -d.nanos : d.nanos;
  std::string x = fmt::format("{}{}.{:09d}", neg ? "-" : "", secs, nanos);
  // Trailing zeros go in groups of three. 1.500000000 loses two groups and becomes 1.500;
  // 3.000000000 loses two groups and then ".000", which leaves 3. The last tail includes the dot
  // so that none is left behind.
  for (std::string_view tail : {"000", "000", ".000"}) {
    if (x.size() >= tail.size() && x.compare(x.size() - tail.size(), tail.size(), tail) == 0)
      x.erase(x.size() - tail.size());
  }
  return x + "s";
}

// On failure out may already hold the start of the object, so the caller has to drop it.
Error AppendDetailJSON(std::string& out, const Any& a) {
  if (a.TypeURL == kRetryInfoTypeURL) {
    Duration delay;
    if (!DecodeRetryInfo(a.Value, &delay)) return NewError("proto: cannot parse invalid wire-format data");
    out += "{\"@type\":";
    AppendJSONString(out, a.TypeURL);
    if (delay.present) {
      auto text = DurationJSON(delay);
      if (!text.ok()) return text.error();
      out += ",\"retryDelay\":";
      AppendJSONString(out, *text);
    }
    out += "}";
    return Error();
  }
  return Errorf("unable to resolve {}: not found", text::Quote(a.TypeURL));
}

// --- text format ----------------------------------------------------------------------------

// The text form of a bytes or string field: printable ASCII as is, quote and backslash escaped,
// common control characters as \n \r \t, everything else as \xHH.
void AppendEscaped(std::string& out, std::string_view b) {
  for (unsigned char c : b) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
    }
  }
}

}  // namespace

Result<std::string> MarshalProto(const Status& st) {
  if (!text::ValidUTF8(st.Message)) return InvalidUTF8("google.rpc.Status.message");
  std::string out;
  if (st.Code != 0) {
    PutTag(out, 1, kWireVarint);
    // Sign-extended to 64 bits, so a negative code takes ten bytes, the protobuf form of a
    // negative int32.
    PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(st.Code)));
  }
  if (!st.Message.empty()) PutBytes(out, 2, st.Message);
  std::string any;
  for (const Any& a : st.Details) {
    if (!text::ValidUTF8(a.TypeURL)) return InvalidUTF8("google.protobuf.Any.type_url");
    any.clear();
    if (!a.TypeURL.empty()) PutBytes(any, 1, a.TypeURL);
    if (!a.Value.empty()) PutBytes(any, 2, a.Value);
    // Written even when the body is empty, as 0x1a 0x00, so the number and order of the details
    // survive a round trip.
    PutBytes(out, 3, any);
  }
  return out;
}

Result<Status> UnmarshalProto(std::string_view buf) {
  static const Error kInvalid = NewError("proto: cannot parse invalid wire-format data");
  Status st;
  Reader r(buf);
  while (!r.Done()) {
    int field = 0, wire = 0;
    if (!r.Tag(&field, &wire)) return kInvalid;
    uint64_t v = 0;
    std::string_view b;
    // A repeated code or message replaces the earlier one, while each detail field adds an entry.
    if (field == 1 && wire == kWireVarint) {
      if (!r.Varint(&v)) return kInvalid;
      st.Code = static_cast<int32_t>(static_cast<int64_t>(v));
    } else if (field == 2 && wire == kWireBytes) {
      if (!r.Bytes(&b)) return kInvalid;
      st.Message.assign(b);
    } else if (field == 3 && wire == kWireBytes) {
      if (!r.Bytes(&b)) return kInvalid;
      Any a;
      if (!DecodeAny(b, &a)) return kInvalid;
      st.Details.push_back(std::move(a));
    } else if (!r.Skip(wire)) {
      return kInvalid;
    }
  }
  return st;
}

std::optional<std::chrono::nanoseconds> RetryDelay(const Status& st) {
  for (const Any& a : st.Details) {
    if (a.TypeURL != kRetryInfoTypeURL) continue;
    // Fresh for each detail, so fields read from one that fails to decode do not leak into the
    // next.
    Duration delay;
    if (DecodeRetryInfo(a.Value, &delay)) return ToNanos(delay);
  }
  return std::nullopt;
}

Any NewRetryInfo(std::chrono::nanoseconds delay) {
  const int64_t ns = delay.count();
  // Division truncates toward zero, so both parts share a sign, as Duration requires: 3.005 s
  // gives 3 and 5000000, -1.5 s gives -1 and -500000000.
  const int64_t seconds = ns / 1'000'000'000;
  const int64_t nanos = ns % 1'000'000'000;
  std::string dur;  // google.protobuf.Duration
  if (seconds != 0) {
    PutTag(dur, 1, kWireVarint);
    PutVarint(dur, static_cast<uint64_t>(seconds));
  }
  if (nanos != 0) {
    PutTag(dur, 2, kWireVarint);
    PutVarint(dur, static_cast<uint64_t>(nanos));
  }
  std::string info;  // google.rpc.RetryInfo
  // A zero delay leaves dur empty but is still written, as 0x0a 0x00, so it reads back as a
  // present delay of 0.
  PutBytes(info, 1, dur);
  return Any{std::string(kRetryInfoTypeURL), std::move(info)};
}

Result<std::string> MarshalJSON(const Status& st) {
  if (!text::ValidUTF8(st.Message)) return InvalidUTF8("google.rpc.Status.message");
  std::string out = "{";
  bool first = true;
  auto sep = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  if (st.Code != 0) {
    sep();
    out += "\"code\":";
    out += std::to_string(st.Code);
  }
  if (!st.Message.empty()) {
    sep();
    out += "\"message\":";
    AppendJSONString(out, st.Message);
  }
  if (!st.Details.empty()) {
    sep();
    out += "\"details\":[";
    for (size_t i = 0; i < st.Details.size(); ++i) {
      if (i > 0) out.push_back(',');
      // Error tests true when it holds a failure; the half-built text is then dropped.
      if (Error e = AppendDetailJSON(out, st.Details[i])) return e;
    }
    out += "]";
  }
  out += "}";
  return out;
}

// Values are printed as raw bytes without being decoded, so unlike MarshalJSON this works for any
// detail type and reports no failure.
std::string DetailsText(const Status& st) {
  std::string out = "[";
  for (size_t i = 0; i < st.Details.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += "type_url:\"";
    AppendEscaped(out, st.Details[i].TypeURL);
    out += "\" value:\"";
    AppendEscaped(out, st.Details[i].Value);
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

}  // namespace kes::pdata::rpcstatus
