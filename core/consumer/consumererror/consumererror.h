// Consumer errors: wrappers that tell the callers of a consumer chain what to do with refused data
// without changing how the error reads. Each is found anywhere in a chain of wrapped and joined
// errors.
#pragma once

#include <utility>

#include "core/base/error.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::consumererror {

// The data must never be retried. Text: "Permanent error: <cause>".
class PermanentError final : public WrappedError {
 public:
  explicit PermanentError(Error cause) : WrappedError("Permanent error: " + cause.Message(), cause) {}
};

// The failure happened further along the pipeline. Text: the cause's text.
class DownstreamError final : public WrappedError {
 public:
  explicit DownstreamError(Error cause) : WrappedError(cause.Message(), cause) {}
};

// The cause must be an actual error.
Error NewPermanent(const Error& cause);
bool IsPermanent(const Error& err);
Error NewDownstream(const Error& cause);
bool IsDownstream(const Error& err);

// The reference that a retryable error holds on its data: taken when the error is made, dropped
// when the error goes.
void RetainData(const ptrace::Traces& td);
void ReleaseData(const ptrace::Traces& td);
void RetainData(const plog::Logs& ld);
void ReleaseData(const plog::Logs& ld);
void RetainData(const pmetric::Metrics& md);
void ReleaseData(const pmetric::Metrics& md);
void RetainData(const pprofile::Profiles& pd);
void ReleaseData(const pprofile::Profiles& pd);

// A retryable failure that carries the part of the data still to be sent. It reads as its cause.
// The error keeps the data beyond the call that refused it, so it holds a reference of its own on
// the data (see RetainData), released when the last copy of the error goes.
template <class D>
class Retryable : public WrappedError {
 public:
  Retryable(Error cause, D data) : WrappedError(cause.Message(), cause), data_(std::move(data)) { RetainData(data_); }
  ~Retryable() override { ReleaseData(data_); }
  Retryable(const Retryable&) = delete;
  Retryable& operator=(const Retryable&) = delete;

  const Error& Err() const { return cause(); }
  // The very container the error was made with.
  const D& Data() const { return data_; }

 private:
  D data_;
};

class Traces final : public Retryable<ptrace::Traces> {
 public:
  using Retryable::Retryable;
};

class Metrics final : public Retryable<pmetric::Metrics> {
 public:
  using Retryable::Retryable;
};

class Logs final : public Retryable<plog::Logs> {
 public:
  using Retryable::Retryable;
};

Error NewTraces(const Error& cause, ptrace::Traces data);
Error NewMetrics(const Error& cause, pmetric::Metrics data);
Error NewLogs(const Error& cause, plog::Logs data);

}  // namespace kes::consumererror

// The retryable error of the experimental profiles signal.
namespace kes::xconsumererror {

class Profiles final : public consumererror::Retryable<pprofile::Profiles> {
 public:
  using Retryable::Retryable;
};

Error NewProfiles(const Error& cause, pprofile::Profiles data);

}  // namespace kes::xconsumererror
