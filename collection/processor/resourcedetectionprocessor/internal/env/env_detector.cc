/*
 * Turns the text of an environment variable into string attributes. Detect picks the variable and
 * trims its text, then InitializeAttributeMap walks it with one regular expression, each match
 * having to start where the previous one ended. Values are percent-decoded, keys are taken as
 * written. Any text left between or after the matches is an error, and Detect then drops the pairs
 * already stored.
 */
#include "collection/processor/resourcedetectionprocessor/internal/env/env_detector.h"

#include <re2/re2.h>

#include <cstdlib>
#include <string>

#include "core/base/text.h"

namespace kes::resourcedetectionprocessor::internal::env {

namespace {

// Compiled once, on first use, and deliberately not freed, so it stays usable during program exit.
// The lazy groups leave surrounding blanks to the \s* parts and end the value at the first comma.
// The key needs at least one character, so "==x" gives the key "=", and "a=b=c" splits at the
// first "=".
const RE2& PairRE() {
  static const RE2* re = new RE2(R"(\s*([[:ascii:]]{1,256}?)\s*=\s*([[:ascii:]]{0,256}?)\s*(?:,|$))");
  return *re;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The value of a hexadecimal digit, or -1 for another character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a URL query component: "%XX" to its byte, "+" to a space. A "%" without two hexadecimal
// digits fails with "invalid URL escape \"<escape>\"".
Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A position past the end counts as a bad digit, so "%4" at the end of the text fails
      // instead of reading beyond it.
      const int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Errorf("invalid URL escape {}", text::Quote(s.substr(i, 3)));
      // "%C3" gives 12 * 16 + 3 = 195, stored as one raw byte; a multi-byte character is built
      // from several escapes.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The view points into the environment itself and holds until the variable is changed. Unset and
// empty look the same to the caller.
std::string_view Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string_view() : std::string_view(v);
}

class EnvDetector final : public Detector {
 public:
  Result<Detected> Detect(const Context&) override {
    std::string_view text = TrimSpace(Getenv(kEnvVar));
    if (text.empty()) text = TrimSpace(Getenv(kDeprecatedEnvVar));
    Detected out;
    if (text.empty()) return out;
    if (Error err = InitializeAttributeMap(out.resource.Attributes(), text)) return err;
    return out;
  }
};

}  // namespace

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings&, const DetectorConfig&, bool) {
  return std::shared_ptr<Detector>(std::make_shared<EnvDetector>());
}

Error InitializeAttributeMap(pcommon::Map attrs, std::string_view text) {
  const RE2& re = PairRE();
  re2::StringPiece groups[3];
  size_t pos = 0;
  bool matched = false;
  while (pos < text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    const size_t begin = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = begin + groups[0].size();
    // The search is unanchored and may skip text that fits no pair. With 257 "k" before "=v" the
    // match starts at 1, as a key holds at most 256 characters, and the skipped "k" is reported.
    if (begin != pos) {
      return Errorf("invalid resource format, invalid text: {}", text::Quote(text.substr(pos, begin - pos)));
    }
    matched = true;
    auto value = QueryUnescape(std::string_view(groups[2].data(), groups[2].size()));
    if (!value.ok()) {
      return WithCause(
          "invalid resource format in attribute: " + text::Quote(text.substr(begin, end - begin)) + ", err: " +
              value.error().Message(),
          value.error());
    }
    attrs.PutStr(std::string_view(groups[1].data(), groups[1].size()), *value);
    if (end == pos) break;  // a match is never empty; this only guards the loop
    pos = end;
  }
  if (!matched) return Errorf("invalid resource format: {}", text::Quote(text));
  // For "a=x,y" the match "a=x," ends at 4, and the remaining "y" has no "=", so it is reported.
  if (pos < text.size()) return Errorf("invalid resource format, invalid text: {}", text::Quote(text.substr(pos)));
  return Error();
}

}  // namespace kes::resourcedetectionprocessor::internal::env
