/*
 * Answers "/sampling" requests with a service's strategy as JSON. The handler takes the service
 * name from the query, asks the store and turns the answer into text with StrategyToJSON, which
 * appends to one string through nested ObjectWriters. SamplingHTTPServer registers the handler
 * when constructed; Start then builds the server and the listener and hands the listener to a
 * serving thread. Shutdown stops the server first and joins the thread second, since the thread
 * ends only when Serve returns.
 */
#include "collection/extension/jaegerremotesampling/http_server.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/component/componentstatus/componentstatus.h"

namespace kes::jaegerremotesampling {

namespace {

using jaeger::api_v2::SamplingStrategyResponse;

// Writes the members of one JSON object in order, each after a comma but the first.
class ObjectWriter {
 public:
  // The constructor writes the opening brace, but the closing one needs an explicit Close. Nested
  // objects share the output string, so an inner writer must be closed before the outer one writes
  // its next key. On an error the text stays unfinished, and StrategyToJSON drops it.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // The key is not escaped, so it has to be plain text such as the literals used here.
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  // A number (left out when zero unless always); fails on one that JSON cannot hold.
  Error Number(std::string_view key, double v, bool always = true) {
    // Tested before the zero case, so that NaN or an infinity fails even for a member that may be
    // left out.
    if (!std::isfinite(v)) return NewError("json: unsupported value: " + text::FormatFloatG(v));
    if (v == 0 && !always) return Error();
    Key(key);
    out_ += text::FormatFloatJSON(v);
    return Error();
  }
  Error String(std::string_view key, const std::string& v) {
    Key(key);
    try {
      // The arguments ask for compact output and leave non-ASCII characters as they are; strict
      // makes invalid UTF-8 throw, which becomes an error below.
      out_ += nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& ex) {
      return NewError(std::string("json: ") + ex.what());
    }
    return Error();
  }
  void Close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

Error WriteProbabilistic(std::string& out, const jaeger::api_v2::ProbabilisticSamplingStrategy& p) {
  ObjectWriter o(out);
  if (Error err = o.Number("samplingRate", p.samplingrate())) return err;
  o.Close();
  return Error();
}

Error WriteOperations(std::string& out, const jaeger::api_v2::PerOperationSamplingStrategies& ops) {
  ObjectWriter p(out);
  if (Error err = p.Number("defaultSamplingProbability", ops.defaultsamplingprobability())) return err;
  if (Error err = p.Number("defaultLowerBoundTracesPerSecond", ops.defaultlowerboundtracespersecond())) return err;
  p.Key("perOperationStrategies");
  out += '[';
  for (int i = 0; i < ops.peroperationstrategies_size(); ++i) {
    const auto& op = ops.peroperationstrategies(i);
    // ObjectWriter places commas between members only, so the array places its own between
    // elements.
    if (i > 0) out += ',';
    ObjectWriter e(out);
    if (Error err = e.String("operation", op.operation())) return err;
    e.Key("probabilisticSampling");
    // If the operation has no strategy of its own, protobuf returns a default message here, and
    // the object is still written with a zero samplingRate.
    if (Error err = WriteProbabilistic(out, op.probabilisticsampling())) return err;
    e.Close();
  }
  out += ']';
  if (Error err = p.Number("defaultUpperBoundTracesPerSecond", ops.defaultupperboundtracespersecond(), false)) {
    return err;
  }
  p.Close();
  return Error();
}

}  // namespace

Result<std::string> StrategyToJSON(const SamplingStrategyResponse& rsp) {
  std::string out;
  ObjectWriter o(out);
  o.Key("strategyType");
  out += '"';
  out += jaeger::api_v2::SamplingStrategyType_Name(rsp.strategytype());
  out += '"';
  if (rsp.has_probabilisticsampling()) {
    o.Key("probabilisticSampling");
    if (Error err = WriteProbabilistic(out, rsp.probabilisticsampling())) return err;
  }
  if (rsp.has_ratelimitingsampling()) {
    o.Key("rateLimitingSampling");
    // A rate-limiting answer with a limit of 5 and no other strategy ends as
    // {"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":5}}.
    ObjectWriter r(out);
    r.Key("maxTracesPerSecond");
    out += std::to_string(rsp.ratelimitingsampling().maxtracespersecond());
    r.Close();
  }
  if (rsp.has_operationsampling()) {
    o.Key("operationSampling");
    if (Error err = WriteOperations(out, rsp.operationsampling())) return err;
  }
  o.Close();
  return out;
}

SamplingHTTPServer::SamplingHTTPServer(const component::TelemetrySettings& telemetry,
                                       const confighttp::ServerConfig& settings,
                                       std::shared_ptr<source::Source> strategy_store)
    : telemetry_(telemetry),
      settings_(settings),
      strategy_store_(std::move(strategy_store)),
      mux_(std::make_shared<confighttp::ServeMux>()) {
  // The handler holds a plain this pointer, so the server must stop calling it before this object
  // is gone.
  mux_->HandleFunc("/sampling",
                   [this](confighttp::ResponseWriter& w, confighttp::Request& r) { SamplingStrategyHandler(w, r); });
}

// Closing makes Serve return. The thread is the last member and so is destroyed, and joined,
// first, while the server it points to still exists.
SamplingHTTPServer::~SamplingHTTPServer() {
  if (srv_) srv_->Close().IgnoreError();
}

Error SamplingHTTPServer::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  confighttp::Extensions extensions;
  if (host) extensions = host->GetExtensions();
  auto srv = settings_.ToServer(ctx, host ? &extensions : nullptr, telemetry_, mux_);
  if (!srv.ok()) return srv.error();
  // Kept before the listener is made, so that Shutdown still has a server to stop when listening
  // fails. No thread exists in that case, hence the joinable test there.
  srv_ = std::move(srv).value();
  auto ln = settings_.ToListener(ctx);
  if (!ln.ok()) return ln.error();
  {
    std::lock_guard lock(addr_mu_);
    // Read before the listener is moved into the thread.
    addr_ = (*ln)->Addr();
  }
  serving_ = std::jthread([srv = srv_.get(), ln = std::move(ln).value(), host]() mutable {
    Error err = srv->Serve(std::move(ln));
    // Serve returns ErrServerClosed after an ordinary stop, so only other errors reach the host.
    if (err && !errors::Is(err, confighttp::ErrServerClosed())) {
      componentstatus::ReportStatus(host, componentstatus::NewFatalErrorEvent(err));
    }
  });
  return Error();
}

Error SamplingHTTPServer::Shutdown(const Context& ctx) {
  if (!srv_) return Error();
  Error err = srv_->Shutdown(ctx);
  // A graceful shutdown that ran out of time closed the remaining connections; Serve has ended.
  if (serving_.joinable()) serving_.join();
  return errors::Is(err, confighttp::ErrServerClosed()) ? Error() : err;
}

std::string SamplingHTTPServer::Addr() const {
  std::lock_guard lock(addr_mu_);
  return addr_;
}

void SamplingHTTPServer::SamplingStrategyHandler(confighttp::ResponseWriter& w, confighttp::Request& r) const {
  const confighttp::Query query = r.URLQuery();
  auto it = query.find("service");
  // The first value counts: "?service=a&service=b" asks for "a". A missing parameter and
  // "?service=" both give an empty name and so the 400 answer.
  const std::string service = it == query.end() || it->second.empty() ? std::string() : it->second.front();
  if (service.empty()) {
    confighttp::ReplyError(w, "'service' parameter must be provided", 400);
    return;
  }
  auto rsp = strategy_store_->GetSamplingStrategy(r.ctx, service);
  if (!rsp.ok()) {
    confighttp::ReplyError(
        w, "failed to get sampling strategy for service " + text::Quote(service) + ": " + rsp.error().Message(), 500);
    return;
  }
  // The whole text is built before the header is sent, so a failed conversion can still be
  // answered with status 500.
  auto json = StrategyToJSON(**rsp);
  if (!json.ok()) {
    confighttp::ReplyError(w, "cannot convert sampling strategy to JSON: " + json.error().Message(), 500);
    return;
  }
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (Error err = w.Write(*json)) {
    confighttp::ReplyError(w, "cannot write response to client: " + err.Message(), 500);
  }
}

Result<std::unique_ptr<SamplingHTTPServer>> NewHTTP(const component::TelemetrySettings& telemetry,
                                                    const confighttp::ServerConfig& settings,
                                                    std::shared_ptr<source::Source> strategy_store) {
  // Refused here because the handler uses the store without testing it.
  if (!strategy_store) return NewError("the strategy store has not been provided");
  return std::make_unique<SamplingHTTPServer>(telemetry, settings, std::move(strategy_store));
}

}  // namespace kes::jaegerremotesampling
