// Test-only: drives a split function over an input the way a reader does, growing the buffer by
// given chunk sizes, and a naive reference of the tokens that newline and line-start splitting
// must give.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/tramlet/split/split.h"

namespace kes::tramlet::split::testing {

struct Scanned {
  std::vector<std::string> tokens;
  bool failed = false;
};

inline Scanned Scan(const SplitFunc& f, std::string_view input, const std::vector<size_t>& chunks) {
  Scanned out;
  size_t start = 0, avail = 0, next_chunk = 0;
  auto grow = [&] {
    size_t n = next_chunk < chunks.size() ? chunks[next_chunk++] : input.size();
    if (n == 0) n = 1;
    avail = std::min(input.size(), avail + n);
  };
  grow();
  for (size_t guard = 0; guard < 4 * input.size() + 64; ++guard) {
    const bool at_eof = avail == input.size();
    std::string_view data = input.substr(start, avail - start);
    if (data.empty() && !at_eof) {
      grow();
      continue;
    }
    Token t = f(data, at_eof);
    if (t.err) {
      out.failed = true;
      return out;
    }
    if (t.token) out.tokens.emplace_back(*t.token);
    if (t.advance > 0 || t.token) {
      start += t.advance;
      if (t.advance == 0 && at_eof && data.empty()) return out;
      continue;
    }
    if (at_eof) return out;
    grow();
  }
  out.failed = true;  // no progress
  return out;
}

// Lines without their "\n" (and one "\r" before it); the rest when flush_at_end and not empty.
inline std::vector<std::string> ReferenceLines(std::string_view text, bool flush_at_end) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    pos = nl + 1;
  }
  if (flush_at_end && pos < text.size()) out.emplace_back(text.substr(pos));
  return out;
}

// Tokens of line-start splitting by "^\d{4}" with flush at end: each from a line that starts with
// four digits to the next such line; text before the first; a last piece that is only the four
// digits stays pending.
inline std::vector<std::string> ReferenceLineStart4Digits(std::string_view text) {
  auto starts_here = [&](size_t i) {
    if (i > 0 && text[i - 1] != '\n') return false;
    if (i + 4 > text.size()) return false;
    for (size_t k = i; k < i + 4; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
    }
    return true;
  };
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if (starts_here(i)) starts.push_back(i);
  }
  std::vector<std::string> out;
  if (starts.empty()) {
    if (!text.empty()) out.emplace_back(text);
    return out;
  }
  if (starts[0] > 0) out.emplace_back(text.substr(0, starts[0]));
  for (size_t k = 0; k + 1 < starts.size(); ++k) out.emplace_back(text.substr(starts[k], starts[k + 1] - starts[k]));
  if (starts.back() + 4 < text.size()) out.emplace_back(text.substr(starts.back()));
  return out;
}

}  // namespace kes::tramlet::split::testing
