#include "core/exporter/exporterhelper/xexporterhelper/xexporterhelper.h"

#include <utility>

#include "core/consumer/consumererror/consumererror.h"
#include "core/pipeline/pipeline.h"

namespace kes::xexporterhelper {

namespace {

namespace eh = exporterhelper;

class ProfilesExporter final : public eh::internal::SignalExporterBase<xexporter::Profiles, xconsumer::Profiles> {
 public:
  using SignalExporterBase::SignalExporterBase;
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override {
    return c_->ConsumeProfiles(ctx, pd);
  }
};

}  // namespace

Result<std::shared_ptr<xexporter::Profiles>> NewProfiles(const Context& ctx, const exporter::Settings& set,
                                                         const component::ConfigPtr& cfg,
                                                         xconsumer::ConsumeProfilesFunc push,
                                                         const std::vector<eh::Option>& options) {
  if (!cfg) return NewError("nil config");
  if (!push) return NewError("nil PushProfiles");
  std::vector<eh::Option> all;
  all.reserve(options.size() + 1);
  all.push_back(eh::WithQueueBatchSettings(NewProfilesQueueBatchSettings()));
  all.insert(all.end(), options.begin(), options.end());
  auto converter = [](const Context&, const pprofile::Profiles& pd) -> Result<eh::request::RequestPtr> {
    return NewProfilesRequestFromData(pd);
  };
  // The engine hands this push only profiles requests.
  auto consume = [push = std::move(push)](const Context& c, const eh::request::RequestPtr& req) {
    return push(c, static_cast<const ProfilesRequest&>(*req).data());
  };
  return NewProfilesRequest(ctx, set, std::move(converter), std::move(consume), all);
}

Result<std::shared_ptr<xexporter::Profiles>> NewProfilesRequest(const Context&, const exporter::Settings& set,
                                                                RequestFromProfilesFunc converter,
                                                                RequestConsumeFunc push,
                                                                const std::vector<eh::Option>& options) {
  if (!set.Logger.Core()) return NewError("nil logger");
  if (!converter) return NewError("nil RequestFromProfilesFunc");
  if (!push) return NewError("nil RequestConsumeFunc");
  auto be = eh::internal::NewBaseExporter(set, pipeline::SignalProfiles, std::move(push), options);
  if (!be.ok()) return be.error();
  std::shared_ptr<eh::internal::BaseExporter> base = std::move(be).value();
  // The exporter record owns the base exporter, and the consumer lives inside the record.
  eh::internal::BaseExporter* raw = base.get();
  auto c = xconsumer::NewProfiles(
      [raw, converter = std::move(converter)](const Context& ctx, const pprofile::Profiles& pd) -> Error {
        auto req = converter(ctx, pd);
        if (!req.ok()) {
          raw->Set.Logger.Error("Failed to convert profiles. Dropping data.",
                                log::Int64("dropped_samples", pd.SampleCount()), log::Err(req.error()));
          return consumererror::NewPermanent(req.error());
        }
        return raw->Send(ctx, *req);
      },
      base->ConsumerOptions);
  if (!c.ok()) return c.error();
  return std::shared_ptr<xexporter::Profiles>(std::make_shared<ProfilesExporter>(std::move(base), std::move(c).value()));
}

}  // namespace kes::xexporterhelper
