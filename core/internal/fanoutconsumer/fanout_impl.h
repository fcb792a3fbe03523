// The signal-independent fan-out, instantiated once per signal.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/consumer/consumer.h"
#include "core/consumer/signal.h"
#include "core/internal/fanoutconsumer/fanoutconsumer.h"

namespace kes::fanoutconsumer::internal {

// The fan-out consumer of one signal.
template <class Data>
class FanOut final : public consumer::ConsumerOf<Data, FanOut<Data>> {
 public:
  using Traits = consumer::SignalTraits<Data>;
  using Consumer = typename Traits::Consumer;

  // Splits by capability but keeps the given order within each group; every pointer must be set,
  // as each is asked here.
  explicit FanOut(std::vector<std::shared_ptr<Consumer>> consumers) {
    for (auto& c : consumers) {
      if (c->Capabilities().MutatesData) {
        mutable_.push_back(std::move(c));
      } else {
        readonly_.push_back(std::move(c));
      }
    }
  }

  consumer::Capabilities Capabilities() const override {
    // With a reader present every mutating consumer works on a copy, so the caller's batch keeps
    // its contents; with none, the last may change it.
    return consumer::Capabilities{!mutable_.empty() && readonly_.empty()};
  }

  Error ConsumeData(const Context& ctx, const Data& data) {
    std::vector<Error> errs;
    errs.reserve(mutable_.size() + readonly_.size());
    for (size_t i = 0; i < mutable_.size(); ++i) {
      bool last = i + 1 == mutable_.size();
      // The last one may take the batch itself: the earlier copies are already made and no reader
      // follows. A read-only batch is still copied.
      if (last && readonly_.empty() && !data.IsReadOnly()) {
        errs.push_back(Traits::Consume(*mutable_[i], ctx, data));
      } else {
        Data clone = Traits::New();
        data.CopyTo(clone);
        errs.push_back(Traits::Consume(*mutable_[i], ctx, clone));
      }
    }
    // One reader shares with nobody, so it needs no mark. A batch already marked is not marked
    // again, so callers on several threads that share one only read its flag here.
    if (readonly_.size() > 1 && !data.IsReadOnly()) data.MarkReadOnly();
    for (const auto& c : readonly_) errs.push_back(Traits::Consume(*c, ctx, data));
    return CombineErrors(errs);
  }

 private:
  std::vector<std::shared_ptr<Consumer>> mutable_;
  std::vector<std::shared_ptr<Consumer>> readonly_;
};

// A lone read-only consumer as it is, anything else behind a fan-out.
template <class Data>
std::shared_ptr<typename consumer::SignalTraits<Data>::Consumer> New(
    std::vector<std::shared_ptr<typename consumer::SignalTraits<Data>::Consumer>> consumers) {
  // A lone mutating consumer is wrapped so that it gets a copy when the batch is read-only.
  if (consumers.size() == 1 && !consumers[0]->Capabilities().MutatesData) return consumers[0];
  return std::make_shared<FanOut<Data>>(std::move(consumers));
}

}  // namespace kes::fanoutconsumer::internal
