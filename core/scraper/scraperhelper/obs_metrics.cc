/*
 * Wraps a metrics scraper so that each scrape runs inside a span, logs its error and adds to the
 * scraped and errored point counters. WrapObsMetrics prepares everything that stays fixed for one
 * receiver and scraper: the span name, the attribute set, the tracer and the counters.
 * ScrapeMetrics then uses these on each call and passes the inner result through, while Start and
 * Shutdown go straight to the inner scraper.
 */
#include "core/scraper/scraperhelper/obs_metrics.h"

#include <string>
#include <utility>

#include "core/log/field.h"
#include "core/log/logger.h"
#include "core/telemetryapi/attribute.h"
#include "core/telemetryapi/trace.h"
#include "core/scraper/scrapererror/scrapererror.h"
#include "core/scraper/scraperhelper/internal/metadata/telemetry.h"

namespace kes::scraperhelper {

namespace attr = telemetry::attribute;

namespace {

// Metrics that are not valid count as zero points, so a scrape that failed without data adds 0 to
// the errored count.
int64_t DataPoints(const pmetric::Metrics& md) { return md.valid() ? md.DataPointCount() : 0; }

class ObsMetrics final : public scraper::Metrics {
 public:
  ObsMetrics(std::shared_ptr<scraper::Metrics> sc, std::string span_name, attr::Set attrs,
             std::shared_ptr<telemetry::Tracer> tracer, log::Logger logger,
             std::shared_ptr<metadata::TelemetryBuilder> tb)
      : sc_(std::move(sc)),
        span_name_(std::move(span_name)),
        attrs_(std::move(attrs)),
        tracer_(std::move(tracer)),
        logger_(std::move(logger)),
        telemetry_builder_(std::move(tb)) {}

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return sc_->Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override { return sc_->Shutdown(ctx); }

  scraper::ScrapeResult<pmetric::Metrics> ScrapeMetrics(const Context& ctx) override {
    // The inner scraper gets span_ctx rather than ctx, so that spans it starts from its context
    // belong under this one.
    auto [span_ctx, span] = tracer_->Start(ctx, span_name_);
    scraper::ScrapeResult<pmetric::Metrics> res = sc_->ScrapeMetrics(span_ctx);
    const auto& [md, err] = res;

    // Data points are counted, both scraped and errored. A partial failure counts the failed
    // number it reports; a scrape that failed outright counts every point it returned as
    // errored, since the controller drops them.
    int64_t scraped = 0;
    int64_t errored = 0;
    if (err) {
      logger_.Error("Error scraping metrics", log::Err(err));
      // With 10 points returned, a partial error whose Failed is 3 gives scraped 10 and errored 3,
      // while any other error gives scraped 0 and errored 10.
      if (const auto* partial = errors::As<scrapererror::PartialScrapeError>(err)) {
        errored = partial->Failed;
        scraped = DataPoints(md);
      } else {
        errored = DataPoints(md);
      }
    } else {
      scraped = DataPoints(md);
    }
    // Both counters are updated on every scrape, even by 0, and whether or not the span is
    // recording.
    telemetry_builder_->ScraperScrapedMetricPoints->Add(span_ctx, scraped, attrs_);
    telemetry_builder_->ScraperErroredMetricPoints->Add(span_ctx, errored, attrs_);

    // Building the attributes is worthwhile only for a span that keeps them. They and the status
    // must be set before End.
    if (span->IsRecording()) {
      span->SetAttributes({attr::String("format", "metrics"), attr::Int64("scraped_metric_points", scraped),
                           attr::Int64("errored_metric_points", errored)});
      if (err) span->SetStatus(telemetry::StatusCode::kError, err.Message());
    }
    span->End();
    return res;
  }

 private:
  std::shared_ptr<scraper::Metrics> sc_;
  std::string span_name_;
  attr::Set attrs_;
  std::shared_ptr<telemetry::Tracer> tracer_;
  log::Logger logger_;
  std::shared_ptr<metadata::TelemetryBuilder> telemetry_builder_;
};

}  // namespace

// Each call creates its own TelemetryBuilder, and a failure there is returned before any wrapper
// exists.
Result<std::shared_ptr<scraper::Metrics>> WrapObsMetrics(std::shared_ptr<scraper::Metrics> sc,
                                                         const component::ID& receiver_id,
                                                         const component::ID& scraper_id,
                                                         const component::TelemetrySettings& set) {
  auto tb_result = metadata::NewTelemetryBuilder(set);
  if (!tb_result.ok()) return tb_result.error();
  auto tb = std::move(tb_result).value();
  // A no-op provider stands in for a missing one, so ScrapeMetrics can use its tracer without a
  // null check.
  auto tracer_provider = set.TracerProvider ? set.TracerProvider : telemetry::NewNoopTracerProvider();
  const std::string scraper_text = scraper_id.String();
  // A scraper ID that prints as "cpu" gives the span name "scraper/cpu/ScrapeMetrics". The
  // attribute set is built once here and reused for every counter update.
  return std::shared_ptr<scraper::Metrics>(std::make_shared<ObsMetrics>(
      std::move(sc), "scraper/" + scraper_text + "/ScrapeMetrics",
      attr::NewSet({attr::String("receiver", receiver_id.String()), attr::String("scraper", scraper_text)}),
      tracer_provider->Tracer(metadata::kScopeName), set.Logger, std::move(tb)));
}

}  // namespace kes::scraperhelper
