/*
 * Turns a list of detector types into a provider whose Refresh fills an atomically swapped
 * snapshot and whose Get hands it out. The factory builds the detectors, the telemetry and the
 * attribute-count callback; Refresh then calls DetectResource, which starts one thread per
 * detector in RunDetector and merges once they have joined. Two mutexes split the work: detect_mu_
 * covers a detection and the decision to publish it, loop_mu_ the start and stop of the refresh
 * thread. That thread takes only detect_mu_, which lets StopRefreshing join it while holding
 * loop_mu_.
 */
#include "collection/processor/resourcedetectionprocessor/internal/resource_provider.h"

#include <random>
#include <utility>

#include "core/base/text.h"
#include "core/log/field.h"
#include "core/telemetryapi/attribute.h"

namespace kes::resourcedetectionprocessor::internal {

namespace {

const ContextKey<std::shared_ptr<confighttp::Client>> kClientKey;

const std::shared_ptr<const ResourceResult>& EmptySnapshot() {
  // One shared instance that is never destroyed, so it stays valid during program exit. Callers
  // may compare pointers with it to tell "nothing published yet" from a published result that
  // happens to be empty.
  static const auto* empty = new std::shared_ptr<const ResourceResult>(std::make_shared<const ResourceResult>());
  return *empty;
}

// The resource's attributes as a map of their texts, for the log.
log::Value ResourceValue(pcommon::Resource res) {
  log::Value::Map out;
  for (auto [k, v] : res.Attributes().All()) out.emplace_back(std::string(k), log::Value(v.AsString()));
  return log::Value(std::move(out));
}

// The class of a detector's error for error.type.
std::string ErrorType(const Error& err) {
  if (errors::Is(err, ErrDeadlineExceeded())) return "deadline_exceeded";
  if (errors::Is(err, ErrCanceled())) return "canceled";
  return "_OTHER";
}

}  // namespace

Context ContextWithClient(const Context& ctx, std::shared_ptr<confighttp::Client> client) {
  return ctx.WithValue(kClientKey, std::move(client));
}

// Tells two failures apart: no client was ever stored in the context, or a null one was.
Result<std::shared_ptr<confighttp::Client>> ClientFromContext(const Context& ctx) {
  const auto* c = ctx.Value(kClientKey);
  if (c == nullptr) return NewError("no http.Client in context");
  if (*c == nullptr) return NewError("invalid value found in context");
  return *c;
}

void MergeResource(pcommon::Resource target, pcommon::Resource source, bool override) {
  if (IsEmptyResource(source)) return;
  pcommon::Map src = source.Attributes();
  pcommon::Map dst = target.Attributes();
  // With no keys in the target there is nothing to collide with, so the lookups are skipped and
  // override makes no difference.
  if (dst.Len() == 0) {
    dst.EnsureCapacity(src.Len());
    for (auto [k, v] : src.All()) v.CopyTo(dst.PutEmpty(k));
    return;
  }
  for (auto [k, v] : src.All()) {
    if (!override && dst.Get(k).second) continue;
    v.CopyTo(dst.PutEmpty(k));
  }
}

std::string_view MergeSchemaURL(std::string_view current, std::string_view next) {
  return current.empty() ? next : current;
}

bool IsEmptyResource(pcommon::Resource res) { return res.orig() == nullptr || res.Attributes().Len() == 0; }

RetryWait DefaultRetryWait() {
  return [] {
    // Detector threads call the same function object at the same time, and the engine is not safe
    // to share, so each thread seeds its own.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // 1 s with a randomisation factor of 1.5.
    std::uniform_real_distribution<double> dist(-0.5, 2.5);
    // The range is 1 s plus or minus 1.5 s, so about one draw in six (0.5 of 3) is negative and
    // means an immediate retry.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(dist(rng)));
  };
}

ResourceProvider::ResourceProvider(log::Logger logger, std::shared_ptr<metadata::TelemetryBuilder> telemetry,
                                   std::vector<DetectorEntry> detectors, RetryWait wait)
    : logger_(std::move(logger)),
      telemetry_(std::move(telemetry)),
      detectors_(std::move(detectors)),
      wait_(std::move(wait)) {}

// Destroying a joinable std::thread terminates the process, and the loop uses this object, so the
// thread is cancelled and joined here even if StopRefreshing was not called.
ResourceProvider::~ResourceProvider() {
  std::lock_guard lock(loop_mu_);
  if (cancel_) cancel_();
  if (loop_.joinable()) loop_.join();
}

std::shared_ptr<const ResourceResult> ResourceProvider::Get() const {
  std::shared_ptr<const ResourceResult> snap = detected_resource_.load(std::memory_order_acquire);
  return snap ? snap : EmptySnapshot();
}

// Called once per detector and run, not per attempt: the duration covers all attempts and the
// waits between them. An empty first_err means success, even when earlier attempts failed.
void ResourceProvider::RecordOutcome(const Context& ctx, const DetectorType& type,
                                     std::chrono::steady_clock::time_point start, const Error& first_err) {
  namespace attribute = telemetry::attribute;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const char* outcome = first_err ? "failure" : "success";
  telemetry_->ResourcedetectionDetectorDuration->Record(
      ctx, secs, attribute::NewSet({attribute::String("detector", type), attribute::String("outcome", outcome)}));
  std::vector<attribute::KeyValue> attrs{attribute::String("detector", type), attribute::String("outcome", outcome)};
  if (first_err) attrs.push_back(attribute::String("error.type", ErrorType(first_err)));
  telemetry_->ResourcedetectionDetectorResults->Add(ctx, 1, attribute::NewSet(std::move(attrs)));
}

// Repeats Detect until it succeeds or the context ends. The context is checked only after a
// failure, so a detector gets one attempt even when the time limit has already passed.
ResourceProvider::Attempted ResourceProvider::RunDetector(const Context& ctx, const DetectorEntry& entry) {
  const auto start = std::chrono::steady_clock::now();
  Error first_err;
  for (;;) {
    Result<Detected> r = entry.detector->Detect(ctx);
    if (r.ok()) {
      RecordOutcome(ctx, entry.detector_type, start, Error());
      return Attempted{std::move(r).value(), Error()};
    }
    logger_.Warn("failed to detect resource", log::String("detector", entry.detector_type), log::Err(r.error()));
    if (!first_err) first_err = r.error();
    const std::chrono::nanoseconds wait = wait_();
    // A wait of zero or less does not sleep but still checks the context; otherwise a run of such
    // waits could outlast the time limit.
    const bool ended = wait > std::chrono::nanoseconds::zero() ? ctx.WaitFor(wait) : ctx.Done();
    if (ended) {
      if (Error cerr = ctx.Err()) {
        logger_.Warn("context was cancelled", log::Err(cerr));
      } else {
        logger_.Warn("context was cancelled");
      }
      // The metric classifies the first error, while the caller gets the last one. If the first
      // attempt fails with "refused" and the final one with a deadline error, the metric shows the
      // class of "refused" and the result carries the deadline error.
      RecordOutcome(ctx, entry.detector_type, start, first_err);
      return Attempted{Detected{}, r.error()};
    }
  }
}

std::shared_ptr<ResourceResult> ResourceProvider::DetectResource(const Context& ctx) {
  logger_.Info("began detecting resource information");
  // Sized before the threads start and not resized after, so each task writes its own slot without
  // a lock.
  std::vector<Attempted> results(detectors_.size());
  {
    // The inner scope matters: leaving it joins the jthreads, so the slots are complete before the
    // merge reads them and the captured references stay valid.
    std::vector<std::jthread> tasks;
    tasks.reserve(detectors_.size());
    for (size_t i = 0; i < detectors_.size(); ++i) {
      tasks.emplace_back([this, &ctx, &results, i] { results[i] = RunDetector(ctx, detectors_[i]); });
    }
  }
  auto out = std::make_shared<ResourceResult>();
  std::vector<Error> errs;
  size_t successes = 0;
  // Walks the slots in configured order, not in order of completion. With override false below,
  // the earlier detector keeps a contested key.
  for (Attempted& r : results) {
    if (r.err) {
      errs.push_back(r.err);
      continue;
    }
    // The returned view may point into out->schema_url itself, so a new string is built before the
    // assignment.
    out->schema_url = std::string(MergeSchemaURL(out->schema_url, r.detected.schema_url));
    MergeResource(out->resource, r.detected.resource, false);
    ++successes;
  }
  logger_.Info("detected resource information", log::Any("resource", ResourceValue(out->resource)));
  Error joined = Join(errs, "\n");
  // Nothing succeeded: the error is the joined texts or, with no detectors and so nothing to join,
  // a fixed one. With at least one success, the merged resource is returned together with the
  // errors of the others.
  if (successes == 0) {
    auto empty = std::make_shared<ResourceResult>();
    empty->err = joined ? joined : NewError("resource detection failed: no detectors succeeded");
    return empty;
  }
  out->err = joined;
  return out;
}

Error ResourceProvider::Refresh(const Context& ctx, const std::shared_ptr<confighttp::Client>& client) {
  const std::chrono::nanoseconds timeout = client ? client->Timeout() : std::chrono::nanoseconds::zero();
  // The limit starts before the lock is taken, so time spent waiting for another detection counts
  // against it.
  auto [run_ctx, cancel] = WithTimeout(ctx, timeout);
  std::lock_guard lock(detect_mu_);
  std::shared_ptr<ResourceResult> res = DetectResource(run_ctx);
  cancel();
  std::shared_ptr<const ResourceResult> prev = detected_resource_.load(std::memory_order_acquire);
  // A partly failed run also has err set, so its attributes are dropped in favour of a good
  // earlier snapshot. If the earlier one is missing, failed or empty, the new result is published,
  // error included.
  if (prev && !prev->err && !IsEmptyResource(prev->resource) && res->err) {
    logger_.Warn("resource refresh failed; keeping previous snapshot", log::Err(res->err));
    return Error();
  }
  // Copied out first because the store below moves res away. The release store pairs with the
  // acquire load in Get, so readers see a fully built result.
  Error err = res->err;
  detected_resource_.store(std::move(res), std::memory_order_release);
  return err;
}

void ResourceProvider::RefreshLoop(const Context& ctx, const std::shared_ptr<confighttp::Client>& client) {
  Context::Clock::time_point next = Context::Clock::now() + refresh_interval_;
  while (!ctx.WaitUntil(next)) {
    if (Error err = Refresh(ctx, client)) logger_.Warn("resource refresh failed", log::Err(err));
    next += refresh_interval_;
    // Ticks missed while refreshing are dropped.
    if (const auto now = Context::Clock::now(); next <= now) next = now + refresh_interval_;
  }
}

void ResourceProvider::StartRefreshing(std::chrono::nanoseconds interval, std::shared_ptr<confighttp::Client> client) {
  std::lock_guard lock(loop_mu_);
  if (started_ || stopped_) return;
  // Set before the interval is checked, so a first call with a zero interval also uses up the one
  // start.
  started_ = true;
  refresh_interval_ = interval;
  if (interval <= std::chrono::nanoseconds::zero()) return;
  auto [ctx, cancel] = WithCancel(Context());
  cancel_ = std::move(cancel);
  // refresh_interval_ is written before the thread is created and not changed afterwards, so the
  // loop reads it without a lock.
  loop_ = std::thread([this, ctx = std::move(ctx), client = std::move(client)] { RefreshLoop(ctx, client); });
}

void ResourceProvider::StopRefreshing() {
  std::lock_guard lock(loop_mu_);
  if (stopped_) return;
  stopped_ = true;
  if (cancel_) cancel_();
  // Joined before the telemetry is shut down, so the loop's last refresh can still record its
  // metrics.
  if (loop_.joinable()) loop_.join();
  telemetry_->Shutdown().IgnoreError();
}

Result<std::vector<DetectorEntry>> ResourceProviderFactory::GetDetectors(const processor::Settings& set,
                                                                         const ResourceDetectorConfig& cfg,
                                                                         bool fail_on_missing_metadata,
                                                                         const std::vector<DetectorType>& types) const {
  // Keeps the order of types, which later decides who wins a merge. The first unknown key or
  // failing factory abandons the whole list.
  std::vector<DetectorEntry> out;
  out.reserve(types.size());
  for (const DetectorType& type : types) {
    auto it = factories_.find(type);
    if (it == factories_.end()) return NewError("invalid detector key: " + type);
    auto det = it->second(set, cfg.GetConfigFromType(type), fail_on_missing_metadata);
    if (!det.ok()) return Wrap(det.error(), "failed creating detector type " + text::Quote(type));
    out.push_back(DetectorEntry{type, std::move(det).value()});
  }
  return out;
}

Result<std::shared_ptr<ResourceProvider>> ResourceProviderFactory::CreateResourceProvider(
    const processor::Settings& set, const ResourceDetectorConfig& cfg, bool fail_on_missing_metadata,
    const std::vector<DetectorType>& types, RetryWait wait) const {
  auto detectors = GetDetectors(set, cfg, fail_on_missing_metadata, types);
  if (!detectors.ok()) return detectors.error();
  auto tb = metadata::NewTelemetryBuilder(set);
  if (!tb.ok()) return tb.error();
  auto provider = std::make_shared<ResourceProvider>(set.Logger, *tb, std::move(detectors).value(), std::move(wait));
  // The callback holds only a weak pointer, so registering it does not keep the provider alive;
  // once the provider is gone, it observes nothing.
  std::weak_ptr<ResourceProvider> weak = provider;
  Error err = (*tb)->RegisterResourcedetectionAttributesDetectedCallback(
      [weak](const Context&, telemetry::Int64Observer& o) -> Error {
        auto p = weak.lock();
        if (!p) return Error();
        // Compares identity, not content: a failed first run publishes its own empty result and is
        // observed as 0, while before that no point is reported.
        auto snap = p->Get();
        // Nothing is observed before the first refresh.
        if (snap == EmptySnapshot()) return Error();
        o.Observe(snap->resource.Attributes().Len());
        return Error();
      });
  if (err) {
    (*tb)->Shutdown().IgnoreError();
    return err;
  }
  return provider;
}

std::shared_ptr<ResourceProviderFactory> NewProviderFactory(std::map<DetectorType, DetectorFactory> factories) {
  return std::make_shared<ResourceProviderFactory>(std::move(factories));
}

}  // namespace kes::resourcedetectionprocessor::internal
