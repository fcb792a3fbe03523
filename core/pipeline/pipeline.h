// Signals and pipeline identifiers: a pipeline is named "signal" or "signal/name".
#pragma once

#include <compare>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace kes::pipeline {

class Signal {
 public:
  constexpr Signal() = default;
  constexpr explicit Signal(std::string_view name) : name_(name) {}

  constexpr std::string_view String() const { return name_; }
  std::string MarshalText() const { return std::string(name_); }
  // Exactly "traces", "metrics", "logs" or "profiles".
  Error UnmarshalText(std::string_view text);

  friend constexpr bool operator==(const Signal& a, const Signal& b) { return a.name_ == b.name_; }
  friend constexpr auto operator<=>(const Signal& a, const Signal& b) { return a.name_ <=> b.name_; }

 private:
  std::string_view name_;
};

inline constexpr Signal SignalTraces{"traces"};
inline constexpr Signal SignalMetrics{"metrics"};
inline constexpr Signal SignalLogs{"logs"};
// The signal of the experimental profiles pipelines.
inline constexpr Signal SignalProfiles{"profiles"};

class ID {
 public:
  ID() = default;
  explicit ID(pipeline::Signal signal, std::string name = "") : signal_(signal), name_(std::move(name)) {}

  pipeline::Signal Signal() const { return signal_; }
  const std::string& Name() const { return name_; }

  // "signal" or "signal/name".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  Error UnmarshalText(std::string_view text);

  friend bool operator==(const ID&, const ID&) = default;
  friend auto operator<=>(const ID&, const ID&) = default;

 private:
  pipeline::Signal signal_;
  std::string name_;
};

ID NewID(Signal signal);
ID NewIDWithName(Signal signal, std::string name);

}  // namespace kes::pipeline

template <>
struct std::hash<kes::pipeline::Signal> {
  size_t operator()(const kes::pipeline::Signal& s) const noexcept { return std::hash<std::string_view>()(s.String()); }
};

template <>
struct std::hash<kes::pipeline::ID> {
  size_t operator()(const kes::pipeline::ID& id) const noexcept {
    size_t h = std::hash<std::string_view>()(id.Signal().String());
    return h ^ (std::hash<std::string>()(id.Name()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

namespace kes::pipeline {

// "telemetry type is not supported": the one value that factories return, unwrapped, for a signal
// (or connector pair) they were not given.
const Error& ErrSignalNotSupported();

}  // namespace kes::pipeline
