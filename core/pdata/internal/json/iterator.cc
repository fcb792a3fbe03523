/*
 * Reads JSON straight from a borrowed byte range, moving head_ towards tail_ as the caller asks
 * for one value after another. ReadObject and ReadArray are called once per member or element,
 * with the value read in between, and the input itself tells them where they stand. Strings
 * without escapes come back as views of the input; others are decoded into scratch strings. The
 * first reported error sticks, and later reads then return empty or zero values, so a caller can
 * check once at the end. Readers are pooled through BorrowIterator and ReturnIterator.
 */
#include "core/pdata/internal/json/iterator.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/base/text.h"
#include "core/pdata/internal/json/base64.h"
#include "core/pdata/internal/json/number.h"
#include "core/pdata/internal/json/pool.h"
#include "core/pdata/internal/json/scan.h"

namespace kes::pdata::json {
namespace {

// Scratch strings grown beyond this are released when a reader goes back to the pool.
constexpr size_t kMaxPooledScratch = size_t{64} << 10;

struct ByteTables {
  bool number[256] = {};  // bytes of a number token
  int8_t hex[256] = {};   // hex digit value or -1
};

// The number set tells where a token ends and not whether it is well formed: "1-2" passes as one
// token and is left to the decimal parsers.
constexpr ByteTables MakeTables() {
  ByteTables t;
  for (int c = '0'; c <= '9'; ++c) t.number[c] = true;
  t.number['-'] = t.number['+'] = t.number['.'] = t.number['e'] = t.number['E'] = true;
  for (int c = 0; c < 256; ++c) t.hex[c] = -1;
  for (int c = '0'; c <= '9'; ++c) t.hex[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t.hex[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t.hex[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}
constexpr ByteTables kTables = MakeTables();

inline unsigned char U(char c) { return static_cast<unsigned char>(c); }
inline bool IsDigit(int c) { return c >= '0' && c <= '9'; }


// The value of 4 hex digits at p, or -1.
inline int32_t Hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int8_t d = kTables.hex[U(p[i])];
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

// The pool is reached through a pointer so that no destructor runs at exit, and a reader returned
// during shutdown still finds it.
internal::FreeList<Iterator>& IteratorPool() {
  static internal::FreeList<Iterator>* pool = new internal::FreeList<Iterator>();  // never destroyed
  return *pool;
}

}  // namespace

const kes::Error& ErrEndOfInput() {
  static const kes::Error err = kes::NewError("EOF");
  return err;
}

// ---- errors ----

void Iterator::ReportError(std::string_view operation, std::string_view message) {
  if (failed_) return;  // the first error wins; only the end-of-input marker gives way
  // The number in the message is an offset into the excerpt, not into the input: with head at 30
  // the excerpt starts at 20 and the text says #10. The min calls keep both excerpts inside the
  // buffer near its end.
  const size_t head = std::min(head_, tail_);
  const size_t peek_start = head > 10 ? head - 10 : 0;
  const size_t peek_end = std::min(head + 10, tail_);
  const size_t ctx_start = head > 50 ? head - 50 : 0;
  const size_t ctx_end = std::min(head + 50, tail_);
  std::string m;
  m.reserve(operation.size() + message.size() + 80 + (peek_end - peek_start) + (ctx_end - ctx_start));
  m.append(operation);
  m.append(": ");
  m.append(message);
  m.append(", error found in #");
  m.append(std::to_string(head - peek_start));
  m.append(" byte of ...|");
  m.append(buf_ + peek_start, peek_end - peek_start);
  m.append("|..., bigger context ...|");
  m.append(buf_ + ctx_start, ctx_end - ctx_start);
  m.append("|...");
  err_ = kes::NewError(std::move(m));
  failed_ = true;
}

void Iterator::ReportEndOfInput() {
  // failed_ stays false here, so a ReportError that follows can still replace this marker with a
  // full message.
  if (!err_) err_ = ErrEndOfInput();
}

void Iterator::ReportUnexpected(std::string_view operation, std::string_view expected, int found) {
  std::string m(expected);
  m.append(", but found ");
  if (found == kEndToken) {
    m.append("end of input");
  } else {
    m.push_back(static_cast<char>(found));
  }
  ReportError(operation, m);
}

// ---- tokens ----

bool Iterator::ExpectLiteral(std::string_view operation, std::string_view literal) {
  // The first byte of the literal has been consumed.
  const std::string_view rest = literal.substr(1);
  // The length test comes first so that the comparison cannot run past tail_. On a mismatch head_
  // stays just after the first letter.
  if (tail_ - head_ >= rest.size() && std::memcmp(buf_ + head_, rest.data(), rest.size()) == 0) {
    head_ += rest.size();
    return true;
  }
  if (tail_ - head_ < rest.size()) ReportEndOfInput();
  std::string m = "expect ";
  m.append(literal);
  ReportError(operation, m);
  return false;
}

std::string_view Iterator::ScanNumber() {
  const size_t start = head_;
  while (head_ < tail_ && kTables.number[U(buf_[head_])]) ++head_;
  return {buf_ + start, head_ - start};
}

// ---- strings ----

int Iterator::ReadStringBody(std::string_view operation, std::string* scratch, std::string_view* out) {
  // The opening quote has already been consumed. A string that ends without an escape costs no
  // copy, and its view is valid as long as the input buffer; the result code tells the caller
  // whether the text lies in the input or in scratch.
  const char* const start = buf_ + head_;
  const char* const stop = internal::FindStringStop(start, buf_ + tail_);
  if (stop != buf_ + tail_ && *stop == '"') [[likely]] {
    *out = std::string_view(start, static_cast<size_t>(stop - start));
    head_ = static_cast<size_t>(stop - buf_) + 1;
    return kInInput;
  }
  return ReadStringBodySlow(operation, scratch, out, static_cast<size_t>(stop - buf_));
}

int Iterator::ReadStringBodySlow(std::string_view operation, std::string* scratch, std::string_view* out, size_t stop) {
  if (stop >= tail_) {
    head_ = tail_;
    ReportEndOfInput();
    ReportError(operation, "unexpected end of input inside a string");
    return kFailed;
  }
  const unsigned char c = U(buf_[stop]);
  if (c == '\\') {
    // Everything before the first backslash is plain text, so it is copied at once and
    // UnescapeRest goes on from the backslash.
    scratch->assign(buf_ + head_, stop - head_);
    head_ = stop;
    return UnescapeRest(operation, scratch, out) ? kInScratch : kFailed;
  }
  head_ = stop;  // a control byte
  ReportError(operation, "invalid control character found: " + std::to_string(c));
  return kFailed;
}

bool Iterator::UnescapeRest(std::string_view operation, std::string* scratch, std::string_view* out) {
  // The position runs in i and head_ is set on the way out: after the closing quote on success, at
  // the faulty spot on an error, so that the message excerpt shows it.
  size_t i = head_;
  while (i < tail_) {
    const unsigned char c = U(buf_[i]);
    if (c == '"') {
      head_ = i + 1;
      *out = *scratch;
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= tail_) break;
      const char e = buf_[i + 1];
      i += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          scratch->push_back(e);
          break;
        case 'b':
          scratch->push_back('\b');
          break;
        case 'f':
          scratch->push_back('\f');
          break;
        case 'n':
          scratch->push_back('\n');
          break;
        case 'r':
          scratch->push_back('\r');
          break;
        case 't':
          scratch->push_back('\t');
          break;
        case 'u': {
          if (tail_ - i < 4) {
            i = tail_;
            head_ = i;
            ReportEndOfInput();
            ReportError(operation, "unexpected end of input inside a string");
            return false;
          }
          int32_t r = Hex4(buf_ + i);
          if (r < 0) {
            head_ = i;
            ReportError(operation, "invalid hex digit in \\u escape");
            return false;
          }
          i += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate pairs with a following \u low surrogate; alone it is replaced.
            int32_t low = -1;
            if (tail_ - i >= 6 && buf_[i] == '\\' && buf_[i + 1] == 'u') low = Hex4(buf_ + i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          text::AppendRune(*scratch, static_cast<uint32_t>(r));
          break;
        }
        default:
          head_ = i - 1;
          ReportError(operation, "invalid escape char after \\");
          return false;
      }
      continue;
    }
    if (c < 0x20) {
      head_ = i;
      ReportError(operation, "invalid control character found: " + std::to_string(c));
      return false;
    }
    // Since c is not a quote, backslash or control byte, the run up to the next such byte is
    // appended in one go.
    const size_t run = i;
    i = static_cast<size_t>(internal::FindStringStop(buf_ + i, buf_ + tail_) - buf_);
    scratch->append(buf_ + run, i - run);
  }
  head_ = tail_;
  ReportEndOfInput();
  ReportError(operation, "unexpected end of input inside a string");
  return false;
}

int Iterator::ReadStringValue(std::string_view operation, std::string* scratch, std::string_view* out) {
  const int c = NextToken();
  if (c == '"') return ReadStringBody(operation, scratch, out);
  if (c == 'n') {
    // A null reads as an empty string without an error; a caller that must tell the two apart has
    // to ask WhatIsNext first.
    if (!ExpectLiteral(operation, "null")) return kFailed;
    *out = std::string_view();
    return kInInput;
  }
  ReportUnexpected(operation, "expects \" or n", c);
  return kFailed;
}

bool Iterator::SkipString() {
  size_t i = head_;
  while (i < tail_) {
    i = static_cast<size_t>(internal::FindQuoteOrBackslash(buf_ + i, buf_ + tail_) - buf_);
    if (i >= tail_) break;
    const char c = buf_[i];
    if (c == '"') {
      head_ = i + 1;
      return true;
    }
    // Jumping two bytes keeps an escaped quote from ending the string. The jump may pass tail_,
    // which the loop condition catches.
    i += c == '\\' ? 2 : 1;
  }
  head_ = tail_;
  ReportEndOfInput();
  ReportError("Skip", "unexpected end of input inside a string");
  return false;
}

// ---- reads ----

std::string_view Iterator::ReadObject() {
  // Each call moves to the next member and returns its name, leaving the value to the caller. For
  // {"a":1,"b":2} the first call consumes {"a": and the second, after the 1 has been read,
  // consumes ,"b": while the third meets } and returns empty. Null, an empty object and an error
  // also return empty, so the error state decides between end and failure.
  for (;;) {
    if (failed_) return {};
    int c = NextToken();
    switch (c) {
      case 'n':
        ExpectLiteral("ReadObject", "null");
        return {};
      case '}':
        return {};
      case '{':
        c = NextToken();
        if (c == '}') return {};
        if (c != '"') {
          ReportUnexpected("ReadObject", "expect \" after {", c);
          return {};
        }
        break;
      case ',':
        c = NextToken();
        if (c != '"') {
          ReportUnexpected("ReadObject", "expect \" after ,", c);
          return {};
        }
        break;
      default:
        ReportUnexpected("ReadObject", "expect { or , or } or n", c);
        return {};
    }
    std::string_view key;
    // A name with escapes lives in key_buf_, which a nested ReadObject can overwrite, so the
    // caller must finish with the key before reading an object below it.
    if (ReadStringBody("ReadObject", &key_buf_, &key) == kFailed) return {};
    c = NextToken();
    if (c != ':') {
      ReportUnexpected("ReadObject", "expect : after object field", c);
      return {};
    }
    if (!key.empty()) return key;
    // No record has a member without a name, and "" means the end of the object to the record
    // decoders: treat the empty key as an unknown one here and go on with the next member.
    HandleUnknownField(key);
  }
}

bool Iterator::ReadArray() {
  if (failed_) return false;
  const int c = NextToken();
  switch (c) {
    case 'n':
      ExpectLiteral("ReadArray", "null");
      return false;
    case '[':
      if (PeekToken() == ']') {
        ++head_;
        return false;
      }
      return true;  // at the end of the input the element read reports it
    case ',':
      return true;
    case ']':
      return false;
    default:
      ReportUnexpected("ReadArray", "expect [ or , or ] or n", c);
      return false;
  }
}

void Iterator::ReadStringInto(std::string* out) {
  if (failed_) {
    out->clear();
    return;
  }
  std::string_view v;
  // The caller's string doubles as the scratch buffer, so unescaped text is already in place and
  // just the view case needs a copy.
  switch (ReadStringValue("ReadString", out, &v)) {
    case kInInput:
      out->assign(v.data(), v.size());
      break;
    case kInScratch:
      break;  // *out holds the unescaped text
    default:
      out->clear();
  }
}

std::string Iterator::ReadString() {
  std::string s;
  ReadStringInto(&s);
  return s;
}

bool Iterator::ReadBool() {
  if (failed_) return false;
  const int c = NextToken();
  if (c == 't') return ExpectLiteral("ReadBool", "true");
  if (c == 'f') {
    ExpectLiteral("ReadBool", "false");
    return false;
  }
  ReportUnexpected("ReadBool", "expect t or f", c);
  return false;
}

template <typename T>
T Iterator::ReadInteger(std::string_view operation) {
  if (failed_) return 0;
  const int c = PeekToken();
  std::string_view text;
  if (c == '"') {
    ++head_;
    if (ReadStringBody(operation, &scratch_, &text) == kFailed) return 0;
  } else if (c == '-' || IsDigit(c)) {
    text = ScanNumber();
  } else {
    ReportError(operation, "unsupported value type");
    return 0;
  }
  NumStatus st;
  T value = 0;
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    // The bit width passed to the parser enforces the range of T, so the cast back cannot change
    // an accepted value: 2147483648 is refused for int32_t.
    st = ParseDecimalInt(text, sizeof(T) * 8, &v);
    value = static_cast<T>(v);
  } else {
    uint64_t v = 0;
    st = ParseDecimalUint(text, sizeof(T) * 8, &v);
    value = static_cast<T>(v);
  }
  if (st != NumStatus::kOk) {
    ReportError(operation, NumErrorMessage(std::is_signed_v<T> ? "ParseInt" : "ParseUint", text, st));
    return 0;
  }
  return value;
}

int32_t Iterator::ReadInt32() { return ReadInteger<int32_t>("ReadInt32"); }
uint32_t Iterator::ReadUint32() { return ReadInteger<uint32_t>("ReadUint32"); }
int64_t Iterator::ReadInt64() { return ReadInteger<int64_t>("ReadInt64"); }
uint64_t Iterator::ReadUint64() { return ReadInteger<uint64_t>("ReadUint64"); }

template <typename F>
F Iterator::ReadFloat(std::string_view operation) {
  if (failed_) return 0;
  const int c = PeekToken();
  std::string_view text;
  if (c == '"') {
    ++head_;
    if (ReadStringBody(operation, &scratch_, &text) == kFailed) return 0;
  } else if (c == '-' || IsDigit(c)) {
    text = ScanNumber();
  } else {
    ReportError(operation, "unsupported value type");
    return 0;
  }
  F value = 0;
  NumStatus st;
  if constexpr (sizeof(F) == 8) {
    st = ParseFloat64(text, &value);
  } else {
    st = ParseFloat32(text, &value);
  }
  if (st != NumStatus::kOk) {
    ReportError(operation, NumErrorMessage("ParseFloat", text, st));
    return 0;
  }
  return value;
}

double Iterator::ReadFloat64() { return ReadFloat<double>("ReadFloat64"); }
float Iterator::ReadFloat32() { return ReadFloat<float>("ReadFloat32"); }

std::string_view Iterator::ReadStringAsSlice() {
  // Returns the raw text between the quotes as a view of the input. Escapes are stepped over, not
  // decoded, so the length can differ from that of the decoded string.
  if (failed_) return {};
  const int c = PeekToken();
  if (c != '"') {
    ReportUnexpected("ReadStringAsSlice", "expects \"", c);
    return {};
  }
  const size_t start = ++head_;
  for (size_t i = start; i < tail_;) {
    i = static_cast<size_t>(internal::FindQuoteOrBackslash(buf_ + i, buf_ + tail_) - buf_);
    if (i >= tail_) break;
    const char b = buf_[i];
    if (b == '"') {
      head_ = i + 1;
      return {buf_ + start, i - start};
    }
    i += b == '\\' ? 2 : 1;
  }
  head_ = tail_;
  ReportEndOfInput();
  ReportError("ReadStringAsSlice", "unexpected end of input inside a string");
  return {};
}

std::string Iterator::ReadBytes() {
  const std::string_view text = ReadStringAsSlice();
  std::string out;
  if (text.empty()) return out;
  const int64_t bad = DecodeBase64(text, &out);
  // The bytes decoded before the fault are still returned, so the result counts only if the reader
  // has no error.
  if (bad >= 0) ReportError("base64.Decode", Base64ErrorMessage(bad));
  return out;
}

int32_t Iterator::ReadEnumValue(const EnumMap& names) {
  if (failed_) return 0;
  const int c = PeekToken();
  if (c == '"') {
    ++head_;
    std::string_view name;
    if (ReadStringBody("ReadEnumValue", &scratch_, &name) == kFailed) return 0;
    int32_t v = 0;
    if (names.Find(name, &v)) return v;
    ReportError("ReadEnumValue", "unknown string value");
    return 0;
  }
  // Numbers are taken as they are, with no check against the names, so values outside the map get
  // through to the caller.
  if (c == '-' || IsDigit(c)) return ReadInt32();
  ReportError("ReadEnumValue", "unsupported value type");
  return 0;
}

void Iterator::HandleUnknownField(std::string_view key) {
  if (failed_) return;
  // Strict mode turns an unlisted key into an error; otherwise its value is consumed, which leaves
  // head_ where the next ReadObject call expects it.
  if (disallow_unknown_) {
    std::string m = "unknown field \"";
    m.append(key);
    m.push_back('"');
    ReportError("UnmarshalJSON", m);
    return;
  }
  Skip();
}

void Iterator::Skip() {
  if (failed_) return;
  // Nesting is tracked with one bit per open container instead of recursion. For {"a":[1,{}]}
  // depth goes to 1 and 2, the empty object counts as a finished value without being pushed, and
  // the two closers bring depth back to 0, where Skip returns.
  int depth = 0;  // open containers; their kinds are bits of skip_stack_ (1 = object)
  auto push = [&](bool object) {
    uint64_t& word = skip_stack_[static_cast<size_t>(depth) / 64];
    const uint64_t bit = uint64_t{1} << (depth % 64);
    // The bit is written for arrays too, because skip_stack_ keeps bits from earlier containers.
    // At depth 70 it is bit 6 of word 1.
    word = object ? (word | bit) : (word & ~bit);
    ++depth;
  };
  auto top_is_object = [&] {
    const int d = depth - 1;
    return (skip_stack_[static_cast<size_t>(d) / 64] >> (d % 64)) & 1;
  };
  // Reads `"key":` after the opening quote of a member name has been consumed.
  auto member_name = [&] {
    if (!SkipString()) return false;
    const int c = NextToken();
    if (c != ':') {
      ReportUnexpected("Skip", "expect : after object field", c);
      return false;
    }
    return true;
  };
  for (;;) {
    // One value, or the opening of a container whose first value follows.
    int c = NextToken();
    switch (c) {
      case '"':
        if (!SkipString()) return;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        ScanNumber();
        break;
      case 't':
        if (!ExpectLiteral("Skip", "true")) return;
        break;
      case 'f':
        if (!ExpectLiteral("Skip", "false")) return;
        break;
      case 'n':
        if (!ExpectLiteral("Skip", "null")) return;
        break;
      case '{':
      case '[':
        if (depth >= kMaxSkipDepth) {
          ReportError("Skip", "exceeded max depth");
          return;
        }
        if (c == '{') {
          c = NextToken();
          // This break leaves the switch, so an empty object is handled as a complete value; a
          // non-empty one reaches the continue below.
          if (c == '}') break;
          if (c != '"') {
            ReportUnexpected("Skip", "expect \" or }", c);
            return;
          }
          if (!member_name()) return;
          push(true);
        } else {
          if (PeekToken() == ']') {
            ++head_;
            break;
          }
          push(false);
        }
        continue;  // the container's first value
      default:
        ReportUnexpected("Skip", "expect a value", c);
        return;
    }
    // A value is complete: close containers until another value is due.
    for (;;) {
      // Returning before another token is read leaves the comma or closer after the value to the
      // caller.
      if (depth == 0) return;
      const bool object = top_is_object();
      c = NextToken();
      if (c == ',') {
        if (object) {
          c = NextToken();
          if (c != '"') {
            ReportUnexpected("Skip", "expect \" after ,", c);
            return;
          }
          if (!member_name()) return;
        }
        break;
      }
      if (c == (object ? '}' : ']')) {
        // A closed container is itself a complete value in its parent, so the loop goes on to look
        // for the parent's comma or closer.
        --depth;
        continue;
      }
      ReportUnexpected("Skip", object ? "expect , or }" : "expect , or ]", c);
      return;
    }
  }
}

ValueType Iterator::WhatIsNext() {
  if (failed_) return ValueType::kInvalid;
  // Decides by the next byte without consuming it; a misspelt literal such as trux shows up when
  // the value is read.
  const int c = PeekToken();
  switch (c) {
    case '"':
      return ValueType::kString;
    case 'n':
      return ValueType::kNull;
    case 't':
    case 'f':
      return ValueType::kBool;
    case '[':
      return ValueType::kArray;
    case '{':
      return ValueType::kObject;
    default:
      return (c == '-' || IsDigit(c)) ? ValueType::kNumber : ValueType::kInvalid;
  }
}

bool Iterator::ReadNull() {
  if (failed_ || PeekToken() != 'n') return false;
  ++head_;
  ExpectLiteral("ReadNull", "null");
  return true;
}

// ---- lifecycle ----

Iterator& Iterator::ResetBytes(std::string_view input) {
  // The bytes are not copied, so the input must outlive the reads and the views taken from them.
  // An earlier error and the strict setting survive this call; Reset clears them as well.
  buf_ = input.data();
  head_ = 0;
  tail_ = input.size();
  depth_ = 0;
  return *this;
}

void Iterator::Reset(std::string_view input) {
  ResetBytes(input);
  err_ = kes::Error();
  failed_ = false;
  disallow_unknown_ = false;
}

Iterator* BorrowIterator(std::string_view input) {
  std::unique_ptr<Iterator> it = IteratorPool().Take();
  it->Reset(input);
  // Ownership passes to the caller, who hands the reader back through ReturnIterator.
  return it.release();
}

void ReturnIterator(Iterator* it) {
  if (it == nullptr) return;
  std::unique_ptr<Iterator> owned(it);
  // This drops the pointer to the caller's input and also the error, so the error must be read
  // before the reader is returned.
  owned->Reset(std::string_view());
  owned->ReleaseScratch(kMaxPooledScratch);
  IteratorPool().Give(std::move(owned));
}

}  // namespace kes::pdata::json
