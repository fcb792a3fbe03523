/*
 * Hands telemetry to its destination: OTLP exporters convert a batch and give it to a Sender,
 * console exporters write each batch as a line of JSON, and the Zipkin exporter posts spans over
 * HTTP. The New functions at the end turn settings into exporters and return them behind the
 * interface of their signal; those that can fail check the settings or the sender before building
 * anything. The OTLP and Zipkin exporters share one rule: Shutdown sets an atomic flag, and an
 * Export that starts afterwards returns the shutdown error.
 */
#include "core/internal/telemetrysdk/sdkotlp/exporters.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/component/componentattribute/keys.h"
#include "core/internal/telemetrysdk/sdkotlp/convert.h"

namespace kes::sdkotlp {

namespace {

const Error& ErrShutdown() {
  static const Error e = NewError("exporter is shutdown");
  return e;
}

// This and the two functions below have the shape the send parameter of OTLPExporter asks for,
// which is what ties a signal to its conversion and its Sender method.
Error SendMetrics(Sender& s, const Context& ctx, const sdkmetric::ResourceMetrics& rm) {
  return s.SendMetrics(ctx, ToMetrics(rm));
}
Error SendTraces(Sender& s, const Context& ctx, std::span<const sdktrace::SpanData> spans) {
  return s.SendTraces(ctx, ToTraces(spans));
}
Error SendLogs(Sender& s, const Context& ctx, std::span<const sdklog::ExportRecord> records) {
  return s.SendLogs(ctx, ToLogs(records));
}

// Sends the batches of one signal as OTLP until shut down. Base is the signal's exporter interface,
// Batch what it exports, and send converts a batch and hands it to the sender.
template <class Base, class Batch, Error (*send)(Sender&, const Context&, Batch)>
class OTLPExporter : public Base {
 public:
  // The sender must not be null, as Export dereferences it unchecked. The factories below
  // construct an exporter only after NewSender has succeeded.
  explicit OTLPExporter(std::unique_ptr<Sender> sender) : sender_(std::move(sender)) {}
  Error Export(const Context& ctx, Batch batch) override {
    // The flag is read once, before the conversion. An Export that has passed this point goes on
    // with its send even if Shutdown is called meanwhile.
    if (shutdown_) return ErrShutdown();
    return send(*sender_, ctx, batch);
  }
  Error Shutdown(const Context&) override {
    // Calling this again is harmless. The sender itself is not touched and is released with the
    // exporter.
    shutdown_ = true;
    return Error();
  }

 private:
  std::unique_ptr<Sender> sender_;
  std::atomic<bool> shutdown_{false};
};

class OTLPMetricExporter final : public OTLPExporter<sdkmetric::Exporter, const sdkmetric::ResourceMetrics&, SendMetrics> {
 public:
  OTLPMetricExporter(std::unique_ptr<Sender> sender, sdkmetric::TemporalitySelector t, bool exponential)
      : OTLPExporter(std::move(sender)), temporality_(std::move(t)), exponential_(exponential) {}
  sdkmetric::Temporality TemporalityFor(sdkmetric::InstrumentKind k) const override { return temporality_(k); }
  sdkmetric::Aggregation AggregationFor(sdkmetric::InstrumentKind k) const override {
    // The setting affects histogram instruments only; other kinds keep their default aggregation.
    // The call takes its default arguments, a maximal size of 160 and a maximal scale of 20.
    if (exponential_ && k == sdkmetric::InstrumentKind::kHistogram) {
      return sdkmetric::Aggregation::Base2ExponentialBucketHistogram();
    }
    return sdkmetric::DefaultAggregation(k);
  }
  // The exporter keeps no batches between calls, so it has nothing to flush.
  Error ForceFlush(const Context&) override { return Error(); }

 private:
  sdkmetric::TemporalitySelector temporality_;
  bool exponential_;
};

using OTLPSpanExporter = OTLPExporter<sdktrace::SpanExporter, std::span<const sdktrace::SpanData>, SendTraces>;

class OTLPLogExporter final : public OTLPExporter<sdklog::Exporter, std::span<const sdklog::ExportRecord>, SendLogs> {
 public:
  using OTLPExporter::OTLPExporter;
  Error ForceFlush(const Context&) override { return Error(); }
};

// Writes one OTLP/JSON document a line.
class Console {
 public:
  // A null out selects standard output.
  explicit Console(std::shared_ptr<log::WriteSyncer> out) : out_(out ? std::move(out) : log::Stdout()) {}
  Error Write(Result<std::string> json) {
    // A marshaling error is returned before anything is written, so a failed batch leaves no
    // partial line behind.
    if (!json.ok()) return json.error();
    // The newline joins the document in the same buffer so that a single Write carries the whole
    // line. With two writes, another writer on the same output could get in between.
    json->push_back('\n');
    return out_->Write(*json);
  }
  Error Sync() { return out_->Sync(); }

 private:
  std::shared_ptr<log::WriteSyncer> out_;
};

Result<std::string> MetricsJSON(const sdkmetric::ResourceMetrics& rm) {
  return pmetric::JSONMarshaler().MarshalMetrics(ToMetrics(rm));
}
Result<std::string> LogsJSON(std::span<const sdklog::ExportRecord> records) {
  return plog::JSONMarshaler().MarshalLogs(ToLogs(records));
}

// The console exporter of a signal whose interface flushes (metrics, logs): a flush syncs the output.
template <class Base, class Batch, Result<std::string> (*json)(Batch)>
class FlushingConsoleExporter final : public Base {
 public:
  explicit FlushingConsoleExporter(std::shared_ptr<log::WriteSyncer> out) : out_(std::move(out)) {}
  Error Export(const Context&, Batch batch) override { return out_.Write(json(batch)); }
  Error ForceFlush(const Context&) override { return out_.Sync(); }
  // Shutting down does not sync the output here; that is left to ForceFlush.
  Error Shutdown(const Context&) override { return Error(); }

 private:
  Console out_;
};

using ConsoleMetricExporter = FlushingConsoleExporter<sdkmetric::Exporter, const sdkmetric::ResourceMetrics&, MetricsJSON>;
using ConsoleLogExporter = FlushingConsoleExporter<sdklog::Exporter, std::span<const sdklog::ExportRecord>, LogsJSON>;

// Span exporters have no flush: shutting down syncs the output.
class ConsoleSpanExporter final : public sdktrace::SpanExporter {
 public:
  explicit ConsoleSpanExporter(std::shared_ptr<log::WriteSyncer> out) : out_(std::move(out)) {}
  Error Export(const Context&, std::span<const sdktrace::SpanData> spans) override {
    return out_.Write(ptrace::JSONMarshaler().MarshalTraces(ToTraces(spans)));
  }
  Error Shutdown(const Context&) override { return out_.Sync(); }

 private:
  Console out_;
};

// Writes two lowercase digits a byte, high half first, keeping leading zeros: 0x0a gives "0a", and
// a 16-byte trace ID always gives 32 characters.
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 0xf]);
  }
  return out;
}

class ZipkinExporter final : public sdktrace::SpanExporter {
 public:
  ZipkinExporter(std::string url, std::chrono::milliseconds timeout) : url_(std::move(url)), timeout_(timeout) {}
  Error Export(const Context& ctx, std::span<const sdktrace::SpanData> spans) override {
    if (shutdown_) return ErrShutdown();
    // A context that has already ended stops the export before the JSON is built. Once the request
    // starts, timeout_ is what bounds it.
    if (Error e = ctx.Err()) return e;
    static const std::string kHeaders[] = {"Content-Type: application/json"};
    return PostHTTP("failed to send spans to zipkin server", url_, kHeaders, ZipkinJSON(spans), timeout_);
  }
  Error Shutdown(const Context&) override {
    shutdown_ = true;
    return Error();
  }

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace

Result<std::shared_ptr<sdkmetric::Exporter>> NewOTLPMetricExporter(const OTLPConfig& cfg, const std::string& temporality,
                                                                   const std::string& histogram_aggregation) {
  sdkmetric::TemporalitySelector sel;
  // An empty preference means cumulative. Names are compared exactly, so "Delta" is refused as
  // unsupported.
  if (temporality.empty() || temporality == "cumulative") {
    sel = sdkmetric::CumulativeTemporality;
  } else if (temporality == "delta") {
    sel = sdkmetric::DeltaTemporality;
  } else if (temporality == "lowmemory") {
    sel = sdkmetric::LowMemoryTemporality;
  } else {
    return Errorf("unsupported temporality preference {}", text::Quote(temporality));
  }
  bool exponential = false;
  // An empty value and "explicit_bucket_histogram" both leave exponential false; other names are
  // an error.
  if (histogram_aggregation == "base2_exponential_bucket_histogram") {
    exponential = true;
  } else if (!histogram_aggregation.empty() && histogram_aggregation != "explicit_bucket_histogram") {
    return Errorf("unsupported default histogram aggregation {}", text::Quote(histogram_aggregation));
  }
  // The sender is made last, so that a bad setting is reported without creating one.
  auto s = NewSender(cfg, Signal::kMetrics);
  if (!s.ok()) return s.error();
  return std::shared_ptr<sdkmetric::Exporter>(std::make_shared<OTLPMetricExporter>(std::move(*s), sel, exponential));
}

Result<std::shared_ptr<sdktrace::SpanExporter>> NewOTLPSpanExporter(const OTLPConfig& cfg) {
  auto s = NewSender(cfg, Signal::kTraces);
  if (!s.ok()) return s.error();
  return std::shared_ptr<sdktrace::SpanExporter>(std::make_shared<OTLPSpanExporter>(std::move(*s)));
}

Result<std::shared_ptr<sdklog::Exporter>> NewOTLPLogExporter(const OTLPConfig& cfg) {
  auto s = NewSender(cfg, Signal::kLogs);
  if (!s.ok()) return s.error();
  return std::shared_ptr<sdklog::Exporter>(std::make_shared<OTLPLogExporter>(std::move(*s)));
}

std::shared_ptr<sdkmetric::Exporter> NewConsoleMetricExporter(std::shared_ptr<log::WriteSyncer> out) {
  return std::make_shared<ConsoleMetricExporter>(std::move(out));
}
std::shared_ptr<sdktrace::SpanExporter> NewConsoleSpanExporter(std::shared_ptr<log::WriteSyncer> out) {
  return std::make_shared<ConsoleSpanExporter>(std::move(out));
}
std::shared_ptr<sdklog::Exporter> NewConsoleLogExporter(std::shared_ptr<log::WriteSyncer> out) {
  return std::make_shared<ConsoleLogExporter>(std::move(out));
}

Result<std::shared_ptr<sdktrace::SpanExporter>> NewZipkinSpanExporter(const std::string& endpoint,
                                                                      std::chrono::milliseconds timeout) {
  if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0) {
    return Errorf("invalid zipkin endpoint {}: an http or https URL is required", text::Quote(endpoint));
  }
  // A zero or negative timeout is replaced by ten seconds.
  if (timeout.count() <= 0) timeout = std::chrono::milliseconds(10000);
  return std::shared_ptr<sdktrace::SpanExporter>(std::make_shared<ZipkinExporter>(endpoint, timeout));
}

// Builds one JSON object per span in input order; no spans give "[]". Optional Zipkin fields are
// left out when a span has nothing for them, rather than written as null or empty.
std::string ZipkinJSON(std::span<const sdktrace::SpanData> spans) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : spans) {
    nlohmann::json j;
    j["traceId"] = Hex(s.span_context.trace_id);
    j["id"] = Hex(s.span_context.span_id);
    if (s.parent.IsValid()) j["parentId"] = Hex(s.parent.span_id);
    j["name"] = s.name;
    switch (s.kind) {
      case telemetry::SpanKind::kServer:
        j["kind"] = "SERVER";
        break;
      case telemetry::SpanKind::kClient:
        j["kind"] = "CLIENT";
        break;
      case telemetry::SpanKind::kProducer:
        j["kind"] = "PRODUCER";
        break;
      case telemetry::SpanKind::kConsumer:
        j["kind"] = "CONSUMER";
        break;
      // Zipkin has no kind for internal spans, so these and unspecified ones go without the field.
      default:
        break;
    }
    // Span times are in nanoseconds and Zipkin takes microseconds. The division drops the
    // remainder: 1999 becomes 1.
    j["timestamp"] = s.start_time / 1000;
    // The comparison keeps a span whose end is unset or before its start at 0, where a plain
    // subtraction would give a nonsensical length. Spans shorter than a microsecond also come out
    // as 0.
    j["duration"] = s.end_time > s.start_time ? (s.end_time - s.start_time) / 1000 : 0;
    std::string service = "unknown_service";
    if (s.resource) {
      // The fallback name stays when there is no resource or it lacks this attribute, so each span
      // has a service name.
      if (auto v = s.resource->Attributes().Value("service.name")) service = v->Emit();
    }
    j["localEndpoint"] = {{"serviceName", service}};
    nlohmann::json tags = nlohmann::json::object();
    // Zipkin tags are strings, so values are written in their text form. The scope and status tags
    // are set after this loop and replace attributes with the same key, such as a span's own
    // "error".
    for (const auto& kv : s.attributes) tags[kv.Key] = kv.Value.Emit();
    if (s.scope) {
      tags[std::string(componentattribute::kScopeName)] = s.scope->name;
      if (!s.scope->version.empty()) tags[std::string(componentattribute::kScopeVersion)] = s.scope->version;
    }
    if (s.status == telemetry::StatusCode::kError) {
      tags[std::string(componentattribute::kStatusCode)] = "ERROR";
      tags["error"] = s.status_description;
    } else if (s.status == telemetry::StatusCode::kOk) {
      tags[std::string(componentattribute::kStatusCode)] = "OK";
    }
    if (!tags.empty()) j["tags"] = std::move(tags);
    if (!s.events.empty()) {
      nlohmann::json anns = nlohmann::json::array();
      for (const auto& e : s.events) {
        // Zipkin annotations have only a time and a text, so the attributes are folded into the
        // text as JSON. An event "retry" whose attribute attempt emits "2" becomes `retry:
        // {"attempt":"2"}`.
        std::string value = e.name;
        if (!e.attributes.empty()) {
          nlohmann::json a = nlohmann::json::object();
          for (const auto& kv : e.attributes) a[kv.Key] = kv.Value.Emit();
          value += ": " + a.dump();
        }
        anns.push_back({{"timestamp", e.time / 1000}, {"value", value}});
      }
      j["annotations"] = std::move(anns);
    }
    out.push_back(std::move(j));
  }
  // The indent of -1 gives compact output on one line. With the replace handler, this dump turns
  // invalid UTF-8 into U+FFFD, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kes::sdkotlp
