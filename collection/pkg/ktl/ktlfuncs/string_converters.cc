/*
 * Turns parsed statement arguments into closures that compute strings, lists and booleans from
 * UTF-8 text. What is fixed at parse time, such as a case rule or a trim set, is worked out once
 * in the create function. The returned body reads its getters on each call, stops at the first
 * error and hands the texts to helpers that know nothing of statements. Two decoders, one forward
 * and one backward, count a malformed byte as one character, so the scans built on them keep
 * moving. The finished factories are gathered into one list at the end.
 */
#include "collection/pkg/ktl/ktlfuncs/string_converters.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "core/base/printf.h"
#include "core/base/text.h"

namespace kes::ktl::ktlfuncs {

namespace {

using StringLikeGetterPtr = dyn::TypedGetterPtr<std::optional<std::string>>;
using IntGetterPtr = dyn::TypedGetterPtr<int64_t>;

// One character of UTF-8 text: a byte that starts no well-formed sequence is a character of its
// own, read as U+FFFD.
struct Rune {
  UChar32 cp;
  // Bytes taken up in the source text. A malformed byte has width 1, while a real U+FFFD in the
  // text has the same cp and width 3, so loops must advance by width and not by the encoded length
  // of cp.
  size_t width;
};

// Requires i < s.size(), because U8_NEXT reads the byte at i before it checks for more. The macro
// moves j past the character, and the distance is the width: for é at offset 1, j ends at 3 and
// the width is 2.
Rune RuneAt(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto j = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(p, j, static_cast<int32_t>(s.size()), c);
  // On malformed input j may have moved over several bytes, so it is ignored and the width is set
  // to 1. The bytes E2 82 before an A therefore give two U+FFFD characters and then the A.
  if (c < 0) return {0xFFFD, 1};
  return {c, static_cast<size_t>(j) - i};
}

// The character that ends at end.
Rune RuneBefore(std::string_view s, size_t end) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto j = static_cast<int32_t>(end);
  UChar32 c;
  // Moves j back to the first byte of the character, never below 0. The caller must pass end > 0,
  // as the byte before end is read at once.
  U8_PREV(p, 0, j, c);
  // Same one-byte rule as in RuneAt, so both directions cut malformed text alike.
  if (c < 0) return {0xFFFD, 1};
  return {c, end - static_cast<size_t>(j)};
}

// s without the leading and trailing characters for which drop is true.
template <class Pred>
std::string_view TrimRunes(std::string_view s, Pred drop) {
  // The leading scan fixes begin first; the trailing scan then works only on what is left.
  size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = RuneAt(s, begin);
    if (!drop(r.cp)) break;
    begin += r.width;
  }
  size_t end = s.size();
  // Stopping at begin keeps a text made only of dropped characters from being walked past its
  // start: for "xxxx" with x dropped, begin is already 4 and the result is empty.
  while (end > begin) {
    const Rune r = RuneBefore(s, end);
    if (!drop(r.cp)) break;
    end -= r.width;
  }
  // The result is a view into s, so a caller copies it if it must outlive that text.
  return s.substr(begin, end - begin);
}

// Uses the Unicode White_Space property, so U+00A0 and U+2003 go as well as tabs and spaces. The
// snake and camel rules start with it; the Trim converter has its own character set instead.
std::string_view TrimSpace(std::string_view s) {
  return TrimRunes(s, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

// Every character mapped by a simple (one-to-one) case mapping.
std::string MapCase(std::string_view s, UChar32 (*map)(UChar32)) {
  std::string out;
  // Only a starting size. The output can grow, as each malformed byte becomes the three bytes of
  // U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // A byte below 0x80 is a whole character in UTF-8, so it is mapped without decoding.
    if (b < 0x80) {
      out.push_back(static_cast<char>(map(b)));
      ++i;
      continue;
    }
    const Rune r = RuneAt(s, i);
    // The mapped character is encoded anew and may differ in length from the source, which is why
    // i moves by the source width and not by what was appended.
    text::AppendRune(out, static_cast<uint32_t>(map(r.cp)));
    i += r.width;
  }
  return out;
}

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The word separators shared by the snake and camel rules. Other punctuation is not a separator:
// snake keeps it, camel drops it.
bool IsSeparator(char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; }
char LowerASCII(char c) { return IsUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }
char UpperASCII(char c) { return IsLower(c) ? static_cast<char>(c - ('a' - 'A')) : c; }

// The class of an ASCII letter or digit: 'u', 'l', 'd'; 0 for every other byte.
char ClassOf(char c) {
  if (IsUpper(c)) return 'u';
  if (IsLower(c)) return 'l';
  if (IsDigit(c)) return 'd';
  // The bytes of a non-ASCII character end here too, so they never form a word boundary: "héllo"
  // gets no underscore around é.
  return 0;
}

// A string value of the text.
Value Text(std::string s) { return Value::Str(std::move(s)); }

// A converter of Target and a second string getter, read in that order.
using PairBody = Value (*)(std::string_view target, std::string_view second);
// The body is a plain function pointer, so a lambda passed here cannot capture, and it returns a
// Value rather than a Result, so the only failures are those of the two getters.
dyn::FactoryPtr NewPairFactory(std::string name, std::string second, std::string record_error, PairBody body) {
  return NewStandardFactory(
      std::move(name), {Param{"Target", ParamKind::kStringGetter}, Param{std::move(second), ParamKind::kStringGetter}},
      std::move(record_error), [body](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        return ExprFunc([target = a.Get<StringGetterPtr>(0), other = a.Get<StringGetterPtr>(1), body](
                            const Context& ctx, TCtx t) -> Result<Value> {
          auto s = target->Get(ctx, t);
          // Returning here leaves the second getter unread, so when both arguments are bad the
          // target's error is the one reported.
          if (!s.ok()) return s.error();
          auto o = other->Get(ctx, t);
          if (!o.ok()) return o.error();
          return body(*s, *o);
        });
      });
}

Value SplitText(std::string_view s, std::string_view delim) {
  auto list = std::make_shared<ktlcommon::TypedList>();
  // Set before any piece is added, so a list that stays empty still has its element kind.
  list->elem = ktlcommon::ElemKind::kString;
  // An empty delimiter needs its own loop: find would match it at from every time, from would not
  // advance, and the search below would not end.
  if (delim.empty()) {
    for (size_t i = 0; i < s.size();) {
      const size_t w = RuneAt(s, i).width;
      // The piece is a copy of the source bytes and not of the decoded character, so a malformed
      // byte stays as it was instead of becoming U+FFFD.
      list->strs.emplace_back(s.substr(i, w));
      i += w;
    }
  } else {
    size_t from = 0;
    // Matches do not overlap, since the next search starts behind the delimiter. "aaa" cut by "aa"
    // matches at 0, gives an empty piece, sets from to 2 and leaves "a" as the tail.
    for (size_t at = s.find(delim); at != std::string_view::npos; at = s.find(delim, from)) {
      list->strs.emplace_back(s.substr(from, at - from));
      from = at + delim.size();
    }
    // The tail is added even when empty. So an empty text cut by "," gives one empty piece, and
    // "a::b::" cut by "::" gives three pieces, the last one empty.
    list->strs.emplace_back(s.substr(from));
  }
  return Value::Typed(std::move(list));
}

// Expects start >= 0 and length >= 1, which the Substring body checks before calling.
Result<Value> Substring(std::string_view s, int64_t start, int64_t length, bool utf8_safe) {
  const auto n = static_cast<int64_t>(s.size());
  // The length is compared with n - start rather than adding start and length, as that sum could
  // overflow for a length near the int64 maximum. The first test makes sure that n - start is not
  // negative.
  if (start > n || length > n - start) {
    return NewError(fmt::format("invalid range for substring function, start({})+length({}) cannot be greater than "
                                "the length of target string({})",
                                start, length, n));
  }
  // At most n after the check above, so the sum cannot overflow.
  int64_t end = start + length;
  // Start moves forward and end moves back, so a character cut by either bound is left out whole.
  // In "héllo", where é is bytes 1 and 2, start 2 with length 2 gives bounds 2 and 4; start moves
  // to 3 and the result is "l".
  if (utf8_safe) {
    // A byte of the form 10xxxxxx lies inside a character. The lambda indexes s directly, so both
    // loops compare the index with n first; end may equal n, which is a valid bound but not a
    // readable byte.
    auto continuation = [&](int64_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    while (start < n && continuation(start)) ++start;
    while (start < end && end < n && continuation(end)) --end;
    // Start can pass end when the range lies inside one character: in "€", three bytes long, start
    // 1 and length 1 give end 2 while start moves to 3. Without this line the negative count would
    // turn into a huge size and substr would return the rest of the text.
    if (end < start) end = start;
  }
  return Text(std::string(s.substr(start, end - start)));
}

// A case rule of ConvertCase.
using CaseRule = std::string (*)(std::string_view);
// Names match exactly, case included, so "Upper" yields nullopt and the caller turns that into a
// parse error.
std::optional<CaseRule> CaseRuleOf(std::string_view name) {
  if (name == "lower") return &ToLowerText;
  if (name == "upper") return &ToUpperText;
  if (name == "snake") return &ToSnakeText;
  if (name == "camel") return &ToCamelText;
  return std::nullopt;
}

// The rule is a template argument so that each instance is an ordinary function that fits
// TextBody, which has no room for captured state.
template <CaseRule rule>
Result<Value> CaseBody(std::string_view s) {
  return Text(rule(s));
}

// The printf argument of a value; type names and texts it needs are kept in store.
text::FormatArg FormatArgOf(const Value& v, std::deque<std::string>& store) {
  switch (v.kind()) {
    case Kind::kNil: return text::FormatArg::Nil();
    case Kind::kBool: return text::FormatArg::Bool(v.AsBool());
    case Kind::kInt: return text::FormatArg::Int(v.AsInt());
    // Printed like any integer; the type name matters for %T and for the mismatch markers.
    case Kind::kPlatformInt: return text::FormatArg::Int(v.AsInt()).WithTypeName("int");
    case Kind::kUint8: return text::FormatArg::Uint(static_cast<uint64_t>(v.AsInt())).WithTypeName("uint8");
    case Kind::kFloat: return text::FormatArg::Float(v.AsFloat());
    case Kind::kString: return text::FormatArg::String(v.AsString());
    case Kind::kBytes: return text::FormatArg::Bytes(v.AsBytes());
    default: {
      // Maps, lists, times, durations, objects: their %v text under their type name.
      const std::string& type = store.emplace_back(ktlcommon::TypeName(v));
      const std::string& body = store.emplace_back(ktlcommon::FormatValue(v));
      return text::FormatArg::Other(type, body);
    }
  }
}

}  // namespace

// The ICU simple mapping looks at one code point, without locale or context: İ becomes a plain i,
// and Σ at the end of a word becomes σ and not the final form.
std::string ToLowerText(std::string_view s) { return MapCase(s, &u_tolower); }
// A character without a single upper-case counterpart stays as it is, such as ß.
std::string ToUpperText(std::string_view s) { return MapCase(s, &u_toupper); }

// Walks bytes, comparing each with its successor, and puts an underscore where the class changes
// between upper case, lower case and digit.
std::string ToSnakeText(std::string_view in) {
  const std::string_view s = TrimSpace(in);
  std::string out;
  // Leaves room for underscores at half the text's length; a text with more of them just makes the
  // string grow.
  out.reserve(s.size() + s.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char cls = ClassOf(c);
    const char next = i + 1 < s.size() ? ClassOf(s[i + 1]) : 0;
    // Two neighbours of different classes (letters of different case, or a letter and a digit).
    if (cls != 0 && next != 0 && cls != next) {
      // The last capital of a run belongs to the word that follows. In "JSONData" the D has N
      // before it and a after it, so the underscore goes in front of it: "json_data". In "fooBar"
      // the B follows an o, whose own step has already written the underscore.
      if (cls == 'u' && next == 'l' && i > 0 && IsUpper(s[i - 1])) out.push_back('_');
      out.push_back(LowerASCII(c));
      // Covers the other changes, where the new word starts after c: "a1B" writes a_, then 1_,
      // then b. A capital before a lower-case letter is excluded, as the two belong to one word.
      if (cls == 'l' || cls == 'd' || next == 'd') out.push_back('_');
      continue;
    }
    // Each separator gives its own underscore, so two spaces give two. Bytes that are neither
    // letters nor separators pass through unchanged.
    out.push_back(IsSeparator(c) ? '_' : LowerASCII(c));
  }
  return out;
}

std::string ToCamelText(std::string_view in) {
  const std::string_view s = TrimSpace(in);
  std::string out;
  out.reserve(s.size());
  // Starts true so that the first letter is raised like the start of any word.
  bool capitalise = true;
  bool previous_upper = false;
  for (const char c : s) {
    if (IsUpper(c) || IsLower(c)) {
      if (capitalise) {
        out.push_back(UpperASCII(c));
      } else {
        // Inside a word a capital is lowered only if the input character before it was a capital
        // too: "FOO" becomes "Foo", while the B of "fooBar" stays and keeps the word visible.
        out.push_back(IsUpper(c) && previous_upper ? LowerASCII(c) : c);
      }
      capitalise = false;
    } else if (IsDigit(c)) {
      out.push_back(c);
      // A digit ends a word, so the next letter is raised: "foo1bar" becomes "Foo1Bar".
      capitalise = true;
    } else {
      // Separators are dropped and start a new word; other bytes are dropped.
      capitalise = IsSeparator(c);
    }
    // Follows the input and not the output, and is updated for dropped bytes as well. In "A!B" the
    // "!" resets it, so the B stays a capital.
    previous_upper = IsUpper(c);
  }
  return out;
}

std::string FormatValues(std::string_view format, std::span<const Value> values) {
  // Holds type names and texts for the arguments, so it must live until Sprintf has returned.
  std::deque<std::string> store;
  std::vector<Value> plain;
  // With the space reserved, adding a value does not move the earlier ones, so arguments already
  // built from plain.back() stay valid.
  plain.reserve(values.size());
  std::vector<text::FormatArg> args;
  args.reserve(values.size());
  for (const Value& v : values) {
    // An attribute value prints as the plain value it holds.
    plain.push_back(v.kind() == Kind::kPValue ? ktlcommon::GetValue(v.AsPValue()) : v);
    args.push_back(FormatArgOf(plain.back(), store));
  }
  return text::Sprintf(format, args);
}

dyn::FactoryPtr NewConcatFactory() {
  return NewStandardFactory(
      "Concat", {Param{"Vals", ParamKind::kStringLikeGetterList}, Param{"Delimiter", ParamKind::kStringGetter}},
      "ConcatFactory args must be of type *ConcatArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        return ExprFunc([vals = a.Get<std::vector<StringLikeGetterPtr>>(0), delimiter = a.Get<StringGetterPtr>(1)](
                            const Context& ctx, TCtx t) -> Result<Value> {
          // Read before the values, and even when there are none, so a bad delimiter fails an
          // empty list too and hides any error in the values.
          auto d = delimiter->Get(ctx, t);
          if (!d.ok()) return d.error();
          std::string out;
          for (size_t i = 0; i < vals.size(); ++i) {
            auto s = vals[i]->Get(ctx, t);
            if (!s.ok()) return s.error();
            if (i > 0) out += *d;
            // A nil value counts as an item of its own and gets its delimiter like the others;
            // only a getter failure stops the join.
            out += s->has_value() ? std::string_view(**s) : std::string_view("<nil>");
          }
          return Text(std::move(out));
        });
      });
}

dyn::FactoryPtr NewSplitFactory() {
  return NewPairFactory("Split", "Delimiter", "SplitFactory args must be of type *SplitArguments[K]", &SplitText);
}

dyn::FactoryPtr NewSubstringFactory() {
  return NewStandardFactory(
      "Substring",
      {Param{"Target", ParamKind::kStringGetter}, Param{"Start", ParamKind::kIntGetter},
       Param{"Length", ParamKind::kIntGetter}, Param{"Utf8Safe", ParamKind::kBool, true}},
      "SubstringFactory args must be of type *SubstringArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        // A literal flag, so it is settled once at parse time. Left out, it means plain byte
        // positions, which may cut a character in two.
        const bool utf8_safe = a.GetOptional<bool>(3).GetOr(false);
        return ExprFunc([target = a.Get<StringGetterPtr>(0), start = a.Get<IntGetterPtr>(1),
                         length = a.Get<IntGetterPtr>(2), utf8_safe](const Context& ctx, TCtx t) -> Result<Value> {
          // The bounds are read and checked before the target.
          auto from = start->Get(ctx, t);
          if (!from.ok()) return from.error();
          if (*from < 0) return NewError(fmt::format("invalid start for substring function, {} cannot be negative", *from));
          auto len = length->Get(ctx, t);
          if (!len.ok()) return len.error();
          // A length of zero is an error and not an empty result, so an empty string can only come
          // from the moved bounds of the utf8_safe mode.
          if (*len < 1) {
            return NewError(fmt::format("invalid length for substring function, {} cannot be negative or zero", *len));
          }
          auto s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          return Substring(*s, *from, *len, utf8_safe);
        });
      });
}

dyn::FactoryPtr NewConvertCaseFactory() {
  return NewStandardFactory(
      "ConvertCase", {Param{"Target", ParamKind::kStringGetter}, Param{"ToCase", ParamKind::kString}},
      "ConvertCaseFactory args must be of type *ConvertCaseArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        const auto& to_case = a.Get<std::string>(1);
        // The rule is looked up once here, so an unknown name fails the statement when it is
        // parsed and evaluation just calls a stored function pointer.
        auto rule = CaseRuleOf(to_case);
        if (!rule) return NewError("invalid case: " + to_case + ", allowed cases are: lower, upper, snake, camel");
        return ExprFunc([target = a.Get<StringGetterPtr>(0), rule = *rule](const Context& ctx, TCtx t) -> Result<Value> {
          auto s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          return Text(rule(*s));
        });
      });
}

// Shares ToLowerText with ConvertCase, so its result equals that of ConvertCase with "lower"; the
// other three case converters pair up the same way.
dyn::FactoryPtr NewToLowerCaseFactory() {
  return NewTextFactory("ToLowerCase", "ToLowerCaseFactory args must be of type *ToLowerCaseArguments[K]",
                        &CaseBody<&ToLowerText>);
}

dyn::FactoryPtr NewToUpperCaseFactory() {
  return NewTextFactory("ToUpperCase", "ToUpperCaseFactory args must be of type *ToUpperCaseArguments[K]",
                        &CaseBody<&ToUpperText>);
}

dyn::FactoryPtr NewToSnakeCaseFactory() {
  return NewTextFactory("ToSnakeCase", "ToSnakeCaseFactory args must be of type *ToSnakeCaseArguments[K]",
                        &CaseBody<&ToSnakeText>);
}

dyn::FactoryPtr NewToCamelCaseFactory() {
  return NewTextFactory("ToCamelCase", "ToCamelCaseFactory args must be of type *ToCamelCaseArguments[K]",
                        &CaseBody<&ToCamelText>);
}

dyn::FactoryPtr NewTrimFactory() {
  return NewStandardFactory(
      "Trim", {Param{"Target", ParamKind::kStringGetter}, Param{"Replacement", ParamKind::kString, true}},
      "TrimFactory args must be of type *TrimArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        // The set's characters, read once (a byte that starts no character stands for U+FFFD).
        const std::string set = a.GetOptional<std::string>(1).GetOr(" ");
        // Holds code points and not bytes, so a multi-byte character such as é is matched whole.
        // Duplicates do no harm.
        std::vector<UChar32> cut;
        for (size_t i = 0; i < set.size();) {
          const Rune r = RuneAt(set, i);
          cut.push_back(r.cp);
          i += r.width;
        }
        return ExprFunc([target = a.Get<StringGetterPtr>(0), cut = std::move(cut)](const Context& ctx,
                                                                                   TCtx t) -> Result<Value> {
          auto s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          // Only an explicit empty replacement gets here, since leaving it out gives one space.
          // Nothing can be cut, so the text is moved out without a scan.
          if (cut.empty()) return Text(std::move(*s));
          // A malformed byte in the text is compared as U+FFFD, so it is cut if the set has that
          // character or a malformed byte of its own.
          return Text(std::string(TrimRunes(*s, [&cut](UChar32 c) {
            for (UChar32 x : cut) {
              if (x == c) return true;
            }
            return false;
          })));
        });
      });
}

dyn::FactoryPtr NewTrimPrefixFactory() {
  return NewPairFactory("TrimPrefix", "Prefix", "TrimPrefixFactory args must be of type *TrimPrefixArguments[K]",
                        [](std::string_view s, std::string_view p) {
                          // Takes off one occurrence only: "aab" without the prefix "a" is "ab".
                          // The starts_with test also keeps the substr offset within the text.
                          return Text(std::string(s.starts_with(p) ? s.substr(p.size()) : s));
                        });
}

dyn::FactoryPtr NewTrimSuffixFactory() {
  return NewPairFactory("TrimSuffix", "Suffix", "TrimSuffixFactory args must be of type *TrimSuffixArguments[K]",
                        [](std::string_view s, std::string_view x) {
                          // The subtraction cannot wrap below zero, because ends_with is true only
                          // if x is no longer than s.
                          return Text(std::string(s.ends_with(x) ? s.substr(0, s.size() - x.size()) : s));
                        });
}

dyn::FactoryPtr NewHasPrefixFactory() {
  // Compares bytes, so case matters. An empty prefix matches every text, the empty one included.
  return NewPairFactory("HasPrefix", "Prefix", "HasPrefixFactory args must be of type *HasPrefixArguments[K]",
                        [](std::string_view s, std::string_view p) { return Value::Bool(s.starts_with(p)); });
}

dyn::FactoryPtr NewHasSuffixFactory() {
  return NewPairFactory("HasSuffix", "Suffix", "HasSuffixFactory args must be of type *HasSuffixArguments[K]",
                        [](std::string_view s, std::string_view x) { return Value::Bool(s.ends_with(x)); });
}

dyn::FactoryPtr NewFormatFactory() {
  return NewStandardFactory(
      "Format", {Param{"Format", ParamKind::kString}, Param{"Vals", ParamKind::kGetterList}},
      "FormatFactory args must be of type *FormatArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        return ExprFunc([format = a.Get<std::string>(0), vals = a.Get<std::vector<GetterPtr>>(1)](
                            const Context& ctx, TCtx t) -> Result<Value> {
          // The values are all collected before anything is rendered, so a failing getter gives an
          // error and no partly formatted text.
          std::vector<Value> values;
          values.reserve(vals.size());
          for (const auto& g : vals) {
            auto v = g->Get(ctx, t);
            if (!v.ok()) return v.error();
            values.push_back(std::move(*v));
          }
          return Text(FormatValues(format, values));
        });
      });
}

// Each call builds new factories. A new converter must be added here as well to be part of the
// list, at the place the standard order gives it.
std::vector<dyn::FactoryPtr> StringConverters() {
  return {NewConcatFactory(),     NewConvertCaseFactory(), NewHasPrefixFactory(),   NewHasSuffixFactory(),
          NewSplitFactory(),      NewFormatFactory(),      NewSubstringFactory(),   NewTrimFactory(),
          NewTrimPrefixFactory(), NewTrimSuffixFactory(),  NewToCamelCaseFactory(), NewToLowerCaseFactory(),
          NewToSnakeCaseFactory(), NewToUpperCaseFactory()};
}

}  // namespace kes::ktl::ktlfuncs
