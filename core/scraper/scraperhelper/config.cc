/*
 * Checks the scrape controller's settings and reports all broken rules in one error.
 */
#include "core/scraper/scraperhelper/config.h"

#include <vector>

namespace kes::scraperhelper {

Error ValidateControllerConfig(const ControllerConfig& cfg) {
  std::vector<Error> errs;
  if (cfg.CollectionInterval <= std::chrono::nanoseconds::zero()) {
    errs.push_back(NewError("\"collection_interval\": requires positive value"));
  }
  if (cfg.Timeout < std::chrono::nanoseconds::zero()) {
    errs.push_back(NewError("\"timeout\": requires positive value"));
  }
  // With nothing collected the joined error is empty, which callers take as a valid configuration.
  return Join(errs, "; ");
}

Error ControllerConfig::Validate() const { return ValidateControllerConfig(*this); }

}  // namespace kes::scraperhelper
