// Scrape errors: how a scraper reports that a scrape failed in part. A PartialScrapeError reads as
// its cause and tells how many items failed; the data returned with it still counts. Any other
// error means the whole scrape failed.
#pragma once

#include <vector>

#include "core/base/error.h"

namespace kes::scrapererror {

class PartialScrapeError final : public WrappedError {
 public:
  PartialScrapeError(Error cause, int failed) : WrappedError(cause.Message(), cause), Failed(failed) {}

  // How many items (in practice metrics) failed to be scraped.
  const int Failed;
};

// A partial scrape error of err with that failed count; err must be an actual error.
Error NewPartialScrapeError(const Error& err, int failed);

// Whether err is, or wraps, a PartialScrapeError.
bool IsPartialScrapeError(const Error& err);

// The errors of one scrape, collected as they happen. The zero value is empty and ready. Not safe
// for concurrent use.
class ScrapeErrors {
 public:
  // Adds failed to the failed sum and records a partial scrape error of err with that count. An
  // empty err records nothing.
  void AddPartial(int failed, const Error& err);

  // No error when nothing was recorded; otherwise a partial scrape error whose text is the texts
  // of the recorded errors in order, joined by "; ", and whose Failed is the failed sum.
  Error Combine() const;

 private:
  std::vector<Error> errs_;
  int failed_scrape_count_ = 0;
};

}  // namespace kes::scrapererror
