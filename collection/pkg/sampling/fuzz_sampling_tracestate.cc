// libFuzzer target: tracestate headers and `ot` member values. The first byte picks which. A
// refused text gets only this package's errors (or the hexadecimal parser's, which names the
// text); an accepted one serialises to a text that parses, without error, to the same state, and
// serialising that again gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collection/pkg/sampling/tracestate.h"
#include "core/base/fatal.h"

namespace {

namespace sp = kes::sampling;

// Every part of a joined message is one of the model's errors.
void CheckMessage(const kes::Error& err) {
  const std::string full = err.Message();
  std::string_view msg = full;
  while (true) {
    const size_t sep = msg.find("; ");
    const std::string_view part = msg.substr(0, sep);
    const bool known = part == "invalid tracestate size" || part == "invalid syntax" ||
                       part == "r-value must have 14 hex digits" || part == "t-value exceeds 14 hex digits" ||
                       part == "t-value is empty" || part.starts_with("parsing \"");
    if (!known) kes::Fatal("unexpected error: " + std::string(err.Message()));
    if (sep == std::string_view::npos) return;
    msg.remove_prefix(sep + 2);
  }
}

template <class State, class ParseFn>
void RoundTrip(std::string_view in, ParseFn parse) {
  sp::Parsed<State> p = parse(in);
  if (p.error) {
    CheckMessage(p.error);
    return;
  }
  std::string text;
  p.state.Serialize(text);
  sp::Parsed<State> again = parse(text);
  if (again.error) kes::Fatal("serialised state does not parse: " + std::string(again.error.Message()));
  if (!(again.state == p.state)) kes::Fatal("serialised state parses to another state");
  std::string text2;
  again.state.Serialize(text2);
  if (text2 != text) kes::Fatal("serialisation is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    RoundTrip<sp::KestrionTraceState>(in, [](std::string_view t) { return sp::NewKestrionTraceState(t); });
  } else {
    RoundTrip<sp::W3CTraceState>(in, [](std::string_view t) { return sp::NewW3CTraceState(t); });
  }
  return 0;
}
