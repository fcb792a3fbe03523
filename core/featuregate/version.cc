#include "core/featuregate/version.h"

#include <algorithm>

#include "core/base/text.h"

namespace kes::featuregate {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

// Whether s is a non-empty list of non-empty identifiers separated by ".".
bool ValidIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view ident = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (ident.empty() || !std::all_of(ident.begin(), ident.end(), IsIdentChar)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Compares two numeric identifiers of any length without overflow.
std::strong_ordering CompareNumeric(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

Result<Version> Version::Parse(std::string_view text) {
  auto malformed = [&] { return Errorf("malformed version: {}", text::Quote(text)); };
  std::string_view s = text;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);

  Version v;
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    std::string_view meta = s.substr(plus + 1);
    if (!ValidIdentifiers(meta)) return malformed();
    v.metadata_ = std::string(meta);
    s = s.substr(0, plus);
  }
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    std::string_view pre = s.substr(dash + 1);
    if (!ValidIdentifiers(pre)) return malformed();
    v.prerelease_ = std::string(pre);
    s = s.substr(0, dash);
  }
  if (s.empty()) return malformed();
  for (std::string_view seg : SplitDots(s)) {
    if (seg.empty() || !AllDigits(seg)) return malformed();
    auto n = text::ParseInt<uint64_t>(seg);
    if (!n.ok()) return malformed();
    v.segments_.push_back(*n);
  }
  while (v.segments_.size() < 3) v.segments_.push_back(0);
  return v;
}

std::string Version::String() const {
  std::string out;
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(segments_[i]);
  }
  if (!prerelease_.empty()) out += "-" + prerelease_;
  if (!metadata_.empty()) out += "+" + metadata_;
  return out;
}

std::strong_ordering Version::Compare(const Version& other) const {
  size_t n = std::max(segments_.size(), other.segments_.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t a = i < segments_.size() ? segments_[i] : 0;
    uint64_t b = i < other.segments_.size() ? other.segments_[i] : 0;
    if (a != b) return a <=> b;
  }
  if (prerelease_.empty() || other.prerelease_.empty()) {
    // No pre-release ranks above any pre-release.
    return prerelease_.empty() <=> other.prerelease_.empty();
  }
  std::vector<std::string_view> a = SplitDots(prerelease_);
  std::vector<std::string_view> b = SplitDots(other.prerelease_);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = AllDigits(a[i]);
    bool bn = AllDigits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn) {
      c = CompareNumeric(a[i], b[i]);
    } else if (an != bn) {
      c = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace kes::featuregate
