// ExportResponse and ExportPartialSuccess: the answer of an OTLP profiles export.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/pdata/internal/root.h"

namespace kes::pprofileotlp {

// The partial-success part of a response: a view sharing the response's State.
class ExportPartialSuccess {
 public:
  ExportPartialSuccess() = default;
  ExportPartialSuccess(pdata::internal::ExportProfilesPartialSuccess* orig, pdata::internal::State* state)
      : orig_(orig), state_(state) {}

  int64_t RejectedProfiles() const { return orig_->RejectedProfiles; }
  void SetRejectedProfiles(int64_t v) const {
    state_->AssertMutable();
    orig_->RejectedProfiles = v;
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

  pdata::internal::ExportProfilesPartialSuccess* orig() const { return orig_; }
  pdata::internal::State* state() const { return state_; }

 private:
  pdata::internal::ExportProfilesPartialSuccess* orig_ = nullptr;
  pdata::internal::State* state_ = nullptr;
};

class ExportResponse : public pdata::internal::Root<pdata::internal::ExportProfilesServiceResponse> {
 public:
  using Root::Root;

  ExportPartialSuccess PartialSuccess() const { return ExportPartialSuccess(&orig()->PartialSuccess, state()); }

  // Moves the content into dest, leaving this response empty; both must be writable.
  void MoveTo(const ExportResponse& dest) const { MoveRootTo(dest); }
  // Replaces dest's content with a deep copy; dest must be writable.
  void CopyTo(const ExportResponse& dest) const { CopyRootTo(dest); }

  Result<std::string> MarshalProto() const;
  Error UnmarshalProto(std::string_view buf) const;
  Result<std::string> MarshalJSON() const;
  Error UnmarshalJSON(std::string_view buf) const;
};

// A new empty, writable response (its record from the pool when pooling is on).
ExportResponse NewExportResponse();

}  // namespace kes::pprofileotlp
