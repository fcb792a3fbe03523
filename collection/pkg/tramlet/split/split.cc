/*
 * Turns a buffer and an end-of-input flag into at most one token per call. Config::FuncWithLogger
 * checks the settings and picks one of four closures: fixed-size pieces, newlines, line starts or
 * line ends. The newline closure searches the raw bytes for an encoded newline, while the two
 * pattern closures go through PatternMatcher, which decodes other encodings, matches, and maps the
 * positions back to bytes. The closures keep no state between calls, so the caller must pass
 * unconsumed bytes again. Tokens are views into the caller's buffer and are valid no longer than
 * it is.
 */
#include "collection/pkg/tramlet/split/split.h"

#include <array>

namespace kes::tramlet::split {

namespace {

Token NeedMore() { return Token{}; }
Token Emit(size_t advance, std::string_view token) { return Token{advance, token, Error()}; }

// The width of the encoding's code units: newlines of UTF-16 and UTF-32 are only searched at
// their boundaries, so a 0x0A byte inside another character is never taken for one.
size_t CodeUnitSize(const textutils::Encoding& enc) {
  const std::string name = enc.Name();
  if (name.rfind("utf-16", 0) == 0 || name.rfind("UTF-16", 0) == 0) return 2;
  if (name.rfind("utf-32", 0) == 0 || name.rfind("UTF-32", 0) == 0) return 4;
  return 1;
}

// Offsets count from the start of data, so the buffer must begin on a code unit boundary. For the
// UTF-16LE bytes 41 0A 00 01 0D 00 0A 00 and the newline 0A 00, the hit at 1 is skipped and 6 is
// returned.
size_t FindAligned(std::string_view data, std::string_view seq, size_t unit) {
  if (unit <= 1) return data.find(seq);
  for (size_t pos = data.find(seq); pos != std::string_view::npos; pos = data.find(seq, pos + 1)) {
    if (pos % unit == 0) return pos;
  }
  return std::string_view::npos;
}

struct Match {
  size_t start;
  size_t end;
};

// Whether a later match starts after the end of the first (and not at the place of an empty one).
bool Follows(const Match& next, const Match& first) { return next.start >= first.end && next.start > first.start; }

// Up to max matches of re in text, non-overlapping, left to right.
std::vector<Match> FindMatches(const RE2& re, std::string_view text, size_t max) {
  std::vector<Match> out;
  size_t pos = 0;
  re2::StringPiece m;
  while (out.size() < max && pos <= text.size()) {
    // The whole text is passed with a start offset, not a substring, so ^ still sees the byte
    // before pos. In "20242025" a substring from 4 would let "^\d{4}" match again at 2025.
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    const size_t s = static_cast<size_t>(m.data() - text.data());
    const size_t e = s + m.size();
    out.push_back({s, e});
    pos = e > s ? e : e + 1;  // an empty match moves on by one byte
  }
  return out;
}

// Matching in the text's own encoding: positions of the decoded text mapped back to bytes.
class PatternMatcher {
 public:
  PatternMatcher(std::shared_ptr<const RE2> re, textutils::EncodingPtr enc, const log::Logger* logger)
      : re_(std::move(re)), enc_(std::move(enc)),
        logger_(logger != nullptr ? std::optional<log::Logger>(*logger) : std::nullopt),
        utf8_(enc_ == textutils::UTF8() || enc_ == textutils::UTF8Raw()) {}

  // The matches (at most max) as byte offsets of data; data may be shortened (odd last byte of a
  // decoding that failed at the end of input). decoded_ok false: decoding failed.
  struct Found {
    std::vector<Match> matches;
    std::string_view data;
    bool decoded_ok = true;
  };

  // Outside UTF-8 a text position becomes a byte offset by encoding the text before it and taking
  // the length. For "é2024" in UTF-16LE, a match at 2 to 6 in the decoded UTF-8 text becomes bytes
  // 2 to 10. That path returns at most two matches, whatever max is.
  Found Find(std::string_view data, bool at_eof, size_t max) const {
    Found f;
    f.data = data;
    if (utf8_) {
      f.matches = FindMatches(*re_, data, max);
      return f;
    }
    auto decoded = enc_->NewDecoder()->Decode(data);
    // In mid-stream a failed decoding leaves the caller waiting for more bytes. At the end none
    // will come, so an odd last byte is dropped and the rest tried again: 7 bytes become 6.
    if (!decoded.ok() && at_eof && data.size() >= 2) {
      std::string_view shorter = data.size() % 2 == 1 ? data.substr(0, data.size() - 1) : data;
      decoded = enc_->NewDecoder()->Decode(shorter);
      if (decoded.ok()) f.data = shorter;
    }
    if (!decoded.ok()) {
      f.decoded_ok = false;
      return f;
    }
    const std::string& text = decoded.value();
    std::vector<Match> in_text = FindMatches(*re_, text, max);
    if (in_text.empty()) return f;
    auto encoder = enc_->NewEncoder();
    auto offset = [&](size_t text_pos) -> Result<size_t> {
      auto enc = encoder->Encode(std::string_view(text).substr(0, text_pos));
      if (!enc.ok()) return enc.error();
      return enc.value().size();
    };
    auto s = offset(in_text[0].start);
    auto e = s.ok() ? offset(in_text[0].end) : s;
    if (!s.ok() || !e.ok()) {
      if (logger_) {
        logger_->Warn("encoding transform failed, falling back to UTF-8 matching",
                      log::Err(s.ok() ? e.error() : s.error()));
      }
      f.matches = FindMatches(*re_, f.data, 1);
      return f;
    }
    f.matches.push_back({s.value(), e.value()});
    for (size_t i = 1; i < in_text.size(); ++i) {
      if (!Follows(in_text[i], in_text[0])) continue;
      auto s2 = offset(in_text[i].start);
      auto e2 = s2.ok() ? offset(in_text[i].end) : s2;
      if (!s2.ok() || !e2.ok()) {
        if (logger_) {
          logger_->Warn("encoding transform failed for second match", log::Err(s2.ok() ? e2.error() : s2.error()));
        }
        break;
      }
      f.matches.push_back({s2.value(), e2.value()});
      break;
    }
    return f;
  }

 private:
  std::shared_ptr<const RE2> re_;
  textutils::EncodingPtr enc_;
  std::optional<log::Logger> logger_;
  // Must stay declared after enc_: members are initialised in declaration order, and this one is
  // computed from enc_.
  bool utf8_;
};

SplitFunc LineStartSplitFunc(PatternMatcher m, bool omit, bool flush_at_end) {
  return [m = std::move(m), omit, flush_at_end](std::string_view data, bool at_eof) -> Token {
    auto found = m.Find(data, at_eof, 3);
    if (!found.decoded_ok || found.matches.empty()) {
      if (!data.empty() && at_eof && flush_at_end) return Emit(data.size(), data);
      return NeedMore();
    }
    data = found.data;
    const Match first = found.matches[0];
    // Text ahead of the first match is a token of its own, and omit leaves it whole. Consuming
    // just up to the match puts the match at 0 on the next call: "xx\n2024 a" gives "xx\n" and
    // advance 3.
    if (first.start > 0) return Emit(first.start, data.substr(0, first.start));
    // A longer buffer could extend the match, so nothing is cut yet. This holds at the end of
    // input too: a lone "2024" for "^\d{4}" stays pending.
    if (first.end == data.size()) return NeedMore();
    const size_t from = omit ? first.end : first.start;
    for (size_t i = 1; i < found.matches.size(); ++i) {
      const Match& next = found.matches[i];
      if (!Follows(next, first)) continue;
      // The advance covers the pattern even when omit keeps it out of the token: "2024 a\n2025 b"
      // advances 7 with " a\n".
      return Emit(next.start, data.substr(from, next.start - from));
    }
    // The last record: flushed whole at the end of input (records before it were cut above, so
    // several records read in one go never merge into one).
    if (at_eof && flush_at_end) return Emit(data.size(), data.substr(from));
    return NeedMore();
  };
}

SplitFunc LineEndSplitFunc(PatternMatcher m, bool omit, bool flush_at_end) {
  return [m = std::move(m), omit, flush_at_end](std::string_view data, bool at_eof) -> Token {
    auto found = m.Find(data, at_eof, 1);
    if (!found.decoded_ok || found.matches.empty()) {
      if (!data.empty() && at_eof && flush_at_end) return Emit(data.size(), data);
      return NeedMore();
    }
    data = found.data;
    const Match first = found.matches[0];
    if (first.end + 1 == data.size() && !at_eof) return NeedMore();
    // For the pattern "\n", "abc\nde" consumes 4 bytes and yields "abc\n", or "abc" with omit;
    // "de" stays for a later call.
    return Emit(first.end, data.substr(0, omit ? first.start : first.end));
  };
}

Result<std::string> EncodeByte(const textutils::EncodingPtr& enc, char c) {
  auto e = enc->NewEncoder()->Encode(std::string_view(&c, 1));
  if (!e.ok()) return e.error();
  if (e.value().size() > 10) return NewError("encoded newline longer than 10 bytes");
  return e;
}

}  // namespace

Result<SplitFunc> NewlineSplitFunc(const textutils::EncodingPtr& enc, bool flush_at_end) {
  auto nl = EncodeByte(enc, '\n');
  if (!nl.ok()) return nl.error();
  auto cr = EncodeByte(enc, '\r');
  if (!cr.ok()) return cr.error();
  const size_t unit = CodeUnitSize(*enc);
  return SplitFunc([nl = std::move(nl).value(), cr = std::move(cr).value(), unit, flush_at_end](
                       std::string_view data, bool at_eof) -> Token {
    // Without this check an empty buffer at the end would be flushed as an empty token below.
    if (at_eof && data.empty()) return NeedMore();
    const size_t i = FindAligned(data, nl, unit);
    if (i == 0) return Emit(nl.size(), data.substr(0, 0));
    if (i != std::string_view::npos) {
      std::string_view token = data.substr(0, i);
      // At most one carriage return goes: "a\r\r\n" leaves "a\r". The advance below counts from
      // the newline, so the removed bytes are still consumed.
      if (token.size() >= cr.size() && token.substr(token.size() - cr.size()) == cr &&
          (token.size() - cr.size()) % unit == 0) {
        token.remove_suffix(cr.size());
      }
      return Emit(i + nl.size(), token);
    }
    if (at_eof && flush_at_end) return Emit(data.size(), data);
    return NeedMore();
  });
}

SplitFunc NoSplitFunc(int64_t max_size) {
  // A size of zero or less means no limit: everything is held until the end of input and comes out
  // as one token.
  const size_t m = max_size > 0 ? static_cast<size_t>(max_size) : 0;
  return [m](std::string_view data, bool at_eof) -> Token {
    if (m > 0 && data.size() >= m) return Emit(m, data.substr(0, m));
    if (at_eof && !data.empty()) return Emit(data.size(), data);
    return NeedMore();
  };
}

Result<SplitFunc> Config::Func(const textutils::EncodingPtr& enc, bool flush_at_end, int64_t max_log_size) const {
  return FuncWithLogger(enc, flush_at_end, max_log_size, nullptr);
}

Result<SplitFunc> Config::FuncWithLogger(const textutils::EncodingPtr& enc, bool flush_at_end, int64_t max_log_size,
                                         const log::Logger* logger) const {
  // flush_at_end plays no part on this path: NoSplitFunc gives out its tail at the end of input
  // regardless. If both patterns are set, the error names line_end_pattern.
  if (enc == textutils::Nop()) {
    if (!LineEndPattern.empty()) return NewError("line_end_pattern should not be set when using nop encoding");
    if (!LineStartPattern.empty()) return NewError("line_start_pattern should not be set when using nop encoding");
    return NoSplitFunc(max_log_size);
  }
  if (LineEndPattern.empty() && LineStartPattern.empty()) return NewlineSplitFunc(enc, flush_at_end);
  if (!LineEndPattern.empty() && !LineStartPattern.empty()) {
    return NewError("only one of line_start_pattern or line_end_pattern can be set");
  }
  const bool end = !LineEndPattern.empty();
  RE2::Options opts;
  opts.set_log_errors(false);
  // "(?m)" lets ^ and $ match at line boundaries; without it ^ would match just at the start of
  // the buffer. An RE2 object cannot be copied, so the shared pointer is what lets the split
  // function be copied.
  auto re = std::make_shared<const RE2>("(?m)" + (end ? LineEndPattern : LineStartPattern), opts);
  if (!re->ok()) {
    return Wrap(Errorf("error parsing regexp: {}", re->error()), end ? "compile line end regex" : "compile line start regex");
  }
  PatternMatcher m(re, enc, logger);
  return end ? LineEndSplitFunc(std::move(m), OmitPattern, flush_at_end)
             : LineStartSplitFunc(std::move(m), OmitPattern, flush_at_end);
}

}  // namespace kes::tramlet::split
