// ExportResponse and ExportPartialSuccess: the answer to an OTLP metrics export.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/pdata/internal/records.h"
#include "core/pdata/internal/root.h"
#include "core/pdata/internal/state.h"

namespace kes::pmetricotlp {

// The partial success held inside a response, with the response's State.
class ExportPartialSuccess {
 public:
  ExportPartialSuccess() = default;
  ExportPartialSuccess(pdata::internal::ExportMetricsPartialSuccess* orig, pdata::internal::State* state)
      : orig_(orig), state_(state) {}

  int64_t RejectedDataPoints() const { return orig_->RejectedDataPoints; }
  void SetRejectedDataPoints(int64_t v) const {
    state_->AssertMutable();
    orig_->RejectedDataPoints = v;
  }
  std::string_view ErrorMessage() const { return orig_->ErrorMessage; }
  void SetErrorMessage(std::string_view v) const {
    state_->AssertMutable();
    orig_->ErrorMessage.assign(v);
  }

  // Moves this content into dest, leaving this one empty; both must be writable.
  void MoveTo(ExportPartialSuccess dest) const;
  // Replaces dest's content with a copy of this one; dest must be writable.
  void CopyTo(ExportPartialSuccess dest) const;

  pdata::internal::ExportMetricsPartialSuccess* orig() const { return orig_; }
  pdata::internal::State* state() const { return state_; }

 private:
  pdata::internal::ExportMetricsPartialSuccess* orig_ = nullptr;
  pdata::internal::State* state_ = nullptr;
};

// An export response with a State of its own; copies of the handle share it. A default-made
// handle holds no response (what a failed export gives) and must not be used.
class ExportResponse : public pdata::internal::Root<pdata::internal::ExportMetricsServiceResponse> {
 public:
  using Root::Root;

  ExportPartialSuccess PartialSuccess() const { return ExportPartialSuccess(&orig()->PartialSuccess, state()); }

  // Moves the content into dest, leaving this response empty; both must be writable.
  void MoveTo(const ExportResponse& dest) const { MoveRootTo(dest); }
  // Replaces dest's content with a deep copy; dest must be writable.
  void CopyTo(const ExportResponse& dest) const { CopyRootTo(dest); }

  // OTLP protobuf of the response (at least the two bytes of the partial-success field).
  Result<std::string> MarshalProto() const;
  // Decodes buf into the response.
  Error UnmarshalProto(std::string_view buf) const;
  // OTLP/JSON of the response into *out, which receives the bytes also when the writer reports
  // an error.
  Error MarshalJSON(std::string* out) const;
  // Decodes an OTLP/JSON document into the response (unknown members skipped).
  Error UnmarshalJSON(std::string_view buf) const;
};

// A new empty, writable response (its record from the pool when pooling is on).
ExportResponse NewExportResponse();

}  // namespace kes::pmetricotlp
