#include "core/processor/processorhelper/xprocessorhelper/xprocessorhelper.h"

#include "core/processor/processorhelper/processorhelper.h"

namespace kes::xprocessorhelper {

Option WithStart(component::StartFunc start) {
  return Option([start = std::move(start)](baseSettings& s) { s.StartFunc = start; });
}

Option WithShutdown(component::ShutdownFunc shutdown) {
  return Option([shutdown = std::move(shutdown)](baseSettings& s) { s.ShutdownFunc = shutdown; });
}

Option WithCapabilities(consumer::Capabilities capabilities) {
  return Option(
      [capabilities](baseSettings& s) { s.consumerOptions.push_back(consumer::WithCapabilities(capabilities)); });
}

baseSettings fromOptions(const std::vector<Option>& options) {
  baseSettings s;
  s.consumerOptions.push_back(consumer::WithCapabilities(consumer::Capabilities{.MutatesData = true}));
  for (const auto& o : options) o.apply(s);
  return s;
}

namespace {

class profilesProcessor final : public xprocessor::Profiles {
 public:
  profilesProcessor(baseSettings settings, std::shared_ptr<xconsumer::Profiles> next, ProcessProfilesFunc fn)
      : startFunc_(std::move(settings.StartFunc)),
        shutdownFunc_(std::move(settings.ShutdownFunc)),
        capabilities_(consumer::NewBaseImpl(settings.consumerOptions).Cap),
        next_(std::move(next)),
        fn_(std::move(fn)) {}

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return startFunc_.Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override { return shutdownFunc_.Shutdown(ctx); }
  consumer::Capabilities Capabilities() const override { return capabilities_; }

  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override {
    Result<pprofile::Profiles> out = fn_(ctx, pd);
    if (!out.ok()) {
      if (errors::Is(out.error(), processorhelper::ErrSkipRestOfPipeline())) return Error();
      return out.error();
    }
    return next_->ConsumeProfiles(ctx, *out);
  }

 private:
  component::StartFunc startFunc_;
  component::ShutdownFunc shutdownFunc_;
  consumer::Capabilities capabilities_;
  std::shared_ptr<xconsumer::Profiles> next_;
  ProcessProfilesFunc fn_;
};

}  // namespace

Result<std::shared_ptr<xprocessor::Profiles>> NewProfiles(const Context&, const processor::Settings&,
                                                          const component::ConfigPtr&,
                                                          std::shared_ptr<xconsumer::Profiles> next,
                                                          ProcessProfilesFunc fn, const std::vector<Option>& options) {
  if (!fn) return NewError("nil profilesFunc");
  return std::shared_ptr<xprocessor::Profiles>(
      std::make_shared<profilesProcessor>(fromOptions(options), std::move(next), std::move(fn)));
}

}  // namespace kes::xprocessorhelper
