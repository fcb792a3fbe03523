/*
 * Wraps a split function in a closure that co-owns the state and, after each call, stores the
 * buffered byte count or resets it to zero.
 */
#include "collection/pkg/tramlet/tokenlen/tokenlen.h"

namespace kes::tramlet::tokenlen {

split::SplitFunc State::Func(const std::shared_ptr<State>& state, split::SplitFunc fn) {
  if (state == nullptr) return fn;
  return [state, fn = std::move(fn)](std::string_view data, bool at_eof) -> split::Token {
    split::Token t = fn(data, at_eof);
    state->MinimumLength = t.NeedMore() ? static_cast<int64_t>(data.size()) : 0;
    return t;
  };
}

}  // namespace kes::tramlet::tokenlen
