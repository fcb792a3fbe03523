/*
 * Builds the factories for four functions that turn a string into a map: by regular expression, by
 * grok expression, by URL syntax and by user-agent rules. The lambda given to each factory
 * prepares a call site by fetching getters and setting up compiled patterns, an engine or a cache.
 * The ExprFunc it returns captures that state and does the work of one evaluation: read the
 * inputs, stop at the first error, build the map. The pattern functions fill an owned pcommon map,
 * while the other two return plain maps. State captured through a shared pointer is common to all
 * evaluations of the call site.
 */
#include "collection/pkg/ktl/ktlfuncs/extraction.h"

#include <variant>

#include "collection/internal/common/lru/lru.h"
#include "collection/internal/coreinternal/parseutils/parser.h"
#include "collection/pkg/ktl/ktlfuncs/grok.h"
#include "collection/pkg/ktl/ktlfuncs/pattern.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "collection/pkg/ktl/ktlfuncs/user_agent.h"
#include "core/base/text.h"
#include "core/pdata/pcommon/map.h"

namespace kes::ktl::ktlfuncs {

using dyn::FactoryPtr;
using dyn::FunctionContext;
using dyn::Params;
using ktlcommon::PlainList;
using ktlcommon::PlainMap;
using StrGetter = dyn::TypedGetterPtr<std::string>;

namespace {

constexpr std::string_view kNoNamedGroup = "at least 1 named capture group must be supplied in the given regex";

// A plain value of the raw data-model form.
Value FromRaw(const pcommon::RawValue& raw) {
  // The cast at the end of this call hands std::visit the variant base of RawValue, and the if
  // constexpr chain picks one branch per alternative at compile time.
  return std::visit(
      [](const auto& v) -> Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return Value::Str(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return Value::Int(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return Value::Float(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return Value::Bool(v);
        } else if constexpr (std::is_same_v<T, pcommon::RawBytes>) {
          // The iterator pair copies by length, so zero bytes inside the data are kept.
          return Value::Bytes(std::string(v.begin(), v.end()));
        } else if constexpr (std::is_same_v<T, pcommon::RawMap>) {
          auto m = std::make_shared<PlainMap>();
          // Nested maps and lists convert recursively, so the depth of the calls follows the
          // nesting of the input.
          for (const auto& [k, e] : v) m->emplace(k, FromRaw(e));
          return Value::Map(std::move(m));
        } else if constexpr (std::is_same_v<T, pcommon::RawSlice>) {
          auto l = std::make_shared<PlainList>();
          l->reserve(v.size());
          for (const auto& e : v) l->push_back(FromRaw(e));
          return Value::List(std::move(l));
        } else {
          // An alternative without a branch above becomes a default Value instead of an error, so
          // a new RawValue type needs its own branch here.
          return Value();
        }
      },
      static_cast<const pcommon::RawValue::Base&>(raw));
}

// The entries of ExtractGrokPatterns' pattern definitions added to the engine.
Error AddDefinitions(grok::Engine& engine, const std::vector<std::string>& defs) {
  // Entries are added in order and the first bad one ends the loop. Earlier entries stay in the
  // engine, which the caller then drops together with the failed call site.
  for (size_t i = 0; i < defs.size(); ++i) {
    const std::string& entry = defs[i];
    // Only the first '=' separates name and definition, so "A=b=c" defines A as "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      // Entries of up to 20 bytes are quoted whole. Longer ones are cut to 17 bytes plus three
      // dots, again 20 in total.
      std::string shown = entry.size() > 20 ? entry.substr(0, 17) + "..." : entry;
      return NewError("pattern " + text::Quote(shown) + " supplied to ExtractGrokPatterns at index " +
                      std::to_string(i) + " has incorrect format, expecting PATTERNNAME=pattern definition");
    }
    std::string_view name(entry.data(), eq);
    std::string_view def = std::string_view(entry).substr(eq + 1);
    // A colon separates the name from the field in %{NAME:field:type}, so a name holding one could
    // not be referenced. Checking before AddPattern also keeps this message free of the "failed to
    // add pattern" prefix used below.
    if (name.find(':') != std::string_view::npos) {
      return NewError("pattern ID " + text::Quote(name) + " should not contain ':'");
    }
    if (Error err = engine.AddPattern(name, def)) {
      return WithCause("failed to add pattern " + text::Quote(name) + "=" + text::Quote(def) + ": " + err.Message(),
                       err);
    }
  }
  return Error();
}

}  // namespace

FactoryPtr NewExtractPatternsFactory() {
  // Built on the first call and kept for the life of the program. The order of the entries fixes
  // the indices that the lambda passes to a.Get.
  static const auto params = std::make_shared<const Params>(
      Params{{"Target", ParamKind::kStringGetter}, {"Pattern", ParamKind::kStringGetter}});
  return NewStandardFactory(
      "ExtractPatterns", *params, "ExtractPatternsFactory args must be of type *ExtractPatternsArguments[K]",
      [](const FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        auto target = a.Get<StrGetter>(0);
        // A literal that does not compile is refused here, while the statement is being parsed. A
        // literal that compiles but has no named group gets past this point and fails at
        // evaluation.
        auto re = NewDynamicRegex("ExtractPatterns", a.Get<StrGetter>(1));
        if (!re.ok()) return re.error();
        return ExprFunc([target, re = std::move(*re)](const Context& ctx, TCtx tctx) -> Result<Value> {
          // The pattern is resolved and checked before the target is read, so when both would fail
          // the pattern's error is the one reported.
          auto compiled = re.Compile(ctx, tctx);
          if (!compiled.ok()) return compiled.error();
          const RE2& rx = **compiled;
          if (rx.NamedCapturingGroups().empty()) return NewError(std::string(kNoNamedGroup));
          auto text = target->Get(ctx, tctx);
          if (!text.ok()) return text.error();
          pcommon::OwnedMap out = pcommon::NewMap();
          // Group 0 is the whole match, so two capturing groups need three slots.
          const int n = 1 + rx.NumberOfCapturingGroups();
          std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
          // The match may start anywhere in the text unless the pattern has its own anchors.
          // Without a match the map stays empty and is still returned as a success.
          if (rx.Match(*text, 0, text->size(), RE2::UNANCHORED, groups.data(), n)) {
            for (const auto& [index, name] : rx.CapturingGroupNames()) {
              const auto& g = groups[static_cast<size_t>(index)];
              // A named group that took no part in the match has size 0 and is stored as "", so
              // its key is present after every successful match.
              out.PutStr(name, std::string_view(g.data(), g.size()));
            }
          }
          return Value::OwnedPMap(std::move(out));
        });
      });
}

FactoryPtr NewExtractGrokPatternsFactory() {
  // The trailing true marks an optional parameter, which is why the last two are tested with a.Has
  // before being read.
  static const auto params = std::make_shared<const Params>(Params{{"Target", ParamKind::kStringGetter},
                                                                   {"Pattern", ParamKind::kStringGetter},
                                                                   {"NamedCapturesOnly", ParamKind::kBool, true},
                                                                   {"PatternDefinitions", ParamKind::kStringList, true}});
  return NewStandardFactory(
      "ExtractGrokPatterns", *params, "ExtractGrokPatternsFactory args must be of type *ExtractGrokPatternsArguments[K]",
      [](const FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        auto target = a.Get<StrGetter>(0);
        auto pattern = a.Get<StrGetter>(1);
        const bool named_only = a.Has(2) && a.Get<bool>(2);
        // Each call site has its own engine, so its definitions cannot change another's. The
        // compile callback below shares ownership and keeps the engine alive after this lambda
        // returns. Definitions must go in before the pattern is created, since a literal is
        // compiled at that point.
        auto engine = std::make_shared<grok::Engine>();
        if (a.Has(3)) {
          if (Error err = AddDefinitions(*engine, a.Get<std::vector<std::string>>(3))) return err;
        }
        // A failing read is returned unchanged, a failing compile in the invalid-pattern error.
        auto dynamic = DynamicPattern<grok::Matcher>::New(
            "ExtractGrokPatterns", pattern,
            [engine, named_only](std::string_view p) { return engine->Compile(p, named_only); },
            {.wrap_compile_error = true});
        if (!dynamic.ok()) return dynamic.error();
        if (dynamic->IsLiteral() && named_only) {
          // A literal reads nothing from the context, so an empty Context and a null transform
          // context are enough. This turns a missing named group into a parse error rather than a
          // failure of each evaluation.
          auto m = dynamic->Compile(Context(), nullptr);
          if (m.ok() && !(*m)->HasNamedGroups()) return NewError(std::string(kNoNamedGroup));
        }
        return ExprFunc([target, named_only, expr = std::move(*dynamic)](const Context& ctx,
                                                                          TCtx tctx) -> Result<Value> {
          auto compiled = expr.Compile(ctx, tctx);
          if (!compiled.ok()) return compiled.error();
          const grok::MatcherPtr& m = *compiled;
          // Repeated here because a pattern given by an expression is known only at evaluation.
          // Without named_only, the names of the referenced patterns serve as keys, so the check
          // does not apply.
          if (named_only && !m->HasNamedGroups()) return NewError(std::string(kNoNamedGroup));
          auto text = target->Get(ctx, tctx);
          if (!text.ok()) return text.error();
          pcommon::OwnedMap out = pcommon::NewMap();
          // Match also converts typed fields, so text that matches can still fail, as "GET" does
          // for an int field. The partly filled map is then discarded.
          if (Error err = m->Match(*text, out)) return err;
          return Value::OwnedPMap(std::move(out));
        });
      });
}

FactoryPtr NewURLFactory() {
  static const auto params = std::make_shared<const Params>(Params{{"URI", ParamKind::kStringGetter}});
  return NewStandardFactory("URL", *params, "URLFactory args must be of type *URLArguments[K]",
                           [](const FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
                             auto uri = a.Get<StrGetter>(0);
                             return ExprFunc([uri](const Context& ctx, TCtx tctx) -> Result<Value> {
                               auto text = uri->Get(ctx, tctx);
                               if (!text.ok()) return text.error();
                               if (text->empty()) return NewError("url cannot be empty");
                               auto parts = parseutils::ParseURI(*text, true);
                               if (!parts.ok()) return parts.error();
                               // The scheme in lower case, as URL promises (the helper keeps it as
                               // written).
                               if (auto it = parts->find("url.scheme"); it != parts->end()) {
                                 // get_if gives a pointer into the map, so the rewrite happens in
                                 // place before the conversion below: "HTTPS" becomes "https".
                                 if (auto* s = std::get_if<std::string>(&it->second)) {
                                   // std::tolower is undefined for negative values other than EOF,
                                   // hence the cast to unsigned char first.
                                   for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                                 }
                               }
                               return FromRaw(pcommon::RawValue(std::move(*parts)));
                             });
                           });
}

FactoryPtr NewUserAgentFactory() {
  static const auto params = std::make_shared<const Params>(Params{{"UserAgent", ParamKind::kStringGetter}});
  return NewStandardFactory(
      "UserAgent", *params, "UserAgentFactory args must be of type *UserAgentArguments[K]",
      [](const FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        auto getter = a.Get<StrGetter>(0);
        const useragent::Parser& parser = useragent::Parser::Default();
        using Cache = lru::Cache<std::string, std::shared_ptr<const PlainMap>>;
        auto cache = std::make_shared<Cache>(kUserAgentCacheSize);
        // The parser is captured by reference and has to outlive the function. The cache is
        // captured by shared pointer, so copies of the function use the same one.
        return ExprFunc([getter, &parser, cache](const Context& ctx, TCtx tctx) -> Result<Value> {
          auto text = getter->Get(ctx, tctx);
          if (!text.ok()) return text.error();
          // Longer texts are parsed each time and never stored. This bounds the key text of a full
          // cache to 1024 * 4096 bytes, which is 4 MiB.
          const bool cacheable = text->size() <= kUserAgentCacheMaxText;
          if (cacheable) {
            // A hit returns the very map that earlier callers received, which is why the cache
            // holds pointers to const.
            if (auto hit = cache->Get(*text)) return Value::Map(std::move(*hit));
          }
          useragent::Client c = parser.ParseClient(*text);
          useragent::OS os = parser.ParseOS(*text);
          auto m = std::make_shared<PlainMap>();
          m->emplace("user_agent.name", Value::Str(std::move(c.family)));
          m->emplace("user_agent.original", Value::Str(*text));
          m->emplace("user_agent.version", Value::Str(useragent::JoinVersion({c.major, c.minor, c.patch})));
          // The os keys are left out when empty, whereas the three user_agent keys are present
          // even with an empty value.
          if (!os.family.empty()) m->emplace("os.name", Value::Str(std::move(os.family)));
          std::string os_version = useragent::JoinVersion({os.major, os.minor, os.patch, os.patch_minor});
          if (!os_version.empty()) m->emplace("os.version", Value::Str(std::move(os_version)));
          std::shared_ptr<const PlainMap> result = std::move(m);
          // The text is moved into the cache as its key, so this must stay after the last use of
          // *text. The result is passed as a copy of the pointer because the return below still
          // needs it.
          if (cacheable) cache->Add(std::move(*text), result);
          return Value::Map(std::move(result));
        });
      });
}

std::vector<FactoryPtr> ExtractionConverters() {
  return {NewExtractPatternsFactory(), NewExtractGrokPatternsFactory(), NewURLFactory(), NewUserAgentFactory()};
}

}  // namespace kes::ktl::ktlfuncs
