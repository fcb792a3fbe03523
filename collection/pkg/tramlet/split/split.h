// Split functions: the cutting of a byte stream into tokens, one per log entry (by newline, by a
// line-start or line-end pattern, or in pieces of a maximum size), in any text encoding.
//
// Contract: called with the bytes buffered so far (starting at the first byte not consumed) and
// whether the input has ended; returns the bytes consumed, a token (absent, or a range of the
// buffer, possibly empty) and an error. Advance 0 with no token and no error asks for more data.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collection/internal/coreinternal/textutils/encoding.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/log/logger.h"

namespace kes::tramlet::split {

struct Token {
  size_t advance = 0;
  std::optional<std::string_view> token;
  Error err;
  // Whether this asks for more data.
  bool NeedMore() const { return advance == 0 && !token && !err; }
};

using SplitFunc = std::function<Token(std::string_view data, bool at_eof)>;

struct Config {
  std::string LineStartPattern;
  std::string LineEndPattern;
  bool OmitPattern = false;

  template <class V>
  void Visit(V& v) {
    v("line_start_pattern", LineStartPattern);
    v("line_end_pattern", LineEndPattern);
    v("omit_pattern", OmitPattern);
  }

  Result<SplitFunc> Func(const textutils::EncodingPtr& enc, bool flush_at_end, int64_t max_log_size) const;
  // The logger (may be null) receives the warnings of matching in other encodings.
  Result<SplitFunc> FuncWithLogger(const textutils::EncodingPtr& enc, bool flush_at_end, int64_t max_log_size,
                                   const log::Logger* logger) const;
};

// One token per line; a carriage return before the newline is left out of the token.
Result<SplitFunc> NewlineSplitFunc(const textutils::EncodingPtr& enc, bool flush_at_end);

// Pieces of at most max_size bytes (the nop encoding: no splitting).
SplitFunc NoSplitFunc(int64_t max_size);

}  // namespace kes::tramlet::split
