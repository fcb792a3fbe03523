/*
 * Replaces the month, weekday and day-period names in a localized value with English ones, so that
 * a parser of English layouts can read it. TranslateLocalizedNames takes the tables from NamesOf,
 * which checks the tag with ReadTag, loads the names from ICU and caches them under the tag as
 * written. It then goes through the layout's elements and the value together, left to right.
 * ValidateLocale uses ReadTag alone and leaves the cache untouched. Threads share the cache under
 * a reader-writer lock, and a table set is not changed once it is in there.
 */
#include "collection/internal/coreinternal/timeutils/locale_names.h"

#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/uloc.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "collection/internal/coreinternal/timeutils/ctimefmt.h"
#include "collection/internal/coreinternal/timeutils/time_layout.h"

namespace kes::timeutils {
namespace {

// The order must match ICU's arrays, since AddNames pairs names by index. The short forms are cut
// from these.
constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// A localized name and the English text it stands for.
struct Name {
  icu::UnicodeString local;
  std::string english;
};

// One table per kind of layout element. The same local name may occur more than once, as two
// contexts and forms without a period are added.
struct LocaleNames {
  std::vector<Name> long_months, short_months, long_days, short_days, periods;
};

// Holds ICU's own spelling with underscores, such as de_DE, which is also what getBaseName
// returns.
const std::set<std::string>& AvailableLocales() {
  static const auto* s = [] {
    auto* set = new std::set<std::string>;
    const int32_t n = uloc_countAvailable();
    for (int32_t i = 0; i < n; ++i) set->insert(uloc_getAvailable(i));
    return set;
  }();
  return *s;
}

// A tag is supported when ICU has names of its own for it: a locale of its own data, or one ICU
// resolves the tag to within the same language (aliases such as iw -> he or sh -> sr_Latn,
// zh-TW -> zh_Hant_TW, or a region it has no data for: de-ZZ -> de). A tag whose names would come
// from ICU's fall-back (the root or the process's default locale: xx-ZZ, tlh, und) is not.
Result<icu::Locale> ReadTag(std::string_view tag) {
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())), st);
  if (U_FAILURE(st) || loc.isBogus()) {
    return Errorf("invalid locale '{}': language tag is not well-formed ({})", tag, u_errorName(st));
  }
  const Error unsupported = Errorf("unsupported locale '{}', value must be a supported BCP 47 language tag", tag);
  if (tag.empty() || *loc.getLanguage() == '\0') return unsupported;
  // The base name leaves out keywords from tag extensions, so they do not prevent a match; the
  // returned locale still has them.
  if (AvailableLocales().contains(loc.getBaseName())) return loc;
  icu::Locale canonical(loc);
  UErrorCode cst = U_ZERO_ERROR;
  canonical.canonicalize(cst);
  if (U_FAILURE(cst) || canonical.isBogus() || *canonical.getLanguage() == '\0') return unsupported;
  // Each step has its own status, because ICU calls do nothing when they are handed one that
  // already holds a failure.
  UErrorCode sst = U_ZERO_ERROR;
  icu::DateFormatSymbols sym(canonical, sst);
  UErrorCode vst = U_ZERO_ERROR;
  const icu::Locale valid = sym.getLocale(ULOC_VALID_LOCALE, vst);
  // Compares with the canonical language and not with that of the tag, because an alias changes
  // it. A different region is accepted.
  if (U_FAILURE(sst) || U_FAILURE(vst) || std::strcmp(valid.getLanguage(), canonical.getLanguage()) != 0) {
    return unsupported;
  }
  return canonical;
}

// Pairs names[first + i] with english[i]. first skips unused leading entries: weekdays start at 1.
// The check against count ends the loop early if ICU has fewer names than expected.
void AddNames(std::vector<Name>& out, const icu::UnicodeString* names, int32_t count, int32_t first, int32_t n,
              const char* const* english, size_t english_len) {
  for (int32_t i = 0; i < n && first + i < count; ++i) {
    icu::UnicodeString local = names[first + i];
    // An empty name would match at any position of a value.
    if (local.isEmpty()) continue;
    std::string en = english_len == 0 ? "" : english[i];
    // A length of 3 asks for abbreviations, so January becomes Jan; with other lengths the English
    // name stays whole.
    if (english_len == 3) en = en.substr(0, 3);
    out.push_back({local, en});
    // Abbreviations are often written with and without their final period.
    if (local.endsWith(icu::UnicodeString(u"."))) out.push_back({icu::UnicodeString(local, 0, local.length() - 1), en});
  }
}

Result<std::shared_ptr<const LocaleNames>> NamesOf(std::string_view tag) {
  static std::shared_mutex mu;
  static std::map<std::string, std::shared_ptr<const LocaleNames>, std::less<>> cache;
  {
    // The shared lock is released at the end of this block. Holding it until the exclusive lock
    // below would deadlock, since a shared_mutex cannot be upgraded.
    std::shared_lock lock(mu);
    if (auto it = cache.find(tag); it != cache.end()) return it->second;
  }
  Result<icu::Locale> loc = ReadTag(tag);
  // Failures are not cached, so a bad tag is read again on each call but does not make the map
  // grow.
  if (!loc.ok()) return loc.error();
  UErrorCode st = U_ZERO_ERROR;
  icu::DateFormatSymbols sym(loc.value(), st);
  if (U_FAILURE(st)) return Errorf("invalid locale '{}': {}", tag, u_errorName(st));
  auto names = std::make_shared<LocaleNames>();
  using DFS = icu::DateFormatSymbols;
  // Some languages inflect a month inside a date and not when it stands alone, as Russian does, so
  // both forms are collected.
  for (DFS::DtContextType ctx : {DFS::FORMAT, DFS::STANDALONE}) {
    int32_t n = 0;
    const icu::UnicodeString* m = sym.getMonths(n, ctx, DFS::WIDE);
    AddNames(names->long_months, m, n, 0, 12, kLongMonths, 12);
    m = sym.getMonths(n, ctx, DFS::ABBREVIATED);
    AddNames(names->short_months, m, n, 0, 12, kLongMonths, 3);
    m = sym.getWeekdays(n, ctx, DFS::WIDE);  // index 1 is Sunday
    AddNames(names->long_days, m, n, 1, 7, kLongDays, 7);
    m = sym.getWeekdays(n, ctx, DFS::ABBREVIATED);
    AddNames(names->short_days, m, n, 1, 7, kLongDays, 3);
  }
  int32_t n = 0;
  const icu::UnicodeString* ampm = sym.getAmPmStrings(n);
  static const char* const kPeriods[] = {"AM", "PM"};
  AddNames(names->periods, ampm, n, 0, 2, kPeriods, 2);
  std::unique_lock lock(mu);
  // Two threads may load the same tag at once. emplace keeps the first entry, and the later thread
  // returns its own equal tables.
  cache.emplace(std::string(tag), names);
  return std::shared_ptr<const LocaleNames>(names);
}

}  // namespace

Error ValidateLocale(std::string_view locale) {
  Result<icu::Locale> r = ReadTag(locale);
  return r.ok() ? Error() : r.error();
}

Result<std::string> TranslateLocalizedNames(std::string_view layout, std::string_view value, std::string_view locale) {
  Result<std::shared_ptr<const LocaleNames>> names = NamesOf(locale);
  if (!names.ok()) return names.error();
  const LocaleNames& ln = *names.value();
  // From here on positions count UTF-16 units and not bytes. Ill-formed UTF-8 in the value becomes
  // U+FFFD and stays so in the result.
  icu::UnicodeString v = icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
  // The search for each name begins after the previous replacement, so names must stand in the
  // value in layout order and inserted English text is not matched again.
  int32_t pos = 0;
  for (const LayoutElement& le : LayoutNameElements(layout)) {
    const std::string& elem = le.text;
    const std::vector<Name>* table = nullptr;
    if (elem == "January") table = &ln.long_months;
    if (elem == "Jan") table = &ln.short_months;
    if (elem == "Monday") table = &ln.long_days;
    if (elem == "Mon") table = &ln.short_days;
    if (elem == "PM" || elem == "pm") table = &ln.periods;
    if (table == nullptr) continue;
    // The earliest name in the value, the longest at that place.
    int32_t best_at = -1;
    const Name* best = nullptr;
    // The outer loop stops at the first position with a match, but the inner one still goes
    // through the whole table there. A name stored with and without its period thus matches with
    // it, and no stray period is left behind.
    for (int32_t i = pos; i < v.length() && best_at < 0; ++i) {
      for (const Name& nm : *table) {
        if (i + nm.local.length() > v.length()) continue;
        if (v.caseCompare(i, nm.local.length(), nm.local, U_FOLD_CASE_DEFAULT) != 0) continue;
        if (best == nullptr || nm.local.length() > best->local.length()) {
          best = &nm;
          best_at = i;
        }
      }
    }
    if (best == nullptr) return MakeError<ctimefmt::LayoutMismatchError>(std::string(value), elem, le.offset);
    std::string en = best->english;
    if (elem == "pm") {
      // Works because the English period names are plain capital letters, AM and PM.
      for (auto& c : en) c = static_cast<char>(c - 'A' + 'a');
    }
    const icu::UnicodeString repl = icu::UnicodeString::fromUTF8(en);
    v.replace(best_at, best->local.length(), repl);
    // The replacement may differ in length. In "5 März 2024" the name at 2 has four units and
    // March has five, so the search goes on at 7.
    pos = best_at + repl.length();
  }
  std::string out;
  v.toUTF8String(out);
  return out;
}

}  // namespace kes::timeutils
