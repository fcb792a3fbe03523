#include "core/scraper/scraperhelper/controller.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/log/field.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/receiver/receiverhelper/obsreport.h"
#include "core/scraper/scrapererror/scrapererror.h"
#include "core/scraper/scraperhelper/obs_metrics.h"

namespace kes::scraperhelper {

ControllerOption AddFactoryWithConfig(std::shared_ptr<scraper::Factory> f, component::ConfigPtr cfg) {
  return ControllerOption([f = std::move(f), cfg = std::move(cfg)](ControllerOptions& o) {
    o.factories_with_config.push_back(FactoryWithConfig{f, cfg});
  });
}

ControllerOption AddMetricsScraper(component::Type type, std::shared_ptr<scraper::Metrics> sc) {
  auto f = scraper::NewFactory(
      std::move(type), [] { return component::ConfigPtr(); },
      {scraper::WithMetrics(
          [sc = std::move(sc)](const Context&, const scraper::Settings&,
                               const component::ConfigPtr&) -> Result<std::shared_ptr<scraper::Metrics>> { return sc; },
          component::StabilityLevelAlpha)});
  return AddFactoryWithConfig(std::move(f), nullptr);
}

scraper::Settings GetSettings(const component::Type& type, const receiver::Settings& receiver_set) {
  scraper::Settings set;
  static_cast<component::TelemetrySettings&>(set) = receiver_set;
  set.Logger = receiver_set.Logger.With(log::String("scraper", type.String()));
  set.ID = component::NewID(type);
  set.BuildInfo = receiver_set.BuildInfo;
  return set;
}

namespace {

using Clock = std::chrono::steady_clock;

class Controller final : public receiver::Metrics {
 public:
  Controller(const ControllerConfig& cfg, std::vector<std::shared_ptr<scraper::Metrics>> scrapers,
             std::shared_ptr<consumer::Metrics> next, std::shared_ptr<receiverhelper::ObsReport> obsrecv)
      : collection_interval_(cfg.CollectionInterval),
        initial_delay_(cfg.InitialDelay),
        timeout_(cfg.Timeout),
        scrapers_(std::move(scrapers)),
        next_consumer_(std::move(next)),
        obsrecv_(std::move(obsrecv)) {}

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    for (const auto& s : scrapers_) {
      if (Error err = s->Start(ctx, host)) return err;
    }
    // The loop keeps the values of the start context, not its cancellation or deadline.
    Context loop_ctx = WithoutCancel(ctx);
    loop_ = std::jthread([this, loop_ctx](std::stop_token stop) { run(stop, loop_ctx); });
    return Error();
  }

  Error Shutdown(const Context& ctx) override {
    if (loop_.joinable()) {
      loop_.request_stop();  // a cycle in progress finishes first
      loop_.join();
    }
    std::vector<Error> errs;
    for (const auto& s : scrapers_) errs.push_back(s->Shutdown(ctx));
    return Join(errs, "; ");
  }

 private:
  // The collection loop. Ticks fall due every collection interval from the moment the loop starts
  // scraping. Cycles never overlap: a tick that falls due while a cycle runs is taken when the
  // cycle ends, later ones in that time are dropped.
  void run(const std::stop_token& stop, const Context& ctx) {
    std::unique_lock lock(mu_);
    // Waits until t; false when the loop was told to stop.
    auto wait_until = [&](Clock::time_point t) {
      done_.wait_until(lock, stop, t, [] { return false; });
      return !stop.stop_requested();
    };
    if (initial_delay_ > std::chrono::nanoseconds::zero() && !wait_until(Clock::now() + initial_delay_)) return;

    const Clock::time_point origin = Clock::now();
    Clock::time_point taken = origin;  // when the last tick was taken
    lock.unlock();
    (void)scrape(ctx);
    lock.lock();
    const auto interval = std::chrono::duration_cast<Clock::duration>(collection_interval_);
    while (true) {
      const auto ticks = (taken - origin) / interval + 1;
      if (!wait_until(origin + ticks * interval)) return;
      taken = Clock::now();
      lock.unlock();
      // Scrape failures show in the log, the scraper metrics and the receiver metrics only.
      (void)scrape(ctx);
      lock.lock();
    }
  }

  // One scrape cycle, under its own deadline when a timeout is set.
  Error scrape(const Context& ctx) {
    if (timeout_ <= std::chrono::nanoseconds::zero()) return ScrapeMetrics(ctx);
    auto [cycle_ctx, cancel] = WithTimeout(ctx, timeout_);
    Error err = ScrapeMetrics(cycle_ctx);
    cancel();
    return err;
  }

  Error ScrapeMetrics(const Context& ctx) {
    pmetric::Metrics md = pmetric::NewMetrics();
    std::vector<Error> errs;
    for (const auto& s : scrapers_) {
      auto [data, err] = s->ScrapeMetrics(ctx);
      if (err) {
        errs.push_back(err);
        if (!scrapererror::IsPartialScrapeError(err)) continue;  // the data of a failed scrape is dropped
      }
      if (data.valid()) data.ResourceMetrics().MoveAndAppendTo(md.ResourceMetrics());
    }
    const int64_t data_points = md.DataPointCount();
    Context op_ctx = obsrecv_->StartMetricsOp(ctx);
    // Also an empty batch is handed on.
    Error err = next_consumer_->ConsumeMetrics(op_ctx, md);
    obsrecv_->EndMetricsOp(op_ctx, "", data_points, err);
    errs.push_back(err);
    return Join(errs, "; ");
  }

  const std::chrono::nanoseconds collection_interval_;
  const std::chrono::nanoseconds initial_delay_;
  const std::chrono::nanoseconds timeout_;
  const std::vector<std::shared_ptr<scraper::Metrics>> scrapers_;
  const std::shared_ptr<consumer::Metrics> next_consumer_;
  const std::shared_ptr<receiverhelper::ObsReport> obsrecv_;
  // The done signal: the loop waits on it between cycles; stopping the thread wakes it.
  std::mutex mu_;
  std::condition_variable_any done_;
  // Last, so that it is joined before anything the loop uses goes away.
  std::jthread loop_;
};

}  // namespace

Result<std::shared_ptr<receiver::Metrics>> NewMetricsController(const ControllerConfig& cfg,
                                                                const receiver::Settings& receiver_set,
                                                                std::shared_ptr<consumer::Metrics> next_consumer,
                                                                const std::vector<ControllerOption>& options) {
  // A loop cannot tick at a non-positive interval.
  if (Error err = cfg.Validate()) return err;
  ControllerOptions co;
  for (const auto& o : options) o.Apply(co);

  std::vector<std::shared_ptr<scraper::Metrics>> scrapers;
  scrapers.reserve(co.factories_with_config.size());
  for (const auto& fwc : co.factories_with_config) {
    scraper::Settings set = GetSettings(fwc.f->Type(), receiver_set);
    auto s = fwc.f->CreateMetrics(Context::Background(), set, fwc.cfg);
    if (!s.ok()) return s.error();
    auto wrapped = WrapObsMetrics(std::move(s).value(), receiver_set.ID, set.ID, set);
    if (!wrapped.ok()) return wrapped.error();
    scrapers.push_back(std::move(wrapped).value());
  }

  auto obsrecv = receiverhelper::NewObsReport(receiverhelper::ObsReportParams{
      .ID = receiver_set.ID, .Transport = "", .LongLivedCtx = false, .ReceiverSettings = receiver_set});
  if (!obsrecv.ok()) return obsrecv.error();
  return std::shared_ptr<receiver::Metrics>(std::make_shared<Controller>(
      cfg, std::move(scrapers), std::move(next_consumer), std::move(obsrecv).value()));
}

}  // namespace kes::scraperhelper
