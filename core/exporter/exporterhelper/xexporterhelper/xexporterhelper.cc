/*
 * Builds profiles exporters on the request path of the exporter helper. NewProfiles wraps each
 * incoming batch in a ProfilesRequest and unwraps it again just before the push, then relies on
 * NewProfilesRequest, which hands both functions to the signal code shared with other exporters.
 */
#include "core/exporter/exporterhelper/xexporterhelper/xexporterhelper.h"

#include <utility>

#include "core/pipeline/pipeline.h"

namespace kes::xexporterhelper {

namespace eh = exporterhelper;

Result<std::shared_ptr<xexporter::Profiles>> NewProfiles(const Context& ctx, const exporter::Settings& set,
                                                         const component::ConfigPtr& cfg,
                                                         xconsumer::ConsumeProfilesFunc push,
                                                         const std::vector<eh::Option>& options) {
  // The configuration is only checked for presence; it is not passed on.
  if (!cfg) return NewError("nil config");
  if (!push) return NewError("nil PushProfiles");
  std::vector<eh::Option> all;
  all.reserve(options.size() + 1);
  // Must come before the caller's options: WithQueue is refused while no queue batch settings are
  // stored.
  all.push_back(eh::WithQueueBatchSettings(NewProfilesQueueBatchSettings()));
  all.insert(all.end(), options.begin(), options.end());
  auto converter = [](const Context&, const pprofile::Profiles& pd) -> Result<eh::request::RequestPtr> {
    return NewProfilesRequestFromData(pd);
  };
  // The engine hands this push only profiles requests.
  auto consume = [push = std::move(push)](const Context& c, const eh::request::RequestPtr& req) {
    // Passes a reference into the request, so the push sees the batch without a copy.
    return push(c, static_cast<const ProfilesRequest&>(*req).data());
  };
  return NewProfilesRequest(ctx, set, std::move(converter), std::move(consume), all);
}

Result<std::shared_ptr<xexporter::Profiles>> NewProfilesRequest(const Context&, const exporter::Settings& set,
                                                                RequestFromProfilesFunc converter,
                                                                RequestConsumeFunc push,
                                                                const std::vector<eh::Option>& options) {
  // The two strings name the converter in the nil error and the log field for dropped samples.
  return eh::internal::NewSignalRequest<pprofile::Profiles, xexporter::Profiles>(
      set, std::move(converter), std::move(push), options, "RequestFromProfilesFunc", "dropped_samples");
}

}  // namespace kes::xexporterhelper
