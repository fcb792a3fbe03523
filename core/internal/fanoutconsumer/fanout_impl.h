// The signal-independent fan-out, instantiated once per signal.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/consumer/consumer.h"
#include "core/internal/fanoutconsumer/fanoutconsumer.h"

namespace kes::fanoutconsumer::internal {

// The fan-out logic of one signal. Traits: Consumer (interface), Data (container), FanOut (the
// signal's consumer class around this one), static Data New(), static Error Consume(Consumer&,
// const Context&, const Data&).
template <class Traits>
class FanOut {
 public:
  using C = typename Traits::Consumer;
  using D = typename Traits::Data;

  explicit FanOut(std::vector<std::shared_ptr<C>> consumers) {
    for (auto& c : consumers) {
      if (c->Capabilities().MutatesData) {
        mutable_.push_back(std::move(c));
      } else {
        readonly_.push_back(std::move(c));
      }
    }
  }

  consumer::Capabilities Capabilities() const { return consumer::Capabilities{!mutable_.empty() && readonly_.empty()}; }

  Error ConsumeData(const Context& ctx, const D& data) {
    std::vector<Error> errs;
    errs.reserve(mutable_.size() + readonly_.size());
    for (size_t i = 0; i < mutable_.size(); ++i) {
      bool last = i + 1 == mutable_.size();
      if (last && readonly_.empty() && !data.IsReadOnly()) {
        errs.push_back(Traits::Consume(*mutable_[i], ctx, data));
      } else {
        D clone = Traits::New();
        data.CopyTo(clone);
        errs.push_back(Traits::Consume(*mutable_[i], ctx, clone));
      }
    }
    if (readonly_.size() > 1 && !data.IsReadOnly()) data.MarkReadOnly();
    for (const auto& c : readonly_) errs.push_back(Traits::Consume(*c, ctx, data));
    return CombineErrors(errs);
  }

 private:
  std::vector<std::shared_ptr<C>> mutable_;
  std::vector<std::shared_ptr<C>> readonly_;
};

template <class Traits>
std::shared_ptr<typename Traits::Consumer> New(std::vector<std::shared_ptr<typename Traits::Consumer>> consumers) {
  if (consumers.size() == 1 && !consumers[0]->Capabilities().MutatesData) return consumers[0];
  return std::make_shared<typename Traits::FanOut>(std::move(consumers));
}

}  // namespace kes::fanoutconsumer::internal
