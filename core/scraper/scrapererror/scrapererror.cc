/*
 * Makes and recognizes partial scrape errors, and folds the errors collected during one scrape
 * into one.
 */
#include "core/scraper/scrapererror/scrapererror.h"

namespace kes::scrapererror {

Error NewPartialScrapeError(const Error& err, int failed) { return MakeError<PartialScrapeError>(err, failed); }

bool IsPartialScrapeError(const Error& err) { return errors::As<PartialScrapeError>(err) != nullptr; }

void ScrapeErrors::AddPartial(int failed, const Error& err) {
  if (!err) return;
  failed_scrape_count_ += failed;
  errs_.push_back(NewPartialScrapeError(err, failed));
}

Error ScrapeErrors::Combine() const {
  bool partial = false;
  for (const auto& e : errs_) partial = partial || IsPartialScrapeError(e);
  Error combined = Join(errs_, "; ");
  if (!partial) return combined;
  // The outer error carries the sum, 5 for counts of 2 and 3, while the recorded errors stay
  // reachable beneath it.
  return NewPartialScrapeError(combined, failed_scrape_count_);
}

}  // namespace kes::scrapererror
