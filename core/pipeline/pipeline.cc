/*
 * Converts signals and pipeline IDs to and from text; ID parsing leaves the part before the slash
 * to Signal::UnmarshalText.
 */
#include "core/pipeline/pipeline.h"

#include "core/base/text.h"
#include "core/component/identifiable.h"

namespace kes::pipeline {

// Copies the matching constant, so name_ then views a string literal and not the caller's text,
// which may go away. Without a match the signal is unchanged.
Error Signal::UnmarshalText(std::string_view text) {
  for (const auto& s : {SignalTraces, SignalMetrics, SignalLogs, SignalProfiles}) {
    if (text == s.String()) {
      *this = s;
      return Error();
    }
  }
  return Errorf("unknown pipeline signal: {}", text::Quote(text));
}

std::string ID::String() const {
  std::string out(signal_.String());
  if (!name_.empty()) {
    out.push_back('/');
    out += name_;
  }
  return out;
}

Error ID::UnmarshalText(std::string_view text) {
  // Parsing into a local leaves the ID untouched when either part is refused.
  pipeline::Signal parsed;
  auto r = component::idtext::Parse(text, [&](std::string_view first) { return parsed.UnmarshalText(first); });
  if (!r.ok()) return r.error();
  signal_ = parsed;
  name_ = std::move(r.value().second);
  return Error();
}

ID NewID(Signal signal) { return ID(signal); }
ID NewIDWithName(Signal signal, std::string name) { return ID(signal, std::move(name)); }

}  // namespace kes::pipeline

namespace kes::pipeline {

const Error& ErrSignalNotSupported() {
  static const Error e = NewError("telemetry type is not supported");
  return e;
}

}  // namespace kes::pipeline
