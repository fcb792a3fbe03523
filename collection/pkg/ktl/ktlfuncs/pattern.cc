/*
 * Builds the pattern-based editors, which rewrite a string or a map of strings in place and return
 * an empty value, and the IsMatch converter, which returns a bool. Each factory runs in two
 * stages: a create function picks getters out of the arguments and may fail at once, then the
 * closure it returns reads target, pattern and replacement afresh on each evaluation. The regex
 * editors go through Rewrite, which drives ForEachMatch and Expand; the glob editors instead
 * replace a whole value with the text from GlobReplacement. Both families share
 * CallReplaceFunction and ApplyReplaceFormat for the optional function and format.
 */
#include "collection/pkg/ktl/ktlfuncs/pattern.h"

#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"

#include <algorithm>
#include <utility>

#include "collection/pkg/ktl/ktlfuncs/glob.h"
#include "core/base/printf.h"
#include "core/base/text.h"
#include "core/pdata/pcommon/map.h"

namespace kes::ktl::ktlfuncs {

using dyn::FactoryPtr;
using dyn::FunctionContext;
using dyn::FunctionGetterPtr;
using dyn::Params;
using StrGetter = dyn::TypedGetterPtr<std::string>;

// The cause is used twice: its message becomes part of the text, and the error itself stays
// attached through WithCause.
Error InvalidPatternError(std::string_view func_name, std::string_view pattern, const Error& cause) {
  return WithCause("the regex pattern supplied to " + std::string(func_name) + " '" + text::Quote(pattern) +
                       "' is not a valid pattern: " + cause.Message(),
                   cause);
}

// Sets wrap_read_error, where NewDynamicGlob sets wrap_compile_error, so the regex and glob
// functions differ in how a failing pattern getter is reported.
Result<DynamicRegex> NewDynamicRegex(std::string func_name, StrGetter getter) {
  return DynamicRegex::New(std::move(func_name), std::move(getter),
                           [](std::string_view p) { return regex::Compile(p); }, {.wrap_read_error = true});
}

namespace {

// Width in bytes of the UTF-8 character at s[i], judged by its lead byte and confirmed by its
// continuation bytes. A truncated or malformed sequence counts as one byte, so a caller still
// advances: C3 A9 gives 2, a C3 followed by a plain letter gives 1. The index must be below
// s.size(), since s[i] is read unchecked.
size_t RuneWidth(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// The group number a template name stands for, or -1 for a name (leading zeros make a name).
int GroupNumber(std::string_view name) {
  // A lone "0" passes and means the whole match, while "01" is looked up as a name.
  if (name.size() > 1 && name[0] == '0') return -1;
  int num = 0;
  for (char c : name) {
    // The limit is tested before multiplying, so num is at most 99999999 here and the result at
    // most 999999999, which fits an int. A longer number becomes a name.
    if (c < '0' || c > '9' || num >= 100000000) return -1;
    num = num * 10 + (c - '0');
  }
  return num;
}

// Appends the template expanded against one match (groups[0] the whole match).
void Expand(std::string& out, std::string_view tmpl, const RE2& re, const re2::StringPiece* groups, int ngroups) {
  // Each round copies the text before the next '$', then consumes that '$' and what belongs to it,
  // so tmpl shrinks every time and the loop ends.
  while (!tmpl.empty()) {
    size_t d = tmpl.find('$');
    if (d == std::string_view::npos) {
      out.append(tmpl);
      return;
    }
    out.append(tmpl.substr(0, d));
    tmpl.remove_prefix(d);
    // "$$" is the escape for one dollar sign; it must be tested before the name scan, which would
    // find no name at the second '$' and emit both.
    if (tmpl.size() > 1 && tmpl[1] == '$') {
      out += '$';
      tmpl.remove_prefix(2);
      continue;
    }
    bool brace = tmpl.size() > 1 && tmpl[1] == '{';
    std::string_view rest = tmpl.substr(brace ? 2 : 1);
    size_t n = 0;
    while (n < rest.size() && regex::IsWordByte(rest[n])) ++n;
    // Without a usable name, or with a brace left unclosed, only the '$' is emitted and scanning
    // resumes right after it. The template "${a" therefore comes out unchanged.
    if (n == 0 || (brace && (n >= rest.size() || rest[n] != '}'))) {
      out += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    // The name is the longest run of word bytes, so "$1x" asks for a group named "1x" and not for
    // group 1 followed by x. Writing "${1}x" separates the two.
    std::string_view name = rest.substr(0, n);
    tmpl = rest.substr(n + (brace ? 1 : 0));
    int num = GroupNumber(name);
    if (num < 0) {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      num = it == named.end() ? -1 : it->second;
    }
    // An unknown name, a number beyond the last group and a group that took no part in the match
    // all expand to nothing. RE2 marks the last case with a null data pointer: with (a)|(b) on
    // "b", $1 is empty and $2 is "b".
    if (num >= 0 && num < ngroups && groups[num].data() != nullptr) out.append(groups[num].data(), groups[num].size());
  }
}

// Calls on_match(start, end, groups) for each match, as a global search finds them: left to
// right without overlap, an empty match right after the previous match skipped. Stops early when
// on_match returns an error, which is returned.
template <class F>
Error ForEachMatch(const RE2& re, std::string_view text, F&& on_match) {
  // Gives a null view a real address, so that an empty match has a non-null pointer and the offset
  // subtraction below is well defined.
  if (text.data() == nullptr) text = std::string_view("", 0);
  const int ngroups = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  size_t pos = 0;
  // Starts at -1 so that an empty match at offset 0 is not taken for one that touches a previous
  // match.
  std::ptrdiff_t prev_end = -1;
  while (pos <= text.size()) {
    // The whole text is passed with a start offset, not a substring, so that assertions such as \b
    // see the bytes before pos and the offsets stay relative to the full text.
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    bool accept = true;
    // An empty match at pos would be found again forever, so pos steps over one whole character,
    // or past the end to finish the loop. With a* on "baac", matches are reported at 0-0, 1-3 and
    // 4-4; the empty one at 3 touches the end of 1-3 and is dropped. Replacing with x thus gives
    // "xbxcx".
    if (end == pos) {
      if (static_cast<std::ptrdiff_t>(start) == prev_end) accept = false;
      pos += pos < text.size() ? RuneWidth(text, pos) : 1;
    } else {
      pos = end;
    }
    prev_end = static_cast<std::ptrdiff_t>(end);
    if (accept) {
      if (Error err = on_match(start, end, groups.data(), ngroups)) return err;
    }
  }
  return Error();
}

// The format step: without a format the value unchanged; otherwise the format, which must hold
// one %s and no other verb, filled with the value.
Result<std::string> ApplyReplaceFormat(const Context& ctx, TCtx tctx, const StrGetter& format, std::string value) {
  if (format == nullptr) return value;
  auto f = format->Get(ctx, tctx);
  if (!f.ok()) return f.error();
  // The dot does not match a newline in RE2 by default and the pattern is anchored at both ends,
  // so a format containing a line break is rejected. "%%" is rejected too, by the second pattern,
  // because its second character is not s.
  static const RE2 kHasVerb("^(.*?%s.*?)$");
  static const RE2 kOtherVerb("%[^s]");
  if (!RE2::PartialMatch(*f, kHasVerb) || RE2::PartialMatch(*f, kOtherVerb)) {
    return NewError("replacementFormat must be format string containing a single %s and no other format specifiers");
  }
  const text::FormatArg arg = text::FormatArg::String(value);
  return text::Sprintf(*f, std::span<const text::FormatArg>(&arg, 1));
}

// The one-field arguments record ("Input", a string getter) handed to a replacement function.
const std::shared_ptr<const Params>& InputParams() {
  // Held through a pointer that is never deleted, so the record remains usable while other statics
  // are being destroyed at exit.
  static const auto* p = new std::shared_ptr<const Params>(
      std::make_shared<const Params>(Params{{"Input", ParamKind::kStringGetter}}));
  return *p;
}

// Evaluates the named function on the input getter; the result must be a string (not_string is
// the message otherwise), then goes through the format step.
Result<std::string> CallReplaceFunction(const Context& ctx, TCtx tctx, const FunctionGetterPtr& fn, StrGetter input,
                                        const StrGetter& format, std::string_view not_string) {
  Arguments args(InputParams());
  args.Set(0, std::move(input));
  auto expr = fn->Get(args);
  if (!expr.ok()) return expr.error();
  auto v = expr->Eval(ctx, tctx);
  if (!v.ok()) return v.error();
  if (v->kind() != Kind::kString) return NewError(std::string(not_string));
  return ApplyReplaceFormat(ctx, tctx, format, std::string(v->AsString()));
}

// The optional function and format of the replace editors.
struct ReplaceFunction {
  FunctionGetterPtr fn;  // null without one
  StrGetter format;      // null without one
};
// Relies on the format parameter directly following the function parameter in the record. A format
// given without a function has no effect, because the format step is reached only through
// CallReplaceFunction.
ReplaceFunction OptionalFunction(const Arguments& a, size_t fn_index) {
  ReplaceFunction r;
  if (a.Has(fn_index)) r.fn = a.Get<FunctionGetterPtr>(fn_index);
  if (a.Has(fn_index + 1)) r.format = a.Get<StrGetter>(fn_index + 1);
  return r;
}

// The regular-expression rewrite of one text: every match replaced by the expanded template, or
// by the function's result on it. matched tells whether the expression matched at all.
struct Rewritten {
  // Kept apart from the text because a match may be replaced by identical text; callers write back
  // on matched and do not compare strings.
  bool matched = false;
  std::string text;
};
Result<Rewritten> Rewrite(const Context& ctx, TCtx tctx, const RE2& re, std::string_view input, std::string_view tmpl,
                          const ReplaceFunction& rf) {
  Rewritten out;
  out.text.reserve(input.size());
  // End of the last replaced match in input. Text between matches is copied from here, so skipped
  // empty matches need no handling: their bytes go out with the next gap or the tail.
  size_t copied = 0;
  std::string expanded;
  Error err = ForEachMatch(re, input, [&](size_t start, size_t end, const re2::StringPiece* groups, int n) -> Error {
    out.matched = true;
    out.text.append(input.substr(copied, start - copied));
    copied = end;
    if (rf.fn == nullptr) {
      Expand(out.text, tmpl, re, groups, n);
      return Error();
    }
    // The function receives the expanded template, not the raw match: with the template "id-$1"
    // and group 1 equal to "7", its input is "id-7". The separate buffer keeps that input out of
    // the result, and an error here abandons the entire rewrite.
    expanded.clear();
    Expand(expanded, tmpl, re, groups, n);
    auto r = CallReplaceFunction(ctx, tctx, rf.fn, std::make_shared<const dyn::LiteralTypedGetter<std::string>>(expanded),
                                 rf.format, "the replacement value must be a string");
    if (!r.ok()) return r.error();
    out.text += *r;
    return Error();
  });
  if (err) return err;
  out.text.append(input.substr(std::min(copied, input.size())));
  return out;
}

std::shared_ptr<const Params> MakeParams(std::initializer_list<Param> ps) { return std::make_shared<const Params>(ps); }

// The glob argument of replace_match and replace_all_matches: a failing read is returned
// unchanged, a failing compile in the invalid-pattern error.
using DynamicGlob = DynamicPattern<Glob>;
Result<DynamicGlob> NewDynamicGlob(std::string func_name, StrGetter getter) {
  return DynamicGlob::New(std::move(func_name), std::move(getter), &Glob::Compile, {.wrap_compile_error = true});
}

// The replacement text of the glob family: the replacement verbatim, or the function's result on
// it through the format step.
Result<std::string> GlobReplacement(const Context& ctx, TCtx tctx, const StrGetter& replacement,
                                    const ReplaceFunction& rf) {
  if (rf.fn == nullptr) return replacement->Get(ctx, tctx);
  return CallReplaceFunction(ctx, tctx, rf.fn, replacement, rf.format, "replacement value is not a string");
}

}  // namespace

// Needs no real context because those arguments are used only when a function is called, and none
// is given here.
std::string ReplaceAllTemplate(const RE2& re, std::string_view text, std::string_view tmpl) {
  auto r = Rewrite(Context(), nullptr, re, text, tmpl, ReplaceFunction{});
  return r.ok() ? std::move(r->text) : std::string(text);
}

FactoryPtr NewReplacePatternFactory() {
  static const auto params = MakeParams({{"Target", ParamKind::kGetSetter},
                                         {"RegexPattern", ParamKind::kStringGetter},
                                         {"Replacement", ParamKind::kStringGetter},
                                         {"Function", ParamKind::kFunctionGetter, true},
                                         {"ReplacementFormat", ParamKind::kStringGetter, true}});
  return NewStandardFactory(
      "replace_pattern", *params, "ReplacePatternFactory args must be of type *ReplacePatternArguments[K]",
      [](const FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        auto target = a.Get<dyn::GetSetterPtr>(0);
        auto re = NewDynamicRegex("replace_pattern", a.Get<StrGetter>(1));
        if (!re.ok()) return re.error();
        auto replacement = a.Get<StrGetter>(2);
        ReplaceFunction rf = OptionalFunction(a, 3);
        return ExprFunc([target, re = std::move(*re), replacement, rf](const Context& ctx, TCtx tctx) -> Result<Value> {
          auto v = target->Get(ctx, tctx);
          if (!v.ok()) return v.error();
          // A nil target ends the call before the replacement is read. A target of another
          // non-string kind is dismissed only after that read, so a failing replacement getter
          // still surfaces for it, though a failing pattern does not.
          if (v->IsNil()) return Value();
          auto tmpl = replacement->Get(ctx, tctx);
          if (!tmpl.ok()) return tmpl.error();
          if (v->kind() != Kind::kString) return Value();
          auto compiled = re.Compile(ctx, tctx);
          if (!compiled.ok()) return compiled.error();
          auto out = Rewrite(ctx, tctx, **compiled, v->AsString(), *tmpl, rf);
          if (!out.ok()) return out.error();
          // Without a match the setter is not called at all.
          if (!out->matched) return Value();
          if (Error err = target->Set(ctx, tctx, Value::Str(std::move(out->text)))) return err;
          return Value();
        });
      });
}

FactoryPtr NewReplaceAllPatternsFactory() {
  static const auto params = MakeParams({{"Target", ParamKind::kPMapGetSetter},
                                         {"Mode", ParamKind::kString},
                                         {"RegexPattern", ParamKind::kStringGetter},
                                         {"Replacement", ParamKind::kStringGetter},
                                         {"Function", ParamKind::kFunctionGetter, true},
                                         {"ReplacementFormat", ParamKind::kStringGetter, true}});
  return NewStandardFactory(
      "replace_all_patterns", *params, "ReplaceAllPatternsFactory args must be of type *ReplaceAllPatternsArguments[K]",
      [](const FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        auto target = a.Get<std::shared_ptr<const dyn::PMapGetSetter>>(0);
        const std::string& mode = a.Get<std::string>(1);
        auto re = NewDynamicRegex("replace_all_patterns", a.Get<StrGetter>(2));
        if (!re.ok()) return re.error();
        // Checked after the regex, so when both are bad the pattern error is the one reported.
        if (mode != "value" && mode != "key") {
          return NewError("invalid mode " + mode + ", must be either 'key' or 'value'");
        }
        // The closure keeps this bool and not mode, which is a reference into the arguments.
        const bool key_mode = mode == "key";
        auto replacement = a.Get<StrGetter>(3);
        ReplaceFunction rf = OptionalFunction(a, 4);
        return ExprFunc([target, key_mode, re = std::move(*re), replacement, rf](const Context& ctx,
                                                                               TCtx tctx) -> Result<Value> {
          auto m = target->Get(ctx, tctx);
          if (!m.ok()) return m.error();
          // Template and regex are resolved once, before the walk, so all entries see the same
          // pair and a failure in either leaves the map untouched.
          auto tmpl = replacement->Get(ctx, tctx);
          if (!tmpl.ok()) return tmpl.error();
          auto compiled = re.Compile(ctx, tctx);
          if (!compiled.ok()) return compiled.error();
          const RE2& rx = **compiled;
          pcommon::Map map = m->Map();
          if (!key_mode) {
            for (auto [key, val] : map.All()) {
              if (val.Type() != pcommon::ValueType::Str) continue;
              // A failing function leaves this value as it was; the walk goes on.
              auto out = Rewrite(ctx, tctx, rx, val.Str(), *tmpl, rf);
              if (out.ok() && out->matched) val.SetStr(out->text);
            }
          } else {
            // Keys are renamed by building a second map, so the one being walked gets no
            // insertions. Entries that do not match must be moved as well, because renamed then
            // takes the place of the whole map. With pattern \. and replacement _, "a.b" becomes
            // "a_b" and "c" keeps its name.
            pcommon::OwnedMap renamed = pcommon::NewMap();
            renamed.EnsureCapacity(map.Len());
            for (auto [key, val] : map.All()) {
              auto out = Rewrite(ctx, tctx, rx, key, *tmpl, rf);
              // A key whose function fails is left out.
              if (!out.ok()) continue;
              val.MoveTo(renamed.PutEmpty(out->matched ? std::string_view(out->text) : key));
            }
            renamed.MoveTo(map);
          }
          // Runs in both modes even if nothing matched, unlike replace_pattern, which sets only on
          // a match.
          if (Error err = target->Set(ctx, tctx, Value::PMap(map))) return err;
          return Value();
        });
      });
}

namespace {

// replace_match and replace_all_matches: one create function over the target's kind.
template <bool kAll>
FactoryPtr ReplaceMatchFactory(std::string name, std::string record_error) {
  static const auto params = MakeParams({{"Target", kAll ? ParamKind::kPMapGetSetter : ParamKind::kGetSetter},
                                         {"Pattern", ParamKind::kStringGetter},
                                         {"Replacement", ParamKind::kStringGetter},
                                         {"Function", ParamKind::kFunctionGetter, true},
                                         {"ReplacementFormat", ParamKind::kStringGetter, true}});
  return NewStandardFactory(
      name, *params, std::move(record_error), [name](const FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        auto glob = NewDynamicGlob(name, a.Get<StrGetter>(1));
        if (!glob.ok()) return glob.error();
        auto replacement = a.Get<StrGetter>(2);
        ReplaceFunction rf = OptionalFunction(a, 3);
        if constexpr (kAll) {
          auto target = a.Get<std::shared_ptr<const dyn::PMapGetSetter>>(0);
          return ExprFunc([target, glob = std::move(*glob), replacement, rf](const Context& ctx,
                                                                           TCtx tctx) -> Result<Value> {
            auto g = glob.Compile(ctx, tctx);
            if (!g.ok()) return g.error();
            auto m = target->Get(ctx, tctx);
            if (!m.ok()) return m.error();
            // Computed once per evaluation and before any matching, so the function runs even if
            // no value matches, and its failure fails the editor with the map unmodified. This
            // differs from replace_all_patterns, where the function runs per match and its errors
            // are absorbed.
            auto text = GlobReplacement(ctx, tctx, replacement, rf);
            if (!text.ok()) return text.error();
            pcommon::Map map = m->Map();
            for (auto [key, val] : map.All()) {
              if (val.Type() == pcommon::ValueType::Str && (*g)->Match(val.Str())) val.SetStr(*text);
            }
            if (Error err = target->Set(ctx, tctx, Value::PMap(map))) return err;
            return Value();
          });
        } else {
          auto target = a.Get<dyn::GetSetterPtr>(0);
          return ExprFunc([target, glob = std::move(*glob), replacement, rf](const Context& ctx,
                                                                           TCtx tctx) -> Result<Value> {
            auto g = glob.Compile(ctx, tctx);
            if (!g.ok()) return g.error();
            auto v = target->Get(ctx, tctx);
            if (!v.ok()) return v.error();
            auto text = GlobReplacement(ctx, tctx, replacement, rf);
            if (!text.ok()) return text.error();
            // The text has already been computed by now, so its errors are reported even for a
            // target that is not a string or does not match.
            if (v->kind() != Kind::kString || !(*g)->Match(v->AsString())) return Value();
            if (Error err = target->Set(ctx, tctx, Value::Str(std::move(*text)))) return err;
            return Value();
          });
        }
      });
}

}  // namespace

FactoryPtr NewReplaceMatchFactory() {
  return ReplaceMatchFactory<false>("replace_match", "ReplaceMatchFactory args must be of type *ReplaceMatchArguments[K]");
}

FactoryPtr NewReplaceAllMatchesFactory() {
  return ReplaceMatchFactory<true>("replace_all_matches",
                                   "ReplaceAllMatchesFactory args must be of type *ReplaceAllMatchesArguments[K]");
}

// The pattern is resolved before the target, so a bad pattern is an error even when the target has
// no value; otherwise a missing value yields false.
FactoryPtr NewIsMatchFactory() {
  static const auto params =
      MakeParams({{"Target", ParamKind::kStringLikeGetter}, {"Pattern", ParamKind::kStringGetter}});
  return NewStandardFactory("IsMatch", *params, "IsMatchFactory args must be of type *IsMatchArguments[K]",
                 [](const FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
                   auto target = a.Get<dyn::TypedGetterPtr<std::optional<std::string>>>(0);
                   auto re = NewDynamicRegex("IsMatch", a.Get<StrGetter>(1));
                   if (!re.ok()) return re.error();
                   return ExprFunc([target, re = std::move(*re)](const Context& ctx, TCtx tctx) -> Result<Value> {
                     auto compiled = re.Compile(ctx, tctx);
                     if (!compiled.ok()) return compiled.error();
                     auto v = target->Get(ctx, tctx);
                     if (!v.ok()) return v.error();
                     if (!v->has_value()) return Value::Bool(false);
                     // The search is unanchored: the pattern "b" matches "abc", and a full match
                     // needs ^ and $ in the pattern.
                     return Value::Bool(RE2::PartialMatch(**v, **compiled));
                   });
                 });
}

// Builds new factory objects on each call; an editor added here must also follow the convention of
// returning an empty value, as these four do.
std::vector<FactoryPtr> PatternEditors() {
  return {NewReplacePatternFactory(), NewReplaceAllPatternsFactory(), NewReplaceMatchFactory(),
          NewReplaceAllMatchesFactory()};
}

std::vector<FactoryPtr> PatternConverters() { return {NewIsMatchFactory()}; }

}  // namespace kes::ktl::ktlfuncs
