// The retry back-off settings of exporters. How the back-off runs belongs to the exporter helper;
// this type carries and checks the numbers.
#pragma once

#include <chrono>

#include "core/base/error.h"
#include "core/confmap/confmap.h"

namespace kes::configretry {

struct BackOffConfig {
  bool Enabled = false;
  std::chrono::nanoseconds InitialInterval{};
  double RandomizationFactor = 0;
  double Multiplier = 0;
  std::chrono::nanoseconds MaxInterval{};
  // Zero means no limit.
  std::chrono::nanoseconds MaxElapsedTime{};

  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
    v("initial_interval", InitialInterval);
    v("randomization_factor", RandomizationFactor);
    v("multiplier", Multiplier);
    v("max_interval", MaxInterval);
    v("max_elapsed_time", MaxElapsedTime);
  }
  // Checked whether or not Enabled is set; the first failing rule gives its error.
  Error Validate() const;
};

// Enabled, 5s initial interval, randomization 0.5, multiplier 1.5, 30s maximum interval, 300s
// maximum elapsed time.
BackOffConfig NewDefaultBackOffConfig();

}  // namespace kes::configretry
