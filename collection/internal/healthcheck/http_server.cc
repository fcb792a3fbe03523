/*
 * Serves aggregated component status and the collector's configuration as JSON over HTTP, and
 * provides a simpler ready/unavailable health check. New registers the handlers, Start binds the
 * listener and runs the server on its own thread, and Shutdown closes the server and joins that
 * thread. A status request goes from ServeStatus through the aggregator to Respond, which builds
 * the JSON tree recursively and picks the response code. The configuration takes another path:
 * NotifyConfig encodes it once and publishes the string that ServeConfig hands out. HealthCheck
 * works independently, its handlers reading state snapshots that Set replaces.
 */
#include "collection/internal/healthcheck/http_server.h"

#include <ctime>

#include "core/base/text.h"
#include "core/component/componentstatus/componentstatus.h"
#include "core/pdata/pcommon/value.h"
#include "core/confmap/json_value.h"

namespace kes::healthcheck {

namespace {

using componentstatus::Status;

// The attribute map's plain JSON form (keys sorted, bytes as base64, empty values as null).
nlohmann::ordered_json AttributesJSON(const pcommon::Map& attrs) {
  // The string conversion belongs to the value type, so the map is copied into a temporary value
  // and its JSON text parsed back; attrs itself is untouched.
  auto v = pcommon::NewValueEmpty();
  attrs.CopyTo(v.view().SetEmptyMap());
  return nlohmann::ordered_json::parse(v.view().AsString(), nullptr, false);
}

void RespondWithJSON(int code, const nlohmann::ordered_json& content, confighttp::ResponseWriter& w,
                     const log::Logger& logger) {
  w.Headers().Set("Content-Type", "application/json");
  // Headers must be set before this call, and the code is sent before the body is encoded, so an
  // encoding exception changes only the body, not the status.
  w.WriteHeader(code);
  std::string body;
  try {
    body = EncodeJSON(content);
  } catch (const std::exception& e) {
    body = EncodeJSON(nlohmann::ordered_json{{"error_message", e.what()}});
  }
  if (Error err = w.Write(body)) logger.Warn(err.Message());
}

}  // namespace

// Recoverable and permanent errors map to 200 here because whether they count as unhealthy is
// configurable; Respond overrides the code with 500 when they do. Every status not listed, such as
// one still starting, gives 503.
int HTTPStatusCode(Status s) {
  switch (s) {
    case Status::StatusOK:
    case Status::StatusRecoverableError:
    case Status::StatusPermanentError:
      return 200;
    case Status::StatusFatalError:
      return 500;
    default:
      return 503;
  }
}

// Formats in the process's local time zone, with up to nine fractional digits and no trailing
// zeros.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Integer division truncates toward zero, so times before the epoch need flooring: ns = -1 gives
  // secs 0 and frac -1, which becomes secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Zero-padding keeps the leading zeros significant: 5 ms is 5000000, padded to "005000000" and
    // trimmed to "005". The check for a nonzero frac guarantees that a nonzero digit is found.
    std::string f = fmt::format("{:09d}", frac);
    f.erase(f.find_last_not_of('0') + 1);
    out += "." + f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is split off so that the division and remainder work on a positive number: -12600
  // gives 12600, hence 3 hours and 1800 / 60 = 30 minutes, "-03:30".
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// A permanent error is unhealthy only if IncludePermanent is set. A recoverable one is unhealthy
// only if IncludeRecoverable is set and the recovery time, counted from the event's timestamp, has
// run out by now. Of the remaining statuses only a fatal error is unhealthy.
bool Healthy(const ComponentHealthConfig& cfg, const status::Event& ev, std::chrono::system_clock::time_point now) {
  if (ev.Status() == Status::StatusPermanentError) return !cfg.IncludePermanent;
  if (ev.Status() == Status::StatusRecoverableError && cfg.IncludeRecoverable) {
    return !cfg.RecoveryElapsed(ev.Timestamp(), now);
  }
  return ev.Status() != Status::StatusFatalError;
}

// Fields appear in insertion order because ordered_json keeps it, so moving an assignment changes
// the output.
nlohmann::ordered_json ToSerializableStatus(const status::AggregateStatus& st, SerializeOptions& opts) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (opts.include_start_time) {
    j["start_time"] = FormatRFC3339Nano(opts.start_time);
    // opts is shared by reference with the recursive calls, so clearing the flag here leaves
    // start_time on the root object only.
    opts.include_start_time = false;
  }
  const status::Event& ev = *st.Event;
  j["healthy"] = opts.healthy ? opts.healthy(ev) : true;
  j["status"] = std::string(componentstatus::StatusString(ev.Status()));
  if (ev.Err()) j["error"] = ev.Err().Message();
  j["status_time"] = FormatRFC3339Nano(ev.Timestamp());
  if (opts.include_attributes && ev.Attributes().Len() > 0) {
    j["attributes"] = AttributesJSON(ev.Attributes());
  } else {
    // An empty object keeps the "attributes" key present even when attributes are disabled or
    // there are none.
    j["attributes"] = nlohmann::ordered_json::object();
  }
  if (!st.ComponentStatusMap.empty()) {
    auto comps = nlohmann::ordered_json::object();
    for (const auto& [k, child] : st.ComponentStatusMap) comps[k] = ToSerializableStatus(*child, opts);
    j["components"] = std::move(comps);
  }
  return j;
}

// Invalid UTF-8 is replaced rather than causing an exception, and non-ASCII text is left
// unescaped.
std::string EncodeJSON(const nlohmann::ordered_json& j) {
  const std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // These three characters can occur only inside JSON strings, never in the syntax around them, so
  // replacing them across the whole text keeps it valid and parses back to the same values.
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- HTTPServer --------------------------------------------------------------------------------

HTTPServer::HTTPServer(const HTTPConfig& cfg, const component::TelemetrySettings& telemetry,
                       std::shared_ptr<status::Aggregator> aggregator)
    : telemetry_(telemetry),
      config_(cfg),
      mux_(std::make_shared<confighttp::ServeMux>()),
      aggregator_(std::move(aggregator)),
      start_time_(std::chrono::system_clock::now()) {}

HTTPServer::~HTTPServer() {
  // Closing makes Serve return; otherwise the serving thread's destructor, which joins, would wait
  // on a running server.
  if (http_server_) http_server_->Close().IgnoreError();
}

Result<std::unique_ptr<HTTPServer>> HTTPServer::New(const HTTPConfig& cfg, const LegacyConfig&,
                                                    const ComponentHealthConfig* component_health,
                                                    const component::TelemetrySettings& telemetry,
                                                    std::shared_ptr<status::Aggregator> aggregator) {
  // Equal paths matter only when both endpoints are enabled.
  if (cfg.Status.Enabled && cfg.Config.Enabled && cfg.Status.Path == cfg.Config.Path) {
    return Errorf("status and config cannot be served on the same path {}", text::Quote(cfg.Status.Path));
  }
  std::unique_ptr<HTTPServer> s(new HTTPServer(cfg, telemetry, std::move(aggregator)));
  if (component_health != nullptr) s->component_health_ = *component_health;
  s->include_attributes_ = cfg.Status.Enabled && cfg.Status.IncludeAttributes;
  // The handlers hold a raw pointer. It survives the return because moving the unique_ptr does not
  // move the object, but no handler may run after the server is destroyed.
  HTTPServer* self = s.get();
  if (cfg.Status.Enabled) {
    s->mux_->HandleFunc(cfg.Status.Path,
                        [self](confighttp::ResponseWriter& w, confighttp::Request& r) { self->ServeStatus(w, r); });
  }
  if (cfg.Config.Enabled) {
    s->mux_->HandleFunc(cfg.Config.Path,
                        [self](confighttp::ResponseWriter& w, confighttp::Request& r) { self->ServeConfig(w, r); });
  }
  return s;
}

// Returns once the listener is bound and the thread launched. Setup failures are returned to the
// caller, while later serving failures are reported to the host as a permanent error.
Error HTTPServer::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  confighttp::Extensions extensions;
  if (host) extensions = host->GetExtensions();
  auto srv = config_.ServerConfig.ToServer(ctx, host ? &extensions : nullptr, telemetry_, mux_);
  if (!srv.ok()) return srv.error();
  http_server_ = std::move(srv).value();
  auto ln = config_.ServerConfig.ToListener(ctx);
  if (!ln.ok()) {
    return WithCause("failed to bind to address " + config_.ServerConfig.NetAddr.Endpoint + ": " +
                         ln.error().Message(),
                     ln.error());
  }
  {
    // The address must be read before the listener is moved into the thread; the lock guards
    // against concurrent Addr calls.
    std::lock_guard lock(addr_mu_);
    addr_ = (*ln)->Addr();
  }
  // The thread borrows the server by raw pointer, so http_server_ must stay alive until the thread
  // ends. The listener is owned by the lambda, which is mutable so that it can move it on.
  serving_ = std::jthread([srv = http_server_.get(), ln = std::move(ln).value(), host]() mutable {
    Error err = srv->Serve(std::move(ln));
    if (err && !errors::Is(err, confighttp::ErrServerClosed())) {
      componentstatus::ReportStatus(host, componentstatus::NewPermanentErrorEvent(err));
    }
  });
  return Error();
}

// Does nothing if no server was created. Otherwise it waits for the serving thread, and treats the
// server-closed error as success.
Error HTTPServer::Shutdown(const Context&) {
  if (!http_server_) return Error();
  Error err = http_server_->Close();
  if (serving_.joinable()) serving_.join();
  return errors::Is(err, confighttp::ErrServerClosed()) ? Error() : err;
}

std::string HTTPServer::Addr() const {
  std::lock_guard lock(addr_mu_);
  return addr_;
}

// On an encoding failure the previously published configuration stays in place.
Error HTTPServer::NotifyConfig(const Context&, const confmap::Conf& conf) {
  std::string bytes;
  try {
    bytes = EncodeJSON(confmap::ToJSON(conf.ToStringMap()));
  } catch (const std::exception& e) {
    Error err = NewError(e.what());
    telemetry_.Logger.Warn("could not marshal config", log::Err(err));
    return err;
  }
  colconf_.store(std::make_shared<const std::string>(std::move(bytes)));
  return Error();
}

void HTTPServer::ServeStatus(confighttp::ResponseWriter& w, confighttp::Request& r) {
  const confighttp::Query q = r.URLQuery();
  std::string scope;
  if (auto it = q.find("pipeline"); it != q.end() && !it->second.empty()) scope = it->second.front();
  auto verbosity = status::Verbosity::kConcise;
  // The parameter's presence is enough: "verbose=true" or any first value other than "false"
  // selects verbose output, and "verbose=false" keeps it concise.
  if (auto it = q.find("verbose"); it != q.end() && (it->second.empty() || it->second.front() != "false")) {
    verbosity = status::Verbosity::kVerbose;
  }
  auto st = aggregator_->GetAggregateStatus(scope, verbosity);
  if (!st) {
    w.WriteHeader(404);
    return;
  }
  Respond(*st, w);
}

void HTTPServer::Respond(const status::AggregateStatus& st, confighttp::ResponseWriter& w) {
  SerializeOptions opts{true, start_time_, nullptr, include_attributes_};
  if (!component_health_) {
    RespondWithJSON(HTTPStatusCode(st.Status()), ToSerializableStatus(st, opts), w, telemetry_.Logger);
    return;
  }
  // One timestamp is taken for the whole tree, so all components are judged against the same
  // instant.
  const auto now = std::chrono::system_clock::now();
  opts.healthy = [cfg = *component_health_, now](const status::Event& ev) { return Healthy(cfg, ev, now); };
  nlohmann::ordered_json content = ToSerializableStatus(st, opts);
  // The content has to be built first because the root's computed "healthy" field decides the
  // code. With IncludePermanent set, a permanent error at the root gives 500; without it, the same
  // status gives 200.
  const int code = content["healthy"].get<bool>() ? HTTPStatusCode(st.Status()) : 500;
  RespondWithJSON(code, content, w, telemetry_.Logger);
}

void HTTPServer::ServeConfig(confighttp::ResponseWriter& w, confighttp::Request&) {
  // The local shared_ptr keeps this string alive while it is written, even if NotifyConfig
  // publishes a new one meanwhile. Until the first configuration arrives the answer is 503.
  auto conf = colconf_.load();
  if (!conf) {
    w.WriteHeader(503);
    return;
  }
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (Error err = w.Write(*conf)) telemetry_.Logger.Warn(err.Message());
}

// ---- legacy --------------------------------------------------------------------------------------

HealthCheck::HealthCheck() : state_(std::make_shared<const State>()), logger_(log::NewNopCore()) {}

void HealthCheck::SetLogger(log::Logger logger) {
  std::lock_guard lock(logger_mu_);
  logger_ = std::move(logger);
}

// Builds a modified copy and swaps it in, so a reader never sees a new status paired with an old
// up_since.
void HealthCheck::Set(Status s) {
  auto cur = state_.load();
  auto next = std::make_shared<State>(*cur);
  // Only the transition into ready starts the clock; setting ready again keeps the original time.
  if (s == Status::kReady && cur->status != Status::kReady) next->up_since = std::chrono::system_clock::now();
  if (s == Status::kUnavailable) next->up_since = {};
  next->status = s;
  state_.store(std::move(next));
  std::lock_guard lock(logger_mu_);
  logger_.Info("Health Check state change", log::String("status", s == Status::kReady ? "ready" : "unavailable"));
}

HealthCheck::Status HealthCheck::Get() const { return state_.load()->status; }

// The handler captures this, so the HealthCheck must outlive it.
std::shared_ptr<confighttp::Handler> HealthCheck::Handler() const {
  return confighttp::NewHandlerFunc([this](confighttp::ResponseWriter& w, confighttp::Request&) {
    // Status and up_since come from one snapshot, so a concurrent Set cannot mix them.
    auto st = Load();
    const bool ready = st->status == Status::kReady;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["status"] = ready ? "Server available" : "Server not available";
    if (ready) {
      body["upSince"] = FormatRFC3339Nano(st->up_since);
      body["uptime"] = text::FormatDuration(std::chrono::system_clock::now() - st->up_since);
    } else {
      // A fixed zero time is sent because formatting the cleared up_since would yield a date
      // around the 1970 epoch.
      body["upSince"] = "0001-01-01T00:00:00Z";
      body["uptime"] = "";
    }
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(ready ? 200 : 503);
    w.Write(EncodeJSON(body)).IgnoreError();
  });
}

std::shared_ptr<confighttp::Handler> HealthCheck::FixedBodyHandler(const ResponseBodyConfig& body) const {
  // The body texts are copied into the handler, so the caller's config may go away, but this
  // object must remain.
  return confighttp::NewHandlerFunc([this, body](confighttp::ResponseWriter& w, confighttp::Request&) {
    const bool ready = Load()->status == Status::kReady;
    w.WriteHeader(ready ? 200 : 503);
    w.Write(ready ? body.Healthy : body.Unhealthy).IgnoreError();
  });
}

}  // namespace kes::healthcheck
