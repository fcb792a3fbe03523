/*
 * Converts between UTF-8 text and the bytes of a named encoding. LookupEncoding first tries a
 * fixed table of names, whose coders are written here, and then asks ICU for a converter. The
 * result is a shared, immutable Encoding that makes a new Decoder or Encoder per request, so
 * conversion state stays with one user. ReadUTF8 is the common base of the UTF-8 and UTF-16 coders
 * and decides how many bytes an invalid sequence swallows. Both then put U+FFFD in its place.
 */
#include "collection/internal/coreinternal/textutils/encoding.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <map>
#include <string>

#include "core/base/fatal.h"
#include "core/base/text.h"

namespace kes::textutils {
namespace {

// U+FFFD written as its three UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";


// Reads one code point at s[i]; returns its length, or 0 for an invalid sequence (whose maximal
// valid prefix length goes to *skip, at least 1).
size_t ReadUTF8(std::string_view s, size_t i, char32_t* c, size_t* skip) {
  // i must be below s.size(). On a return of 0, *c is not set and the caller advances by *skip
  // instead.
  const auto b0 = static_cast<unsigned char>(s[i]);
  *skip = 1;
  if (b0 < 0x80) {
    *c = b0;
    return 1;
  }
  size_t n;
  char32_t cp;
  // Bounds for the second byte only. They are narrowed below for the lead bytes whose full range
  // would admit overlong forms, surrogates or values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the invalid
  // branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
    // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F would
    // encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
    // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F would
    // pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    // Input ending inside a sequence counts as one fault: E2 82 at the end gives a skip of 2 and
    // so one replacement.
    if (i + k >= s.size()) {
      *skip = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    // The offending byte is not skipped, so in E2 41 the letter A is read again as a character of
    // its own.
    if (b < lo || b > hi) {
      *skip = k;
      return 0;
    }
    lo = 0x80, hi = 0xBF;
    // Each continuation byte adds six bits. E2 82 AC goes from 2 to 2 * 64 + 2 = 130, then to 130
    // * 64 + 44 = 8364, which is U+20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  *c = cp;
  return n;
}

// UTF-8 with invalid sequences replaced; valid input is copied in one piece.
std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  size_t run = 0;  // start of the pending valid run
  while (i < s.size()) {
    char32_t c;
    size_t skip;
    const size_t n = ReadUTF8(s, i, &c, &skip);
    if (n > 0) {
      i += n;
      continue;
    }
    // Flushes the valid bytes gathered so far before the replacement, which keeps the output in
    // order.
    out.append(s.substr(run, i - run));
    out.append(kReplacement);
    i += skip;
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

class UTF8Coder final : public Decoder, public Encoder {
 public:
  Result<std::string> Decode(std::string_view bytes) override { return SanitizeUTF8(bytes); }
  Result<std::string> Encode(std::string_view text) override { return SanitizeUTF8(text); }
};

class PassThrough final : public Decoder, public Encoder {
 public:
  Result<std::string> Decode(std::string_view bytes) override { return std::string(bytes); }
  Result<std::string> Encode(std::string_view text) override { return std::string(text); }
};

class UTF16LECoder final : public Decoder, public Encoder {
 public:
  Result<std::string> Decode(std::string_view b) override {
    std::string out;
    out.reserve(b.size());
    size_t i = 0;
    auto unit = [&](size_t k) {
      // The casts to unsigned char stop bytes from 0x80 up from being sign-extended into the other
      // half of the unit.
      return static_cast<char16_t>(static_cast<unsigned char>(b[k]) | (static_cast<unsigned char>(b[k + 1]) << 8));
    };
    while (i + 1 < b.size()) {
      const char16_t u = unit(i);
      i += 2;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 1 < b.size()) {
          const char16_t l = unit(i);
          if (l >= 0xDC00 && l <= 0xDFFF) {
            // The second unit is consumed only once it has proved to be a low surrogate. D83D DE00
            // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            i += 2;
            text::AppendRune(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (l - 0xDC00));
            continue;
          }
        }
        // Only the lone high surrogate is replaced. The unit after it has not been consumed and is
        // decoded in the next round.
        out.append(kReplacement);
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        out.append(kReplacement);
      } else {
        text::AppendRune(out, u);
      }
    }
    if (i < b.size()) out.append(kReplacement);  // a lone trailing byte
    return out;
  }

  Result<std::string> Encode(std::string_view s) override {
    std::string out;
    out.reserve(s.size() * 2);
    auto put = [&](char16_t u) {
      // The low byte goes first, which makes the output little-endian.
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    };
    size_t i = 0;
    while (i < s.size()) {
      char32_t c;
      size_t skip;
      const size_t n = ReadUTF8(s, i, &c, &skip);
      if (n == 0) {
        put(0xFFFD);
        i += skip;
        continue;
      }
      i += n;
      if (c >= 0x10000) {
        // Reverses the pairing in Decode: U+1F600 less 0x10000 is 0xF600, whose upper ten bits
        // give D83D and lower ten bits DE00.
        c -= 0x10000;
        put(static_cast<char16_t>(0xD800 + (c >> 10)));
        put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
      } else {
        // ReadUTF8 rejects surrogates, so the value is a complete unit by itself.
        put(static_cast<char16_t>(c));
      }
    }
    return out;
  }
};

// Coder must be default-constructible and implement both interfaces, because the same class serves
// as decoder and encoder.
template <class Coder>
class SimpleEncoding final : public Encoding {
 public:
  explicit SimpleEncoding(std::string name) : name_(std::move(name)) {}
  std::unique_ptr<Decoder> NewDecoder() const override { return std::make_unique<Coder>(); }
  std::unique_ptr<Encoder> NewEncoder() const override { return std::make_unique<Coder>(); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// A converter of the registry. Invalid input becomes the substitution character.
class ICUCoder final : public Decoder, public Encoder {
 public:
  // Takes ownership of the converter, which the destructor closes.
  explicit ICUCoder(UConverter* cnv) : cnv_(cnv) {}
  ~ICUCoder() override { ucnv_close(cnv_); }

  Result<std::string> Decode(std::string_view bytes) override {
    // Drops conversion state left by an earlier call, so inputs do not affect one another.
    ucnv_resetToUnicode(cnv_);
    UErrorCode st = U_ZERO_ERROR;
    icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), cnv_, st);
    if (U_FAILURE(st)) return Errorf("decode: {}", u_errorName(st));
    std::string out;
    u.toUTF8String(out);
    return out;
  }

  Result<std::string> Encode(std::string_view text) override {
    ucnv_resetFromUnicode(cnv_);
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode st = U_ZERO_ERROR;
    // A first pass without a buffer only measures the output. ICU reports the needed length
    // together with a buffer overflow status, which is expected here and not a failure.
    const int32_t need = u.extract(nullptr, 0, cnv_, st);
    if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return Errorf("encode: {}", u_errorName(st));
    std::string out(static_cast<size_t>(need), '\0');
    // ICU calls do nothing when they are handed a failing status, so the overflow from the
    // measuring pass must be cleared first.
    st = U_ZERO_ERROR;
    u.extract(out.data(), need, cnv_, st);
    // The buffer has exactly the needed length, with no room for a terminator, so that warning is
    // accepted.
    if (U_FAILURE(st) && st != U_STRING_NOT_TERMINATED_WARNING) return Errorf("encode: {}", u_errorName(st));
    return out;
  }

 private:
  UConverter* cnv_;
};

class ICUEncoding final : public Encoding {
 public:
  explicit ICUEncoding(std::string name) : name_(std::move(name)) {}
  // A converter carries state, so each decoder opens its own instead of sharing one through the
  // encoding.
  std::unique_ptr<Decoder> NewDecoder() const override { return std::make_unique<ICUCoder>(Open()); }
  std::unique_ptr<Encoder> NewEncoder() const override { return std::make_unique<ICUCoder>(Open()); }
  std::string Name() const override { return name_; }

  UConverter* Open() const {
    UErrorCode st = U_ZERO_ERROR;
    UConverter* c = ucnv_open(name_.c_str(), &st);
    // The encoding was opened once when it was looked up; a failure here is out of memory.
    if (U_FAILURE(st)) Fatal(std::string("cannot open the converter of ") + name_ + ": " + u_errorName(st));
    return c;
  }

 private:
  std::string name_;
};

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

const EncodingPtr& UTF8() {
  static const EncodingPtr e = std::make_shared<SimpleEncoding<UTF8Coder>>("utf-8");
  return e;
}
const EncodingPtr& UTF16LE() {
  static const EncodingPtr e = std::make_shared<SimpleEncoding<UTF16LECoder>>("utf-16le");
  return e;
}
const EncodingPtr& UTF8Raw() {
  static const EncodingPtr e = std::make_shared<SimpleEncoding<PassThrough>>("utf-8-raw");
  return e;
}
const EncodingPtr& Nop() {
  // Uses the same coder as UTF8Raw but is a separate object, so comparing pointers tells the two
  // apart. The static keeps that pointer the same for the whole run.
  static const EncodingPtr e = std::make_shared<SimpleEncoding<PassThrough>>("nop");
  return e;
}

Result<EncodingPtr> LookupEncoding(std::string_view name) {
  // Allocated once and never freed, so lookups still work while other static objects are being
  // destroyed.
  static const auto* named = new std::map<std::string, EncodingPtr, std::less<>>{
      {"utf-16", UTF16LE()}, {"utf16", UTF16LE()}, {"utf-8", UTF8()},       {"utf8", UTF8()},        {"ascii", UTF8()},
      {"us-ascii", UTF8()},  {"", UTF8()},         {"utf-8-raw", UTF8Raw()}, {"utf8-raw", UTF8Raw()}, {"nop", Nop()},
  };
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))).toLower().toUTF8String(lower);
  // The name is compared here without trimming. " nop " therefore misses the table and goes on to
  // the registry.
  if (auto it = named->find(lower); it != named->end()) return it->second;

  const std::string trimmed = TrimSpace(name);
  UErrorCode st = U_ZERO_ERROR;
  // A name of blanks alone is not looked up and ends as unsupported, whereas the empty name was
  // already answered by the table as UTF-8.
  const char* canonical = trimmed.empty() ? nullptr : ucnv_getCanonicalName(trimmed.c_str(), "IANA", &st);
  if (canonical == nullptr || U_FAILURE(st)) {
    // A second attempt with the lower-cased name. The status is reset because ICU would ignore the
    // call otherwise.
    st = U_ZERO_ERROR;
    std::string tl;
    icu::UnicodeString::fromUTF8(trimmed).toLower().toUTF8String(tl);
    canonical = tl.empty() ? nullptr : ucnv_getCanonicalName(tl.c_str(), "IANA", &st);
  }
  if (canonical == nullptr || U_FAILURE(st)) return Errorf("unsupported encoding '{}'", name);
  st = U_ZERO_ERROR;
  // Opening a converter on trial reports a missing implementation here as an error, not later in
  // Open, where it is fatal.
  UConverter* probe = ucnv_open(canonical, &st);
  if (U_FAILURE(st) || probe == nullptr) return Errorf("no charmap defined for encoding '{}'", name);
  ucnv_close(probe);
  // Stores ICU's canonical name, so Name() may differ from the alias that was asked for.
  return EncodingPtr(std::make_shared<ICUEncoding>(canonical));
}

Result<std::string> DecodeAsString(Decoder& decoder, std::string_view bytes) { return decoder.Decode(bytes); }

}  // namespace kes::textutils
