// The span context of the current span, as carried in a Context: W3C trace identifiers, flags,
// trace state and the remote flag. Tracers put the current span's context here; code that only
// needs to read or restore it (queues, propagation) uses these helpers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"

namespace kes::trace {

// A W3C tracestate: ordered list members "key=value", at most 32, keys unique.
class TraceState {
 public:
  TraceState() = default;

  // Parses the header text; an invalid text gives an error.
  static Result<TraceState> Parse(std::string_view text);

  // The header text: members joined by ",".
  std::string String() const;
  size_t Len() const { return members_.size(); }
  const std::vector<std::pair<std::string, std::string>>& Members() const { return members_; }
  // The value of key, if present.
  std::optional<std::string_view> Get(std::string_view key) const;

  // Puts the member key=value first and removes any other member with that key; when the key is
  // new and the list already holds 32 members, the last member is dropped. A key or value that the
  // W3C rules refuse gives an error ("trace state: invalid key: <key>" / "... invalid value: ...")
  // and leaves the list unchanged.
  Error Insert(std::string_view key, std::string_view value);

  friend bool operator==(const TraceState&, const TraceState&) = default;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t trace_flags = 0;
  TraceState trace_state;
  bool remote = false;

  // Both identifiers are non-zero.
  bool IsValid() const;
  bool IsSampled() const { return (trace_flags & 1) != 0; }
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// A context whose current span is a non-recording span with the given span context.
Context ContextWithSpanContext(const Context& parent, SpanContext sc);
// The span context of the context's current span; an invalid (all-zero) one when there is none.
SpanContext SpanContextFromContext(const Context& ctx);

}  // namespace kes::trace
