// The signal-independent part of the routers.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/base/text.h"
#include "core/internal/fanoutconsumer/fanoutconsumer.h"
#include "core/pipeline/pipeline.h"

namespace kes::connector::internal {

// Holds the pipeline map and the fan-out function for one signal, with C as that signal's consumer
// interface. Its methods are const and leave the map as it was built; each fan-out is made from a
// fresh list of shared pointers.
template <class C>
class BaseRouter {
 public:
  using FanOut = std::function<std::shared_ptr<C>(std::vector<std::shared_ptr<C>>)>;

  BaseRouter(FanOut fanout, std::map<pipeline::ID, std::shared_ptr<C>> consumers)
      : fanout_(std::move(fanout)), consumers_(std::move(consumers)) {}

  // The fan-out over every pipeline, in the map's order.
  std::shared_ptr<C> All() const {
    std::vector<std::shared_ptr<C>> list;
    list.reserve(consumers_.size());
    for (const auto& [id, c] : consumers_) list.push_back(c);
    return fanout_(std::move(list));
  }

  // Resolves the IDs in the order given, keeping the first mention of each, and fails as a whole
  // if one is unknown.
  Result<std::shared_ptr<C>> Consumer(const std::vector<pipeline::ID>& ids) const {
    if (ids.empty()) return NewError("missing consumers");
    std::vector<pipeline::ID> seen;
    std::vector<std::shared_ptr<C>> list;
    std::vector<Error> errs;
    for (const auto& id : ids) {
      // The same pipeline asked for twice gets the data once.
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      // Noted before the lookup, so an unknown ID given twice is also reported once.
      seen.push_back(id);
      auto it = consumers_.find(id);
      if (it == consumers_.end()) {
        errs.push_back(Errorf("missing consumer: {}", text::Quote(id.String())));
      } else {
        list.push_back(it->second);
      }
    }
    // Checked only after the loop, so one call names every unknown ID. With no errors the combined
    // error is empty and the selection goes on to the fan-out.
    if (Error e = fanoutconsumer::CombineErrors(errs)) return e;
    return fanout_(std::move(list));
  }

  std::vector<pipeline::ID> PipelineIDs() const {
    std::vector<pipeline::ID> ids;
    ids.reserve(consumers_.size());
    for (const auto& [id, c] : consumers_) ids.push_back(id);
    return ids;
  }

 private:
  FanOut fanout_;
  std::map<pipeline::ID, std::shared_ptr<C>> consumers_;
};

}  // namespace kes::connector::internal
