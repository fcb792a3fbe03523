// The consumer of the experimental profiles signal.
#pragma once

#include "core/consumer/consumer.h"

namespace kes::xconsumer {

class Profiles {
 public:
  virtual ~Profiles() = default;
  virtual consumer::Capabilities Capabilities() const = 0;
  virtual Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) = 0;
};

using ConsumeProfilesFunc = consumer::ConsumeFunc<pprofile::Profiles>;

// As consumer::NewTraces, for profiles ("nil consumer func" without a function).
Result<std::shared_ptr<Profiles>> NewProfiles(ConsumeProfilesFunc consume, const std::vector<consumer::Option>& opts = {});
ConsumeProfilesFunc BindProfiles(std::shared_ptr<Profiles> c);

}  // namespace kes::xconsumer
