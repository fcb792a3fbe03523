// Iterator: the OTLP/JSON reader of every record decoder. Reads in place from a complete input
// held by the caller and records at most one error instead of stopping.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/pdata/internal/json/enum_map.h"

namespace kes::pdata::json {

// Record decoders nest no deeper than this (see Iterator::EnterNested).
inline constexpr int kMaxNestingDepth = 128;
// Skipping an unknown value stops with "exceeded max depth" beyond this many nested levels.
inline constexpr int kMaxSkipDepth = 10000;

// The end-of-input marker ("EOF"): recorded when the reader runs out of bytes; the next error
// reported replaces it.
const kes::Error& ErrEndOfInput();

// The kind of the next value, judged by its first byte.
enum class ValueType : uint8_t { kInvalid, kString, kNumber, kNull, kBool, kArray, kObject };

class Iterator {
 public:
  Iterator() = default;
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  // The next key of the current object, or "" at its end ("}"), for an object without members
  // and for null. Accepts "{", "," or "}" before the key. The view is valid until the next read.
  std::string_view ReadObject();
  // True while another element follows; false at "]", for an empty array and for null.
  bool ReadArray();
  // A JSON string with its escapes resolved; null gives "".
  std::string ReadString();
  void ReadStringInto(std::string* out);
  // Only the literals true and false.
  bool ReadBool();
  // A JSON number, or a JSON string holding a base-10 integer of the width and sign.
  int32_t ReadInt32();
  uint32_t ReadUint32();
  int64_t ReadInt64();
  uint64_t ReadUint64();
  // A JSON number, or a JSON string holding a number or one of NaN, Inf, Infinity (any case).
  double ReadFloat64();
  float ReadFloat32();
  // A JSON string of padded standard base64; "" gives no bytes.
  std::string ReadBytes();
  // The raw bytes between the quotes of the next JSON string, escapes not interpreted: a view into
  // the input. Anything but a string is an error.
  std::string_view ReadStringAsSlice();
  // A name of the map in a string, or any 32-bit number.
  int32_t ReadEnumValue(const EnumMap& names);
  // Skips the value of an unknown key, or records "unknown field" when unknown keys are refused.
  void HandleUnknownField(std::string_view key);
  // Skips one value of any kind (without recursion, at most kMaxSkipDepth nested levels).
  void Skip();

  // Peeking and null helpers (nothing consumed unless said so).
  ValueType WhatIsNext();
  bool IsNull() { return WhatIsNext() == ValueType::kNull; }
  // Consumes a null and returns true; otherwise consumes nothing and returns false.
  bool ReadNull();

  // Records "<operation>: <message>, error found in #N byte of ...|window|..., bigger context
  // ...|context|..." unless an error other than the end-of-input marker is already recorded.
  void ReportError(std::string_view operation, std::string_view message);
  kes::Error Error() const { return err_; }
  // True when an error other than the end-of-input marker is recorded: reads then do nothing.
  bool Failed() const { return failed_; }

  // New input: position 0, nesting depth 0; a recorded error is kept.
  Iterator& ResetBytes(std::string_view input);
  Iterator& SetDisallowUnknownFields(bool disallow) {
    disallow_unknown_ = disallow;
    return *this;
  }
  bool DisallowUnknownFields() const { return disallow_unknown_; }

  // Nesting guard for record decoders: call before reading a nested record or value. Returns
  // false and records "exceeded max depth" under "ReadObject" when the depth would pass
  // kMaxNestingDepth. Pair every successful EnterNested() with ExitNested().
  bool EnterNested() {
    if (depth_ >= kMaxNestingDepth) {
      ReportError("ReadObject", "exceeded max depth");
      return false;
    }
    ++depth_;
    return true;
  }
  void ExitNested() {
    if (depth_ > 0) --depth_;
  }

  // The reading position, in bytes from the start of the input.
  size_t Position() const { return head_; }

  // Back to the state of a newly borrowed reader over input.
  void Reset(std::string_view input);

 private:
  // Results of the string readers: failed (error recorded), a view into the input, or a view of
  // the unescaped text held in the scratch string.
  static constexpr int kFailed = 0;
  static constexpr int kInInput = 1;
  static constexpr int kInScratch = 2;

  static constexpr int kEndToken = -1;
  // Skips whitespace; returns the next byte (0-255) without consuming it, or records the
  // end-of-input marker and returns kEndToken.
  int PeekToken() {
    while (head_ < tail_) {
      const auto c = static_cast<unsigned char>(buf_[head_]);
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\r' && c != '\t')) return c;
      ++head_;
    }
    ReportEndOfInput();
    return kEndToken;
  }
  // Like PeekToken, and consumes the byte.
  int NextToken() {
    const int c = PeekToken();
    if (c != kEndToken) ++head_;
    return c;
  }
  void ReportEndOfInput();
  // "<expected>, but found <byte>" (or "end of input").
  void ReportUnexpected(std::string_view operation, std::string_view expected, int found);
  // Checks the rest of a literal whose first byte has been consumed.
  bool ExpectLiteral(std::string_view operation, std::string_view literal);

  // Reads the string whose opening quote has been consumed.
  int ReadStringBody(std::string_view operation, std::string* scratch, std::string_view* out);
  // Escapes, a control byte or the end of the input at stop.
  [[gnu::noinline]] int ReadStringBodySlow(std::string_view operation, std::string* scratch, std::string_view* out,
                                           size_t stop);
  // Continues at the first backslash; *scratch holds the text before it.
  bool UnescapeRest(std::string_view operation, std::string* scratch, std::string_view* out);
  // A string value or null (""); anything else is an error.
  int ReadStringValue(std::string_view operation, std::string* scratch, std::string_view* out);
  // Consumes the bytes of a number token and returns them.
  std::string_view ScanNumber();
  // Skips the rest of a string whose opening quote has been consumed.
  bool SkipString();
  void ReleaseScratch(size_t max_capacity) {
    if (key_buf_.capacity() > max_capacity) std::string().swap(key_buf_);
    if (scratch_.capacity() > max_capacity) std::string().swap(scratch_);
  }
  friend void ReturnIterator(Iterator* it);

  template <typename T>
  T ReadInteger(std::string_view operation);
  template <typename F>
  F ReadFloat(std::string_view operation);

  const char* buf_ = nullptr;
  size_t head_ = 0;
  size_t tail_ = 0;
  kes::Error err_;
  bool failed_ = false;  // err_ holds an error other than the end-of-input marker
  bool disallow_unknown_ = false;
  int depth_ = 0;
  std::string key_buf_;                                        // unescaped keys
  std::string scratch_;                                        // unescaped string values read as views
  std::array<uint64_t, kMaxSkipDepth / 64 + 1> skip_stack_{};  // Skip: 1 = object, 0 = array
};

// A reader over input (owned by the caller, unchanged while read), positioned at its first byte,
// without error and with unknown keys allowed; from a pool shared by all threads.
Iterator* BorrowIterator(std::string_view input);
// Gives the reader back to the pool; it must not be used afterwards. Null is ignored.
void ReturnIterator(Iterator* it);

}  // namespace kes::pdata::json
