/*
 * Carries a span context across process borders in text headers, in the W3C trace context and B3
 * formats. Inject writes the context's span, if valid, into a carrier; Extract parses the headers
 * and returns a new context with a remote span, or the given context unchanged when they are
 * absent or malformed. A composite runs several formats in turn, and one process-wide propagator
 * sits behind an atomic shared pointer. Parsing fills a local span context that is attached only
 * once everything has passed, so a half-read header leaves no trace.
 */
#include "core/internal/telemetrysdk/sdktrace/propagation.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "core/base/trace_context.h"

namespace kes::sdktrace {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& b) {
  std::string out;
  out.reserve(2 * N);
  for (uint8_t x : b) {
    // High half first, so 0x0a becomes "0a" and every byte gives two digits.
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 0xf]);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed in these headers
}

// Parses exactly 2*N lower-case hex digits.
template <size_t N>
bool ParseHex(std::string_view s, std::array<uint8_t, N>& out) {
  // The exact length also keeps the indexing below in bounds. On a bad digit, out may already be
  // partly written, so callers discard it on false.
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool ParseByte(std::string_view s, uint8_t& out) {
  // Parsed into a local first, so out stays untouched on failure.
  std::array<uint8_t, 1> b{};
  if (!ParseHex(s, b)) return false;
  out = b[0];
  return true;
}

class TraceContext final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    trace::SpanContext sc = trace::SpanContextFromContext(ctx);
    // Without a valid span no header is written at all, rather than one with unusable ids.
    if (!sc.IsValid()) return;
    if (sc.trace_state.Len() > 0) carrier.Set("tracestate", sc.trace_state.String());
    // Only the sampled bit goes out, as flags 01 or 00.
    carrier.Set("traceparent", "00-" + Hex(sc.trace_id) + "-" + Hex(sc.span_id) + "-" + (sc.IsSampled() ? "01" : "00"));
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    // The fixed part is 2+1+32+1+16+1+2 = 55 characters, which puts the dashes at 2, 35 and 52.
    // The length test comes first, so those indexes exist.
    std::string h = carrier.Get("traceparent");
    // version "-" trace id "-" parent id "-" flags; later versions may append fields.
    if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return ctx;
    uint8_t version = 0;
    // The standard reserves version ff as invalid.
    if (!ParseByte(std::string_view(h).substr(0, 2), version) || version == 0xff) return ctx;
    if (version == 0 && h.size() != 55) return ctx;
    // A later version may be longer, but only if a dash sets the extra fields apart from the
    // flags.
    if (version > 0 && h.size() > 55 && h[55] != '-') return ctx;
    trace::SpanContext sc;
    uint8_t flags = 0;
    if (!ParseHex(std::string_view(h).substr(3, 32), sc.trace_id) ||
        !ParseHex(std::string_view(h).substr(36, 16), sc.span_id) || !ParseByte(std::string_view(h).substr(53, 2), flags)) {
      return ctx;
    }
    // Other flag bits are dropped: 03 is kept as 1.
    sc.trace_flags = flags & 1;
    sc.remote = true;
    if (!sc.IsValid()) return ctx;
    // A malformed tracestate is left out without losing the trace and span ids already read.
    if (auto ts = trace::TraceState::Parse(carrier.Get("tracestate")); ts.ok()) sc.trace_state = std::move(*ts);
    return trace::ContextWithSpanContext(ctx, std::move(sc));
  }

  std::vector<std::string> Fields() const override { return {"traceparent", "tracestate"}; }
};

class B3 final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    trace::SpanContext sc = trace::SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    // Writes the multi-header form only, while Extract reads the single b3 header as well.
    carrier.Set("x-b3-traceid", Hex(sc.trace_id));
    carrier.Set("x-b3-spanid", Hex(sc.span_id));
    carrier.Set("x-b3-sampled", sc.IsSampled() ? "1" : "0");
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    trace::SpanContext sc;
    // A non-empty b3 header decides alone: if it is malformed, the x-b3-* headers are not tried.
    if (std::string single = carrier.Get("b3"); !single.empty()) {
      if (!ParseSingle(single, sc)) return ctx;
    } else if (!ParseMulti(carrier, sc)) {
      return ctx;
    }
    sc.remote = true;
    return trace::ContextWithSpanContext(ctx, std::move(sc));
  }

  std::vector<std::string> Fields() const override { return {"b3", "x-b3-traceid", "x-b3-spanid", "x-b3-sampled", "x-b3-flags"}; }

 private:
  // A 16- or 32-digit trace id; the short form fills the upper half with zeros.
  static bool ParseTraceID(std::string_view s, trace::SpanContext& sc) {
    if (s.size() == 16) {
      std::array<uint8_t, 8> low{};
      if (!ParseHex(s, low)) return false;
      sc.trace_id = {};
      // Bytes 8 to 15 get the short id, so its sixteen digits end up as the last sixteen of the
      // full form.
      std::copy(low.begin(), low.end(), sc.trace_id.begin() + 8);
      return true;
    }
    return ParseHex(s, sc.trace_id);
  }

  // traceid-spanid[-sampled[-parentspanid]]; a lone sampling state carries no span context.
  static bool ParseSingle(std::string_view h, trace::SpanContext& sc) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
      size_t dash = h.find('-', start);
      // The last part runs to the end of the header, and two dashes in a row give an empty part,
      // which the checks below refuse.
      parts.push_back(h.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    // A lone "0" makes one part and is refused here, so the caller's context stays as it was.
    if (parts.size() < 2 || parts.size() > 4) return false;
    if (!ParseTraceID(parts[0], sc) || !ParseHex(parts[1], sc.span_id)) return false;
    if (parts.size() >= 3) {
      // "d", the debug state, counts as sampled.
      if (parts[2] == "1" || parts[2] == "d") {
        sc.trace_flags = 1;
      } else if (parts[2] != "0") {
        return false;
      }
    }
    if (parts.size() == 4) {
      // The parent span id must be well formed but is not kept.
      std::array<uint8_t, 8> parent{};
      if (!ParseHex(parts[3], parent)) return false;
    }
    return sc.IsValid();
  }

  static bool ParseMulti(const TextMapCarrier& carrier, trace::SpanContext& sc) {
    if (!ParseTraceID(carrier.Get("x-b3-traceid"), sc) || !ParseHex(carrier.Get("x-b3-spanid"), sc.span_id)) return false;
    std::string sampled = carrier.Get("x-b3-sampled");
    if (sampled == "1" || sampled == "true") {
      sc.trace_flags = 1;
    } else if (!sampled.empty() && sampled != "0" && sampled != "false") {
      return false;
    }
    // The debug flag overrides x-b3-sampled: 0 there with flags 1 still gives a sampled span. An
    // unknown sampled value has been refused before this.
    if (carrier.Get("x-b3-flags") == "1") sc.trace_flags = 1;
    return sc.IsValid();
  }
};

class Composite final : public TextMapPropagator {
 public:
  explicit Composite(std::vector<std::shared_ptr<const TextMapPropagator>> members) : members_(std::move(members)) {}
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& m : members_) m->Inject(ctx, carrier);
  }
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    Context out = ctx;
    // Each member starts from the previous one's result, so if two find a span the later one wins,
    // and one that finds none passes the earlier span on.
    for (const auto& m : members_) out = m->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> out;
    for (const auto& m : members_) {
      // Names are not deduplicated, so two members using the same header list it twice.
      for (auto& f : m->Fields()) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> members_;
};

std::atomic<std::shared_ptr<const TextMapPropagator>>& Global() {
  // Created on first use, which C++ makes thread-safe, and starts as an empty composite that
  // injects and extracts nothing.
  static std::atomic<std::shared_ptr<const TextMapPropagator>> g{std::make_shared<Composite>(
      std::vector<std::shared_ptr<const TextMapPropagator>>{})};
  return g;
}

}  // namespace

std::shared_ptr<const TextMapPropagator> NewTraceContextPropagator() { return std::make_shared<TraceContext>(); }
std::shared_ptr<const TextMapPropagator> NewB3Propagator() { return std::make_shared<B3>(); }
std::shared_ptr<const TextMapPropagator> NewCompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> members) {
  return std::make_shared<Composite>(std::move(members));
}

// The caller's copy stays usable after another thread sets a different propagator.
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() { return Global().load(); }
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> p) {
  // A null is ignored, so GetTextMapPropagator never returns one.
  if (p) Global().store(std::move(p));
}

}  // namespace kes::sdktrace
