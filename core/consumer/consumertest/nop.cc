/*
 * Hands every caller the same no-op consumer, created on the first call.
 */
#include "core/consumer/consumertest/nop.h"

namespace kes::consumertest {

std::shared_ptr<Nop> NewNop() {
  static const auto nop = std::make_shared<Nop>();
  return nop;
}

}  // namespace kes::consumertest
