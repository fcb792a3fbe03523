/*
 * Wraps a split function so that each call asks it for a token first and, when there is none,
 * compares the buffer's length with the longest seen since the last token or flush, kept in the
 * shared State.
 */
#include "collection/pkg/tramlet/flush/flush.h"

namespace kes::tramlet::flush {

split::SplitFunc State::Func(const std::shared_ptr<State>& state, split::SplitFunc fn, std::chrono::nanoseconds period,
                             std::shared_ptr<const Clock> clock) {
  if (state == nullptr || period <= std::chrono::nanoseconds::zero()) return fn;
  if (clock == nullptr) clock = SystemClock();
  return [state, fn = std::move(fn), period, clock = std::move(clock)](std::string_view data,
                                                                       bool at_eof) -> split::Token {
    split::Token t = fn(data, at_eof);
    if (t.err) return t;
    if (t.token) {
      state->LastDataChange = clock->Now();
      state->LastDataLength = 0;
      return t;
    }
    if (at_eof && data.empty()) {
      state->LastDataLength = 0;
      return split::Token{};
    }
    const auto len = static_cast<int64_t>(data.size());
    // Only growth restarts the wait.
    if (len > state->LastDataLength) {
      state->LastDataChange = clock->Now();
      state->LastDataLength = len;
      return split::Token{};
    }
    // With a period of 500 ms, 10 bytes first seen at 0 ms are still held at exactly 500 ms and go
    // out whole on the next call after that.
    if (clock->Now() - state->LastDataChange > period) {
      state->LastDataChange = clock->Now();
      state->LastDataLength = 0;
      return split::Token{data.size(), data, Error()};
    }
    return split::Token{};
  };
}

}  // namespace kes::tramlet::flush
