// Stream: the OTLP/JSON writer of every record encoder. Compact output (nothing between tokens),
// no HTML escaping, written straight into one growing buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace kes::pdata::json {

class Stream {
 public:
  Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // "{" and a new "no member yet" flag for the object.
  void WriteObjectStart() {
    Put('{');
    tracker_.push_back(0);
  }
  // "," when the innermost open object already has a member, then "\"key\":".
  void WriteObjectField(std::string_view key) {
    if (!tracker_.empty()) {
      if (tracker_.back()) Put(',');
      tracker_.back() = 1;
    }
    WriteString(key);
    Put(':');
  }
  // "}" and drops the innermost object's flag.
  void WriteObjectEnd() {
    Put('}');
    if (!tracker_.empty()) tracker_.pop_back();
  }

  void WriteArrayStart() { Put('['); }
  void WriteMore() { Put(','); }
  void WriteArrayEnd() { Put(']'); }

  // A JSON string: \" \\ \t \n \r, other bytes below 0x20 as \u00xx (lower-case hex); everything
  // else, bytes of 0x80 and above included, as it is. UTF-8 is not checked.
  void WriteString(std::string_view s);

  void WriteBool(bool v) { v ? WriteRaw("true") : WriteRaw("false"); }
  void WriteTrue() { WriteRaw("true"); }
  void WriteFalse() { WriteRaw("false"); }
  void WriteNull() { WriteRaw("null"); }
  void WriteEmptyObject() { WriteRaw("{}"); }
  void WriteEmptyArray() { WriteRaw("[]"); }
  void WriteRaw(std::string_view s) {
    char* out = Room(s.size());
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
    cur_ = out + s.size();
  }

  // Bare decimal numbers.
  void WriteInt32(int32_t v);
  void WriteUint32(uint32_t v);
  // Decimal digits inside double quotes.
  void WriteInt64(int64_t v);
  void WriteUint64(uint64_t v);
  // "NaN", "Infinity" and "-Infinity" as JSON strings; otherwise the shortest text that reads
  // back to the same value: plain notation for 0 and magnitudes in [1e-6, 1e21), exponent
  // notation with a sign and at least two digits otherwise (1e-07, 1.5e+21); -0 for negative zero.
  void WriteFloat64(double v);
  // The same rules at 32-bit precision.
  void WriteFloat32(float v);
  // Padded standard base64 inside double quotes; no bytes give "".
  void WriteBytes(std::string_view bytes);

  // Adds err to the recorded error; the texts of all reported errors are kept, one per line.
  void ReportError(const kes::Error& err);
  kes::Error Error() const { return err_; }

  // The output so far. Meant for the end of encoding: writing after it has been taken is correct
  // (also when the caller changed the string) but first prepares the string for writing again.
  std::string& Buffer();

  // Back to the state of a newly borrowed writer: empty buffer, no open object, no error.
  void Reset();

 private:
  // Room for n more bytes at the cursor; returns the cursor. Writers then move cur_.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) Grow(n);
    return cur_;
  }
  void Put(char c) {
    char* out = Room(1);
    *out = c;
    cur_ = out + 1;
  }
  void Grow(size_t n);
  // The rest of a string from its first byte to escape on, and the closing quote.
  void WriteEscapedTail(std::string_view s);

  // buf_ holds the output in [data, cur_) and spare room up to end_ (its size); after Buffer()
  // cur_ and end_ are null and buf_ alone is the output.
  std::string buf_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::vector<uint8_t> tracker_;  // one flag per open object: has it got a member yet?
  kes::Error err_;
};

// A writer with an empty buffer and no open object, from a pool shared by all threads.
Stream* BorrowStream();
// Gives the writer back to the pool; it must not be used afterwards. Null is ignored.
void ReturnStream(Stream* s);

}  // namespace kes::pdata::json
