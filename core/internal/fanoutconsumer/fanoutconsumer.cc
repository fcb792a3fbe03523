/*
 * Binds the shared fan-out template to the four signal types and merges the errors of one fan-out
 * call. The template is instantiated here, so callers need only the public header.
 */
#include "core/internal/fanoutconsumer/fanoutconsumer.h"

#include "core/internal/fanoutconsumer/fanout_impl.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::fanoutconsumer {

Error CombineErrors(const std::vector<Error>& errs) {
  // Points into errs, so the lone failure is returned as the same error, without a join around it.
  const Error* only = nullptr;
  size_t n = 0;
  for (const auto& e : errs) {
    if (e) {
      only = &e;
      ++n;
    }
  }
  if (n == 0) return Error();
  if (n == 1) return *only;
  // errs goes in whole, successes included; they add no text.
  return Join(errs, "; ");
}

std::shared_ptr<consumer::Traces> NewTraces(std::vector<std::shared_ptr<consumer::Traces>> consumers) {
  return internal::New<ptrace::Traces>(std::move(consumers));
}

std::shared_ptr<consumer::Metrics> NewMetrics(std::vector<std::shared_ptr<consumer::Metrics>> consumers) {
  return internal::New<pmetric::Metrics>(std::move(consumers));
}

std::shared_ptr<consumer::Logs> NewLogs(std::vector<std::shared_ptr<consumer::Logs>> consumers) {
  return internal::New<plog::Logs>(std::move(consumers));
}

std::shared_ptr<xconsumer::Profiles> NewProfiles(std::vector<std::shared_ptr<xconsumer::Profiles>> consumers) {
  return internal::New<pprofile::Profiles>(std::move(consumers));
}

}  // namespace kes::fanoutconsumer
