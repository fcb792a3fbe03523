// The W3C tracestate text of a span, span link or span context.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/pdata/internal/state.h"

namespace kes::pcommon {

class TraceState {
 public:
  TraceState() = default;
  TraceState(std::string* orig, pdata::internal::State* state) : orig_(orig), state_(state) {}

  // The stored text (valid until the field changes).
  std::string_view AsRaw() const { return *orig_; }

  // Stores the text unchanged, without parsing it.
  void FromRaw(std::string_view v) const {
    state_->AssertMutable();
    orig_->assign(v.data(), v.size());
  }

  // dest gets this text and this field becomes empty; onto itself nothing changes.
  void MoveTo(TraceState dest) const {
    state_->AssertMutable();
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    *dest.orig_ = std::move(*orig_);
    orig_->clear();
  }

  // dest gets a copy of this text; only dest must be writable.
  void CopyTo(TraceState dest) const {
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    *dest.orig_ = *orig_;
  }

  std::string* orig() const { return orig_; }
  pdata::internal::State* state() const { return state_; }

 private:
  std::string* orig_ = nullptr;
  pdata::internal::State* state_ = nullptr;
};

}  // namespace kes::pcommon
