/*
 * Reads version text into its parts, writes the parts back as text and orders two versions.
 * ParseSemVer works along a shrinking view: each part that has been read is cut from the front, so
 * anything left at the end makes the text invalid. CompareSemVer stops at the first number that
 * differs and turns to the pre-release text only when all three are equal. That comparison expects
 * identifiers that ValidIdentifiers has accepted, as it does not check them again.
 */
#include "collection/processor/transformprocessor/internal/traces/semver.h"

#include <algorithm>
#include <charconv>


namespace kes::transformprocessor::traces {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentifierByte(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

const Error& InvalidSemVer() {
  static const Error err = NewError("invalid semantic version");
  return err;
}

// A run of digits at the front of s, as a number; consumed from s. Fails on no digits or overflow.
bool TakeNumber(std::string_view& s, uint64_t& out) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  if (n == 0) return false;
  // The run holds digits only, so overflow is what can fail here: 18446744073709551616, one more
  // than uint64_t can hold, is refused and not wrapped.
  auto [end, ec] = std::from_chars(s.data(), s.data() + n, out);
  if (ec != std::errc() || end != s.data() + n) return false;
  s.remove_prefix(n);
  return true;
}

// Dot-separated, non-empty identifiers of letters, digits and hyphens.
bool ValidIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Two dots in a row, or a dot at either end, leave an empty identifier and fail here.
    if (id.empty() || !std::all_of(id.begin(), id.end(), IsIdentifierByte)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool AllDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit); }

// One pre-release identifier against another: numbers numerically and before any other text,
// other text byte by byte.
int CompareIdentifier(std::string_view a, std::string_view b) {
  const bool an = AllDigits(a);
  const bool bn = AllDigits(b);
  if (an && bn) {
    // Numerically without converting (identifiers may exceed 64 bits): leading zeros aside, the
    // longer number is the larger.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    // A number made only of zeros gives npos, which min cuts to the length; it becomes empty, so
    // "0" and "00" are equal.
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
  }
  if (an != bn) return an ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  // Also covers two releases, so in the tests below just one side can be empty.
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release sorts after its pre-releases
  if (b.empty()) return -1;
  while (true) {
    const size_t da = a.find('.');
    const size_t db = b.find('.');
    if (const int c = CompareIdentifier(a.substr(0, da), b.substr(0, db)); c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      // Reached by texts that differ yet rank equal, such as "rc.01" and "rc.1".
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;  // fewer identifiers sort first
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// Compares instead of subtracting, because an unsigned difference would wrap round.
int Compare3(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::string SemVer::String() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!prerelease.empty()) s += "-" + prerelease;
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<SemVer> ParseSemVer(std::string_view text) {
  if (text.size() > kMaxSemVerLength) {
    return Errorf("version string is too long (max {} bytes)", kMaxSemVerLength);
  }
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  SemVer v;
  if (!TakeNumber(s, v.major)) return InvalidSemVer();
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    if (!TakeNumber(s, v.minor)) return InvalidSemVer();
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      if (!TakeNumber(s, v.patch)) return InvalidSemVer();
    }
  }
  if (!s.empty() && s[0] == '-') {
    const size_t plus = s.find('+');
    // For "-rc.1+b" the plus is at 5, so the 4 characters "rc.1" are taken.
    v.prerelease = std::string(s.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1));
    if (!ValidIdentifiers(v.prerelease)) return InvalidSemVer();
    // Leaves the "+" in place for the next step to find.
    s.remove_prefix(plus == std::string_view::npos ? s.size() : plus);
  }
  if (!s.empty() && s[0] == '+') {
    v.build = std::string(s.substr(1));
    if (!ValidIdentifiers(v.build)) return InvalidSemVer();
    s = {};
  }
  if (!s.empty()) return InvalidSemVer();
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (int c = Compare3(a.major, b.major); c != 0) return c;
  if (int c = Compare3(a.minor, b.minor); c != 0) return c;
  if (int c = Compare3(a.patch, b.patch); c != 0) return c;
  return ComparePrerelease(a.prerelease, b.prerelease);
}

}  // namespace kes::transformprocessor::traces
