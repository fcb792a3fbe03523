/*
 * Wraps a caller's function as a profiles processor. NewProfiles refuses an empty function, turns
 * the options into base settings and builds the processor. From then on a batch reaches
 * ConsumeData, which runs the function and hands its result to the next consumer, whose error is
 * returned as it is.
 */
#include "core/processor/processorhelper/xprocessorhelper/xprocessorhelper.h"

#include "core/consumer/signal.h"

namespace kes::xprocessorhelper {

namespace {

class ProfilesProcessor final
    : public consumer::ConsumerOf<pprofile::Profiles, ProfilesProcessor,
                                  processorhelper::internal::ProcessorBase<xprocessor::Profiles>> {
 public:
  ProfilesProcessor(BaseSettings settings, std::shared_ptr<xconsumer::Profiles> next, ProcessProfilesFunc fn)
      : ConsumerOf(std::move(settings)), next_(std::move(next)), fn_(std::move(fn)) {}

  Error ConsumeData(const Context& ctx, const pprofile::Profiles& pd) {
    Result<pprofile::Profiles> out = fn_(ctx, pd);
    if (!out.ok()) {
      // A wrapped sentinel matches too, so a function may add context to it. The batch then ends
      // in success without reaching the next consumer.
      if (errors::Is(out.error(), processorhelper::ErrSkipRestOfPipeline())) return Error();
      return out.error();
    }
    return next_->ConsumeProfiles(ctx, *out);
  }

 private:
  std::shared_ptr<xconsumer::Profiles> next_;
  ProcessProfilesFunc fn_;
};

}  // namespace

Result<std::shared_ptr<xprocessor::Profiles>> NewProfiles(const Context&, const processor::Settings&,
                                                          const component::ConfigPtr&,
                                                          std::shared_ptr<xconsumer::Profiles> next,
                                                          ProcessProfilesFunc fn, const std::vector<Option>& options) {
  // Calling an empty std::function throws, so it is refused here rather than on the first batch.
  if (!fn) return NewError("nil profilesFunc");
  return std::shared_ptr<xprocessor::Profiles>(
      std::make_shared<ProfilesProcessor>(FromOptions(options), std::move(next), std::move(fn)));
}

}  // namespace kes::xprocessorhelper
