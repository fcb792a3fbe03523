/*
 * Translates between google.rpc.Status and its protobuf wire bytes without generated message
 * classes. Decoding runs through a bounds-checked cursor: a loop reads a tag, takes the fields it
 * knows and skips the rest, and a nested message gets a cursor of its own over the enclosed bytes.
 * The value of a detail stays undecoded until a retry delay is asked for, so a malformed RetryInfo
 * does not fail the whole status. The encoders mirror this and leave out zero numbers and empty
 * strings.
 */
#include "core/exporter/otlpexporter/internal/rpcstatus/rpcstatus.h"

#include <cstdio>
#include <limits>

#include "core/base/error.h"

namespace kes::otlpexporter::rpcstatus {

namespace {

constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireBytes = 2;
constexpr int kWireFixed32 = 5;

// A forward reader over protobuf wire data; every read checks the bounds.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool Done() const { return pos_ >= b_.size(); }

  // Seven bits per byte, lowest group first, a set high bit meaning that more follow: 0xAC 0x02
  // gives 0x2C + (2 << 7) = 300. At most ten bytes are read; a tenth with its high bit still set
  // fails.
  bool Varint(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) return false;
      uint8_t c = static_cast<uint8_t>(b_[pos_++]);
      *v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) return true;
    }
    return false;
  }
  // The byte 0x0a splits into field 1 and wire type 2. Field numbers run from 1 to 2^29 - 1, so
  // zero or anything larger is malformed, and the cast to int cannot overflow.
  bool Tag(int* field, int* wire) {
    uint64_t t = 0;
    if (!Varint(&t) || (t >> 3) == 0 || (t >> 3) > 0x1fffffff) return false;
    *field = static_cast<int>(t >> 3);
    *wire = static_cast<int>(t & 7);
    return true;
  }
  bool Bytes(std::string_view* out) {
    uint64_t n = 0;
    // Subtracting on the right keeps a huge n from wrapping, as pos_ + n could; pos_ never exceeds
    // the size, so the difference does not wrap either.
    if (!Varint(&n) || n > b_.size() - pos_) return false;
    *out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // Skipping still checks lengths, so a truncated unknown field fails the message just as a known
  // one does.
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
    if (n > b_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::string_view b_;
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

// google.protobuf.Duration inside a RetryInfo; a repeated message field merges into the earlier.
bool DecodeDuration(std::string_view buf, int64_t* seconds, int32_t* nanos) {
  Reader r(buf);
  while (!r.Done()) {
    int field = 0, wire = 0;
    if (!r.Tag(&field, &wire)) return false;
    uint64_t v = 0;
    if ((field == 1 || field == 2) && wire == kWireVarint) {
      if (!r.Varint(&v)) return false;
      if (field == 1) {
        *seconds = static_cast<int64_t>(v);
      } else {
        *nanos = static_cast<int32_t>(static_cast<int64_t>(v));
      }
    } else if (!r.Skip(wire)) {
      return false;
    }
  }
  return true;
}

bool DecodeRetryInfo(std::string_view buf, std::chrono::nanoseconds* delay) {
  // Both live outside the loop so that repeated delay fields merge: one with only seconds and a
  // later one with only nanos add up. With no delay field they stay 0.
  int64_t seconds = 0;
  int32_t nanos = 0;
  Reader r(buf);
  while (!r.Done()) {
    int field = 0, wire = 0;
    if (!r.Tag(&field, &wire)) return false;
    std::string_view b;
    if (field == 1 && wire == kWireBytes) {
      if (!r.Bytes(&b) || !DecodeDuration(b, &seconds, &nanos)) return false;
    } else if (!r.Skip(wire)) {
      return false;
    }
  }
  // Saturate rather than overflow on absurd delays.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  if (seconds < -kMaxSeconds) seconds = -kMaxSeconds;
  *delay = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
  return true;
}

// The inverse of Reader::Varint: 300 is written as 0xAC 0x02. Zero still takes one byte, from the
// push after the loop.
void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

void PutBytes(std::string* out, int field, std::string_view b) {
  PutVarint(out, (static_cast<uint64_t>(field) << 3) | kWireBytes);
  PutVarint(out, b.size());
  out->append(b);
}

// The text form of a bytes or string field: printable ASCII as is, quote and backslash escaped,
// common control characters as \n \r \t, everything else as \xHH.
void AppendEscaped(std::string* out, std::string_view b) {
  // Unsigned, so bytes from 0x80 up reach the hex branch as 128 to 255 and not as negative values.
  for (unsigned char c : b) {
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out->push_back(static_cast<char>(c));
        } else {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out->append(hex);
        }
    }
  }
}

}  // namespace

Result<Status> UnmarshalProto(std::string_view buf) {
  static const Error kInvalid = NewError("proto: cannot parse invalid wire-format data");
  Status st;
  Reader r(buf);
  while (!r.Done()) {
    int field = 0, wire = 0;
    if (!r.Tag(&field, &wire)) return kInvalid;
    std::string_view b;
    uint64_t v = 0;
    // A known field number with an unexpected wire type falls through to Skip and is ignored, not
    // rejected.
    if (field == 1 && wire == kWireVarint) {
      if (!r.Varint(&v)) return kInvalid;
      // Negative codes travel sign-extended to 64 bits; keeping the low 32 restores them.
      st.Code = static_cast<int32_t>(v);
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
    std::chrono::nanoseconds delay{};
    if (DecodeRetryInfo(a.Value, &delay)) return delay;
  }
  return std::nullopt;
}

std::string DetailsText(const Status& st) {
  std::string out = "[";
  for (size_t i = 0; i < st.Details.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append("type_url:\"");
    AppendEscaped(&out, st.Details[i].TypeURL);
    out.append("\" value:\"");
    AppendEscaped(&out, st.Details[i].Value);
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

std::string MarshalProto(const Status& st) {
  std::string out;
  if (st.Code != 0) {
    PutVarint(&out, (1u << 3) | kWireVarint);
    // Widened through int64_t first, so -1 takes ten bytes, as protobuf encodes a negative int32.
    PutVarint(&out, static_cast<uint64_t>(static_cast<int64_t>(st.Code)));
  }
  if (!st.Message.empty()) PutBytes(&out, 2, st.Message);
  for (const Any& a : st.Details) {
    std::string any;
    if (!a.TypeURL.empty()) PutBytes(&any, 1, a.TypeURL);
    if (!a.Value.empty()) PutBytes(&any, 2, a.Value);
    // Written even when any is empty, since leaving it out would change the number of details.
    PutBytes(&out, 3, any);
  }
  return out;
}

Any NewRetryInfo(std::chrono::nanoseconds delay) {
  int64_t ns = delay.count();
  // Division truncates towards zero, so the parts never differ in sign: 3.005 s gives 3 and
  // 5000000, -1.5 s gives -1 and -500000000.
  int64_t seconds = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  std::string dur;
  if (seconds != 0) {
    PutVarint(&dur, (1u << 3) | kWireVarint);
    PutVarint(&dur, static_cast<uint64_t>(seconds));
  }
  if (nanos != 0) {
    PutVarint(&dur, (2u << 3) | kWireVarint);
    PutVarint(&dur, static_cast<uint64_t>(nanos));
  }
  std::string info;
  PutBytes(&info, 1, dur);
  return Any{std::string(kRetryInfoTypeURL), std::move(info)};
}

}  // namespace kes::otlpexporter::rpcstatus
