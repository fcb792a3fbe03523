/*
 * Resolves span enumeration symbols and kind names, and reads or writes single members of a trace
 * state text. Both kind lookups share one search and differ only in the naming function and error
 * text. Both trace state functions parse the stored text before they look at the key, so with
 * unparsable text even a key that is not a string literal gives no error.
 */
#include "collection/pkg/ktl/contexts/internal/ctxspan/ctxspan.h"

#include <array>
#include <utility>

#include "core/base/trace_context.h"

namespace kes::ctxspan {

namespace {

// Values repeat across the two enumerations (1 is both internal and OK), so the table can be
// searched by name only.
constexpr std::array<std::pair<std::string_view, int64_t>, 9> kSymbols = {{
    {"SPAN_KIND_UNSPECIFIED", 0},
    {"SPAN_KIND_INTERNAL", 1},
    {"SPAN_KIND_SERVER", 2},
    {"SPAN_KIND_CLIENT", 3},
    {"SPAN_KIND_PRODUCER", 4},
    {"SPAN_KIND_CONSUMER", 5},
    {"STATUS_CODE_UNSET", 0},
    {"STATUS_CODE_OK", 1},
    {"STATUS_CODE_ERROR", 2},
}};

template <class Name>
Result<ptrace::SpanKind> KindNamed(std::string_view s, Name name, std::string_view what) {
  // Tries the kinds 0 to 5 and compares the exact text, so case matters: "Client" gives 3,
  // "client" fails.
  for (int32_t k = 0; k <= 5; ++k) {
    if (name(static_cast<ptrace::SpanKind>(k)) == s) return static_cast<ptrace::SpanKind>(k);
  }
  return NewError(std::string(what) + std::string(s));
}

// The text of a trace_state key: only a string literal names a member.
Result<std::string_view> MemberKey(const Context& ctx, ktl::dyn::TCtx t, const ktl::Key& key) {
  auto s = key.String(ctx, t);
  if (!s.ok()) return s.error();
  if (*s == nullptr) return NewError("trace_state indexing type must be a string");
  return std::string_view(**s);
}

}  // namespace

Result<int64_t> ParseEnum(const std::string* symbol) {
  if (symbol == nullptr) return NewError("enum symbol not provided");
  for (const auto& [s, v] : kSymbols) {
    if (s == *symbol) return v;
  }
  return NewError("enum symbol, " + *symbol + ", not found");
}

Result<ptrace::SpanKind> KindFromString(std::string_view s) {
  return KindNamed(s, [](ptrace::SpanKind k) { return ptrace::String(k); }, "unknown span kind string, ");
}

Result<ptrace::SpanKind> KindFromDeprecatedString(std::string_view s) {
  return KindNamed(s, &traceutil::SpanKindStr, "unknown span kind deprecated string, ");
}

Result<ktl::Value> GetTraceStateMember(const Context& ctx, ktl::dyn::TCtx t, const ktl::Key& key,
                                       std::string_view stored) {
  auto ts = trace::TraceState::Parse(stored);
  if (!ts.ok()) return ktl::Value();
  auto k = MemberKey(ctx, t, key);
  if (!k.ok()) return k.error();
  auto v = ts->Get(*k);
  // The member is copied into its own string, since the parsed state ends with this call.
  return ktl::Value::Str(v ? std::string(*v) : std::string());
}

Error SetTraceStateMember(const Context& ctx, ktl::dyn::TCtx t, const ktl::Key& key, pcommon::TraceState stored,
                          std::string_view value) {
  auto ts = trace::TraceState::Parse(stored.AsRaw());
  if (!ts.ok()) return Error();
  auto k = MemberKey(ctx, t, key);
  if (!k.ok()) return k.error();
  // A member that the W3C rules refuse is left out, without an error.
  if (ts->Insert(*k, value)) return Error();
  // The text is rewritten only after the insert succeeded; until then all changes are in the
  // parsed copy.
  stored.FromRaw(ts->String());
  return Error();
}

}  // namespace kes::ctxspan
