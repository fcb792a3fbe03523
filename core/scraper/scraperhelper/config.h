// The settings of the scrape controller, embedded (squashed) in the configuration of every polling
// receiver, so that its keys sit at the receiver's top level.
#pragma once

#include <chrono>

#include "core/base/error.h"
#include "core/confmap/confmap.h"

namespace kes::scraperhelper {

// No defaults of its own: each receiver fills the keys in its default configuration.
struct ControllerConfig {
  // Time between the starts of two scrape cycles; must be above 0.
  std::chrono::nanoseconds CollectionInterval{};
  // Wait between Start and the first scrape cycle; 0 or less means none.
  std::chrono::nanoseconds InitialDelay{};
  // Deadline of one scrape cycle (every scraper and the hand-off to the next consumer); 0 means
  // none; must not be below 0.
  std::chrono::nanoseconds Timeout{};

  template <class V>
  void Visit(V& v) {
    v("collection_interval", CollectionInterval);
    v("initial_delay", InitialDelay);
    v("timeout", Timeout);
  }
  // ValidateControllerConfig's result.
  Error Validate() const;
};

// "\"collection_interval\": requires positive value" for an interval of 0 or less and
// "\"timeout\": requires positive value" for a negative timeout, joined by "; " when both fail.
Error ValidateControllerConfig(const ControllerConfig& cfg);

}  // namespace kes::scraperhelper
