// The retry_on_failure section of the log receivers.
#pragma once

#include <chrono>

namespace kes::consumerretry {

struct Config {
  bool Enabled = false;                              // enabled
  std::chrono::nanoseconds InitialInterval{};        // initial_interval: first wait before a retry
  std::chrono::nanoseconds MaxInterval{};            // max_interval: bound of the un-randomised wait
  std::chrono::nanoseconds MaxElapsedTime{};         // max_elapsed_time: budget per batch, 0 = none

  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
    v("initial_interval", InitialInterval);
    v("max_interval", MaxInterval);
    v("max_elapsed_time", MaxElapsedTime);
  }
};

// The defaults the receivers put into their default configuration: off, 1 s, 30 s, 5 min.
inline Config NewDefaultConfig() {
  return Config{false, std::chrono::seconds(1), std::chrono::seconds(30), std::chrono::minutes(5)};
}

}  // namespace kes::consumerretry
