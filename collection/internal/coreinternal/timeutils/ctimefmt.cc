/*
 * Turns formats made of % directives into native layouts, and searches several spellings of those
 * layouts when reading a value. Validate, ToNative and Format use the one fixed layout per
 * directive in DirectiveLayouts. Parse walks the directives by recursion: IterativeParse copies
 * the literal text, TryWithSpacePadding and TryAlternative add one spelling and recurse, and only
 * a layout for the whole format reaches the caller's parse function. A failure travels back up to
 * the directive whose element it names, and that level decides whether another spelling is worth
 * trying.
 */
#include "collection/internal/coreinternal/timeutils/ctimefmt.h"

#include <re2/re2.h>

#include <map>
#include <vector>

#include "core/base/text.h"

namespace kes::timeutils::ctimefmt {
namespace {

using Elements = std::vector<std::string>;

// The keys also serve as the list of supported directives for Validate and ToNative. The map is
// built on first use and is never changed or freed.
const std::map<std::string, std::string, std::less<>>& DirectiveLayouts() {
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"%Y", "2006"}, {"%y", "06"},       {"%m", "01"},         {"%o", "_1"},       {"%q", "1"},          {"%b", "Jan"},
      {"%h", "Jan"},  {"%B", "January"},  {"%d", "02"},         {"%e", "_2"},       {"%g", "2"},          {"%a", "Mon"},
      {"%A", "Monday"}, {"%H", "15"},     {"%l", "3"},          {"%I", "03"},       {"%p", "PM"},         {"%P", "pm"},
      {"%M", "04"},   {"%S", "05"},       {"%L", "999"},        {"%f", "999999"},   {"%s", "999999999"},  {"%Z", "MST"},
      {"%z", "Z0700"}, {"%w", "-070000"}, {"%i", "-07"},        {"%j", "-07:00"},   {"%k", "-07:00:00"},  {"%D", "01/02/2006"},
      {"%x", "01/02/2006"}, {"%F", "2006-01-02"}, {"%T", "15:04:05"}, {"%X", "15:04:05"}, {"%r", "03:04:05 pm"},
      {"%R", "15:04"}, {"%n", "\n"},      {"%t", "\t"},         {"%%", "%"},        {"%c", "Mon Jan 02 15:04:05 2006"},
  };
  return *m;
}

// Spellings for reading, which take precedence over DirectiveLayouts. Each is split into elements
// and separators so that TryAlternative can compare the element named by a failure with them one
// by one. Directives absent here, such as %Y and %H, are read with their fixed layout.
const std::map<std::string, std::vector<Elements>, std::less<>>& FlexibleDirectiveLayouts() {
  static const auto* m = [] {
    auto* f = new std::map<std::string, std::vector<Elements>, std::less<>>;
    const std::vector<Elements> month = {{"1"}};
    const std::vector<Elements> day = {{"2"}};
    (*f)["%m"] = month;
    (*f)["%o"] = month;
    (*f)["%q"] = month;
    (*f)["%d"] = day;
    (*f)["%e"] = day;
    (*f)["%g"] = day;
    (*f)["%I"] = {{"3"}};
    (*f)["%M"] = {{"4"}};
    (*f)["%S"] = {{"5"}};
    // The four-digit year is tried first. For 03/05/24 the failure names 2006, which belongs to
    // this spelling, so the search moves on to the one with 06.
    const std::vector<Elements> date = {{"1", "/", "2", "/", "2006"}, {"1", "/", "2", "/", "06"}};
    (*f)["%D"] = date;
    (*f)["%x"] = date;
    (*f)["%F"] = {{"2006", "-", "1", "-", "2"}};
    const std::vector<Elements> time = {{"15", ":", "4", ":", "5"}};
    (*f)["%T"] = time;
    (*f)["%X"] = time;
    (*f)["%r"] = {{"3", ":", "4", ":", "5", " ", "pm"}};
    (*f)["%R"] = {{"15", ":", "4"}};
    (*f)["%c"] = {{"Mon", " ", "Jan", " ", "2", " ", "15", ":", "4", ":", "5", " ", "2006"}};
    return f;
  }();
  return *m;
}

// Tried in this order for %z: +0130 fits the first, +01:30 the second and +02 the third. If none
// fits, the failure of the last one is reported.
const std::vector<Elements>& OffsetAlternatives() {
  static const auto* v = new std::vector<Elements>{{"Z0700"}, {"Z07:00"}, {"Z07"}};
  return *v;
}

// pos is the byte offset of the percent sign in the format; text is the sign and the character
// after it.
struct Directive {
  size_t pos;
  std::string text;
};

// Directives left to right without overlap: "%" and any one character but a line feed.
std::vector<Directive> FindDirectives(std::string_view format) {
  std::vector<Directive> out;
  // The bound i + 1 leaves a lone percent sign at the end as literal text, and is also right for
  // an empty format.
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] == '%' && format[i + 1] != '\n') {
      out.push_back({i, std::string(format.substr(i, 2))});
      // Steps over the second character, so that %%Y is the directive %% followed by a literal Y.
      ++i;
    }
  }
  return out;
}

std::string ListMessages(const std::vector<std::string>& msgs) {
  std::string s = "[";
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i) s += ' ';
    s += msgs[i];
  }
  return s + "]";
}

// Native elements that read numbers or an offset that accepts "Z": space padding may precede them.
bool PaddableElement(std::string_view e) {
  // Names such as Jan and the separators are absent, so a failure on one of them is not retried
  // with spaces.
  static const char* const kNumeric[] = {"2006", "06", "01", "1", "_1", "02", "2", "_2", "15", "03", "3", "04", "4",
                                         "05",   "5",  "999", "999999", "999999999", "Z0700", "Z07:00", "Z07",
                                         "Z070000", "Z07:00:00"};
  for (const char* n : kNumeric) {
    if (e == n) return true;
  }
  return false;
}

// The outcome of one try. time counts only when err is empty, and layout stays empty if the walk
// ended before parse was called.
struct Attempt {
  Time time;
  std::string layout;
  Error err;
};

// Declared ahead because it and TryAlternative call each other. position is the first byte of
// format not yet copied into prefix, and next is the index of the directive to place.
Attempt IterativeParse(const std::string& prefix, std::string_view format, size_t position, const std::vector<Directive>& dirs,
                       size_t next, const ParseFunc& parse);

// Parses with one alternative; returns the index of the alternative's element that the failure
// names (the failure then names the directive instead) and the value element, or -1.
int TryAlternative(const std::string& prefix, const Elements& alt, std::string_view format, size_t position,
                   const std::vector<Directive>& dirs, size_t next, const ParseFunc& parse, Attempt* out,
                   std::string* value_elem) {
  std::string layout = prefix;
  for (const auto& e : alt) layout += e;
  *out = IterativeParse(layout, format, position, dirs, next + 1, parse);
  const std::string& d = dirs[next].text;
  if (const auto* pe = errors::As<ParseError>(out->err); pe != nullptr && !pe->LayoutElem.empty()) {
    for (size_t i = 0; i < alt.size(); ++i) {
      if (alt[i] == pe->LayoutElem) {
        *value_elem = pe->ValueElem;
        // Besides giving a readable message, the new element name stops the search further out:
        // enclosing levels compare native elements, find no match for a name like %m, and return
        // -1.
        out->err = MakeError<ParseError>(pe->Layout, pe->Value, d, pe->ValueElem, pe->Msg);
        return static_cast<int>(i);
      }
    }
  } else if (const auto* lm = errors::As<LayoutMismatchError>(out->err); lm != nullptr && !lm->LayoutElem.empty()) {
    for (size_t i = 0; i < alt.size(); ++i) {
      if (alt[i] == lm->LayoutElem) {
        *value_elem = "unknown";
        // The value element "unknown" has no leading space, so the caller will not retry this
        // failure with padding.
        out->err = MakeError<LayoutMismatchError>(lm->Value, d);
        return static_cast<int>(i);
      }
    }
  }
  // Covers success as well as a failure that belongs to another part of the layout. Callers stop
  // in both cases and keep what is in out.
  return -1;
}

// Reads values padded with spaces. For %m/%e/%Y and 03/ 5/2024 the element 2 fails on text that
// begins with a space, the space is put before it, and 1/ 2/2006 parses. The alternative is taken
// by value because it is changed here.
int TryWithSpacePadding(const std::string& prefix, Elements alt, std::string_view format, size_t position,
                        const std::vector<Directive>& dirs, size_t next, const ParseFunc& parse, Attempt* out) {
  static const RE2 kLeadingSpace("^(\\s+)");
  for (;;) {
    std::string value_elem;
    const int i = TryAlternative(prefix, alt, format, position, dirs, next, parse, out, &value_elem);
    if (i < 0) return i;
    if (!PaddableElement(alt[static_cast<size_t>(i)])) return i;
    std::string ws;
    if (!RE2::PartialMatch(value_elem, kLeadingSpace, &ws) || ws.empty()) return i;
    // Inserts the whole run of whitespace at once. The element moves up by one, so its index is
    // looked up again on the next round.
    alt.insert(alt.begin() + i, ws);
  }
}

Attempt IterativeParse(const std::string& prefix, std::string_view format, size_t position, const std::vector<Directive>& dirs,
                       size_t next, const ParseFunc& parse) {
  // All directives are placed. This is the only call of parse, so a format with an unsupported
  // directive never gets that far.
  if (next >= dirs.size()) {
    Attempt a;
    a.layout = prefix + std::string(format.substr(position));
    Result<Time> r = parse(a.layout);
    if (r.ok()) {
      a.time = std::move(r).value();
    } else {
      a.err = r.error();
    }
    return a;
  }
  const Directive& d = dirs[next];
  // Adds the literal text between the previous directive and this one.
  const std::string grown = prefix + std::string(format.substr(position, d.pos - position));
  const size_t after = d.pos + d.text.size();
  Attempt result;
  if (d.text == "%z") {
    const auto& alts = OffsetAlternatives();
    for (size_t k = 0; k < alts.size(); ++k) {
      // A negative index ends the search. Otherwise the next alternative overwrites result, which
      // therefore holds the last attempt made.
      if (TryWithSpacePadding(grown, alts[k], format, after, dirs, next, parse, &result) < 0) break;
    }
    return result;
  }
  const auto& flex = FlexibleDirectiveLayouts();
  if (auto it = flex.find(d.text); it != flex.end()) {
    for (const auto& alt : it->second) {
      if (TryWithSpacePadding(grown, alt, format, after, dirs, next, parse, &result) < 0) break;
    }
    return result;
  }
  const auto& table = DirectiveLayouts();
  if (auto it = table.find(d.text); it != table.end()) {
    // There is no second spelling to turn to, so the returned index is not needed.
    TryWithSpacePadding(grown, Elements{it->second}, format, after, dirs, next, parse, &result);
    return result;
  }
  result.err = Errorf("unsupported ctimefmt.FlexibleParse() directive: {}", d.text);
  return result;
}

}  // namespace

std::string LayoutMismatchError::Message() const {
  return "value " + text::Quote(Value) + " does not match the layout element " + text::Quote(LayoutElem);
}

// Digits are refused because native layouts are themselves written with digits: a literal 2 would
// be read as the day. The first kind of problem found is returned, but all unsupported directives
// are listed together.
Error Validate(std::string_view format) {
  static const RE2 kDecimals("\\d");
  // Needs a character before the percent sign, which it captures for the message: %S%L reports
  // S%L.
  static const RE2 kBadFraction("([^.,]%[Lfs])");
  if (RE2::PartialMatch(format, kDecimals)) return NewError("format string should not contain decimals");
  std::string m;
  if (RE2::PartialMatch(format, kBadFraction, &m)) {
    return Errorf("invalid fractional seconds directive: '{}'. must be preceded with '.' or ','", m);
  }
  std::vector<std::string> errs;
  for (const auto& d : FindDirectives(format)) {
    if (!DirectiveLayouts().contains(d.text)) errs.push_back("unsupported ctimefmt.toNative() directive: " + d.text);
  }
  if (!errs.empty()) return Errorf("invalid strptime format: {}", ListMessages(errs));
  return Error();
}

// Copies literal text unchanged and does not apply the digit and fraction checks of Validate. It
// goes on after an unsupported directive so that the error can list them all.
Result<std::string> ToNative(std::string_view format) {
  std::string out;
  std::vector<std::string> errs;
  size_t pos = 0;
  for (const auto& d : FindDirectives(format)) {
    out.append(format.substr(pos, d.pos - pos));
    if (auto it = DirectiveLayouts().find(d.text); it != DirectiveLayouts().end()) {
      out += it->second;
    } else {
      errs.push_back("unsupported ctimefmt.toNative() directive: " + d.text);
    }
    pos = d.pos + d.text.size();
  }
  out.append(format.substr(pos));
  if (!errs.empty()) return Errorf("cannot convert the strptime format to a native layout: {}", ListMessages(errs));
  return out;
}

Result<std::string> Format(std::string_view format, const Time& t) {
  Result<std::string> layout = ToNative(format);
  if (!layout.ok()) return layout.error();
  return FormatLayout(layout.value(), t);
}

// On a parse failure the caller sees its own format in the message, while the layout field still
// holds the native layout tried last. Other failures pass unchanged.
ParseResult Parse(std::string_view format, const ParseFunc& parse) {
  const std::vector<Directive> dirs = FindDirectives(format);
  Attempt a = IterativeParse("", format, 0, dirs, 0, parse);
  ParseResult r{std::move(a.time), std::move(a.layout), std::move(a.err)};
  if (const auto* pe = errors::As<ParseError>(r.err)) {
    r.err = MakeError<ParseError>(std::string(format), pe->Value, pe->LayoutElem, pe->ValueElem, pe->Msg);
  }
  return r;
}

}  // namespace kes::timeutils::ctimefmt
