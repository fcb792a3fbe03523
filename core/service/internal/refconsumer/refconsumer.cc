/*
 * Each wrapper marks the batch as pipeline-owned before calling the next consumer, and a scope
 * guard drops the reference afterwards if this wrapper was the one that set the mark. Nested
 * wrappers therefore release a batch once, at the outermost level. The four signals share the
 * guard template and differ only in their data type and mark and unref functions.
 */
#include "core/service/internal/refconsumer/refconsumer.h"

#include <utility>

#include "core/pdata/xpdata/pref/pref.h"

namespace kes::service::refconsumer {

namespace {

namespace pref = xpdata::pref;

// Drops the pipeline's reference on every way out of the call, when this consumer took ownership.
template <class D, void (*Unref)(const D&)>
class Release {
 public:
  // Keeps a reference to the batch, not a copy, so the batch must outlive the guard. It does here,
  // being a parameter of the call the guard lives in.
  Release(const D& d, bool owned) : d_(d), owned_(owned) {}
  ~Release() {
    if (owned_) Unref(d_);
  }
  // A copied guard would drop the same reference a second time.
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  const D& d_;
  bool owned_;
};

class RefTraces final : public consumer::Traces {
 public:
  explicit RefTraces(std::shared_ptr<consumer::Traces> next) : next_(std::move(next)) {}
  // Forwarded unchanged, since the wrapper itself does not alter the records.
  consumer::Capabilities Capabilities() const override { return next_->Capabilities(); }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override {
    // The mark is set before the next consumer runs, so wrappers further along get false and leave
    // the reference alone.
    Release<ptrace::Traces, pref::UnrefTraces> r(td, pref::MarkPipelineOwnedTraces(td));
    // The result is computed before the guard is destroyed, so the release follows the whole
    // downstream call, also when it throws. A consumer that keeps the batch after returning needs
    // a reference of its own.
    return next_->ConsumeTraces(ctx, td);
  }

 private:
  std::shared_ptr<consumer::Traces> next_;
};

class RefMetrics final : public consumer::Metrics {
 public:
  explicit RefMetrics(std::shared_ptr<consumer::Metrics> next) : next_(std::move(next)) {}
  consumer::Capabilities Capabilities() const override { return next_->Capabilities(); }
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override {
    Release<pmetric::Metrics, pref::UnrefMetrics> r(md, pref::MarkPipelineOwnedMetrics(md));
    return next_->ConsumeMetrics(ctx, md);
  }

 private:
  std::shared_ptr<consumer::Metrics> next_;
};

class RefLogs final : public consumer::Logs {
 public:
  explicit RefLogs(std::shared_ptr<consumer::Logs> next) : next_(std::move(next)) {}
  consumer::Capabilities Capabilities() const override { return next_->Capabilities(); }
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override {
    Release<plog::Logs, pref::UnrefLogs> r(ld, pref::MarkPipelineOwnedLogs(ld));
    return next_->ConsumeLogs(ctx, ld);
  }

 private:
  std::shared_ptr<consumer::Logs> next_;
};

class RefProfiles final : public xconsumer::Profiles {
 public:
  explicit RefProfiles(std::shared_ptr<xconsumer::Profiles> next) : next_(std::move(next)) {}
  consumer::Capabilities Capabilities() const override { return next_->Capabilities(); }
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override {
    Release<pprofile::Profiles, pref::UnrefProfiles> r(pd, pref::MarkPipelineOwnedProfiles(pd));
    return next_->ConsumeProfiles(ctx, pd);
  }

 private:
  std::shared_ptr<xconsumer::Profiles> next_;
};

}  // namespace

// The next consumer must not be null, because the wrapper calls it without a check. The same holds
// for the other three factories.
std::shared_ptr<consumer::Traces> NewTraces(std::shared_ptr<consumer::Traces> next) {
  return std::make_shared<RefTraces>(std::move(next));
}
std::shared_ptr<consumer::Metrics> NewMetrics(std::shared_ptr<consumer::Metrics> next) {
  return std::make_shared<RefMetrics>(std::move(next));
}
std::shared_ptr<consumer::Logs> NewLogs(std::shared_ptr<consumer::Logs> next) {
  return std::make_shared<RefLogs>(std::move(next));
}
std::shared_ptr<xconsumer::Profiles> NewProfiles(std::shared_ptr<xconsumer::Profiles> next) {
  return std::make_shared<RefProfiles>(std::move(next));
}

}  // namespace kes::service::refconsumer
