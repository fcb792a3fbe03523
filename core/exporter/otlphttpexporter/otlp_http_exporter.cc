#include "core/exporter/otlphttpexporter/otlp_http_exporter.h"

#include <fmt/format.h>

#include <cstring>
#include <ctime>
#include <utility>

#include "core/base/text.h"
#include "core/config/confighttp/header.h"
#include "core/config/confignet/confignet.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/exporterhelper.h"
#include "core/log/field.h"
#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/plog/plogotlp/request.h"
#include "core/pdata/plog/plogotlp/response.h"
#include "core/pdata/pmetric/pmetricotlp/request.h"
#include "core/pdata/pmetric/pmetricotlp/response.h"
#include "core/pdata/pprofile/pprofileotlp/request.h"
#include "core/pdata/pprofile/pprofileotlp/response.h"
#include "core/pdata/ptrace/ptraceotlp/request.h"
#include "core/pdata/ptrace/ptraceotlp/response.h"

namespace kes::otlphttpexporter {

namespace {

namespace rpcstatus = pdata::rpcstatus;

constexpr std::string_view kProtobufContentType = "application/x-protobuf";
constexpr std::string_view kJSONContentType = "application/json";

// The first value of a header, looked up by its canonical name; null when absent or valueless.
const std::string* FirstHeader(const confighttp::ClientResponse& resp, std::string_view name) {
  auto it = resp.headers.find(confighttp::CanonicalHeaderKey(name));
  if (it == resp.headers.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

bool Digits(std::string_view s, size_t n, int* out) {
  if (s.size() != n) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// An HTTP date in the RFC 1123 form with a zone abbreviation ("Mon, 02 Jan 2006 15:04:05 GMT").
// Zones are taken as UTC.
std::optional<std::chrono::system_clock::time_point> ParseRFC1123(std::string_view s) {
  static constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Mon, 02 Jan 2006 15:04:05 " is 26 bytes; the zone follows.
  if (s.size() < 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s[25] != ' ') {
    return std::nullopt;
  }
  bool day_ok = false;
  for (const char* d : kDays) day_ok |= s.substr(0, 3) == d;
  if (!day_ok) return std::nullopt;
  std::tm tm{};
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = i;
  }
  int mday = 0, year = 0, hour = 0, min = 0, sec = 0;
  if (month < 0 || !Digits(s.substr(5, 2), 2, &mday) || !Digits(s.substr(12, 4), 4, &year) ||
      !Digits(s.substr(17, 2), 2, &hour) || !Digits(s.substr(20, 2), 2, &min) || !Digits(s.substr(23, 2), 2, &sec)) {
    return std::nullopt;
  }
  if (mday < 1 || mday > 31 || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  std::string_view zone = s.substr(26);
  if (zone.size() < 3 || zone.size() > 5) return std::nullopt;
  for (char c : zone) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

grpc::StatusCode CodeFromHTTPStatus(int status) {
  switch (status) {
    case 400:
      return grpc::StatusCode::INVALID_ARGUMENT;
    case 401:
      return grpc::StatusCode::UNAUTHENTICATED;
    case 403:
      return grpc::StatusCode::PERMISSION_DENIED;
    case 404:
      return grpc::StatusCode::NOT_FOUND;
    case 429:
      return grpc::StatusCode::RESOURCE_EXHAUSTED;
    case 502:
    case 503:
    case 504:
      return grpc::StatusCode::UNAVAILABLE;
    default:
      return grpc::StatusCode::UNKNOWN;
  }
}

const Error& ErrNotStarted() {
  static const Error e = NewError("otlphttp exporter not started");
  return e;
}

template <class Request>
Result<std::string> Encode(const Request& req, const EncodingType& enc) {
  if (enc == EncodingType::Proto()) return req.MarshalProto();
  if (enc == EncodingType::JSON()) return req.MarshalJSON();
  return NewError(fmt::format("invalid encoding: {}", enc.value()));
}

// Decodes body as the signal's export response by content type; none for other content types.
template <class Response>
Error DecodeResponse(const Response& resp, std::string_view body, std::string_view content_type, bool* decoded) {
  *decoded = false;
  if (content_type == kJSONContentType) {
    if (Error e = resp.UnmarshalJSON(body)) return Wrap(e, "error parsing json response");
  } else if (content_type == kProtobufContentType) {
    if (Error e = resp.UnmarshalProto(body)) return Wrap(e, "error parsing protobuf response");
  } else {
    return Error();
  }
  *decoded = true;
  return Error();
}

// Decodes a successful answer of the content type it names and logs a partial success: its
// message and the count that rejected gives, under key.
template <class Response, class Rejected>
Error HandlePartialSuccess(Response resp, std::string_view body, std::string_view content_type,
                           const log::Logger& logger, const char* key, Rejected rejected) {
  if (body.empty()) return Error();
  bool decoded = false;
  if (Error e = DecodeResponse(resp, body, content_type, &decoded); e || !decoded) return e;
  auto ps = resp.PartialSuccess();
  if (!ps.ErrorMessage().empty() || rejected(ps) != 0) {
    logger.Warn("Partial success response", log::String("message", std::string(ps.ErrorMessage())),
                log::Int64(key, rejected(ps)));
  }
  return Error();
}

}  // namespace

BaseExporter::BaseExporter(std::shared_ptr<const void> owner, const Config* cfg, SignalSettings signal,
                           const exporter::Settings& set)
    : owner_(std::move(owner)),
      config_(cfg),
      signal_(std::move(signal)),
      logger_(set.Logger),
      settings_(set),
      user_agent_(UserAgent(set.BuildInfo)) {}

Result<SignalSettings> NewSignalSettings(const Config& cfg, const std::string& signal_override,
                                         std::string_view signal_name, std::string_view signal_version) {
  if (!cfg.ClientConfig.Endpoint.empty() && !ParseURL(cfg.ClientConfig.Endpoint).ok()) {
    return NewError("endpoint must be a valid URL");
  }
  auto url = ComposeSignalURL(cfg, signal_override, signal_name, signal_version);
  if (!url.ok()) return url.error();
  SignalSettings s{std::move(*url), {}};
  s.endpoint_attributes = EndpointAttributes(s.url);
  return s;
}

Result<URL> ComposeSignalURL(const Config& cfg, const std::string& signal_override, std::string_view signal_name,
                             std::string_view signal_version) {
  if (!signal_override.empty()) {
    auto u = ParseURL(signal_override);
    if (!u.ok()) return NewError(fmt::format("{}_endpoint must be a valid URL", signal_name));
    return u;
  }
  const std::string& ep = cfg.ClientConfig.Endpoint;
  if (ep.empty()) return NewError(fmt::format("either endpoint or {}_endpoint must be specified", signal_name));
  if (ep.ends_with("/")) return ParseURL(fmt::format("{}{}/{}", ep, signal_version, signal_name));
  return ParseURL(fmt::format("{}/{}/{}", ep, signal_version, signal_name));
}

std::vector<telemetry::attribute::KeyValue> EndpointAttributes(const URL& url) {
  std::vector<telemetry::attribute::KeyValue> attrs = confignet::ServerAttributes(url.Hostname(), url.Port());
  if (!url.Path.empty()) attrs.insert(attrs.begin() + 1, telemetry::attribute::String("url.path", url.Path));
  return attrs;
}

Error BaseExporter::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  std::optional<confighttp::Extensions> exts;
  if (host) exts = host->GetExtensions();
  // ToClient may fill in defaults of the settings; it works on a copy so that the configuration
  // stays read-only.
  confighttp::ClientConfig cc = config_->ClientConfig;
  auto client = cc.ToClient(ctx, exts ? &*exts : nullptr, settings_);
  if (!client.ok()) return client.error();
  client_ = std::move(*client);
  return Error();
}

Error BaseExporter::PushTraces(const Context& ctx, const ptrace::Traces& td) const {
  auto body = Encode(ptraceotlp::NewExportRequestFromTraces(td), config_->Encoding);
  if (!body.ok()) return consumererror::NewPermanent(body.error());
  return Export(ctx, signal_.url, std::move(*body),
                [this](std::string_view b, std::string_view ct) { return TracesPartialSuccessHandler(b, ct); });
}

Error BaseExporter::PushMetrics(const Context& ctx, const pmetric::Metrics& md) const {
  auto body = Encode(pmetricotlp::NewExportRequestFromMetrics(md), config_->Encoding);
  if (!body.ok()) return consumererror::NewPermanent(body.error());
  return Export(ctx, signal_.url, std::move(*body),
                [this](std::string_view b, std::string_view ct) { return MetricsPartialSuccessHandler(b, ct); });
}

Error BaseExporter::PushLogs(const Context& ctx, const plog::Logs& ld) const {
  auto body = Encode(plogotlp::NewExportRequestFromLogs(ld), config_->Encoding);
  if (!body.ok()) return consumererror::NewPermanent(body.error());
  return Export(ctx, signal_.url, std::move(*body),
                [this](std::string_view b, std::string_view ct) { return LogsPartialSuccessHandler(b, ct); });
}

Error BaseExporter::PushProfiles(const Context& ctx, const pprofile::Profiles& pd) const {
  auto body = Encode(pprofileotlp::NewExportRequestFromProfiles(pd), config_->Encoding);
  if (!body.ok()) return consumererror::NewPermanent(body.error());
  return Export(ctx, signal_.url, std::move(*body),
                [this](std::string_view b, std::string_view ct) { return ProfilesPartialSuccessHandler(b, ct); });
}

Error BaseExporter::Export(const Context& ctx, const URL& url, std::string body,
                           const PartialSuccessHandler& handler) const {
  // The redacted form is only built for the debug entry and for failures.
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("Preparing to make HTTP request", log::String("url", url.Redacted()));
  }
  if (client_ == nullptr) return ErrNotStarted();
  const std::string target = url.String();

  confighttp::ClientRequest req;
  req.ctx = ctx;
  req.method = "POST";
  req.url = target;
  req.body = std::move(body);
  req.headers["Content-Type"] = {std::string(config_->Encoding == EncodingType::JSON() ? kJSONContentType
                                                                                        : kProtobufContentType)};
  req.headers["User-Agent"] = {user_agent_};

  auto resp = client_->Do(std::move(req));
  if (!resp.ok()) {
    // The transport's text names the method, the URL (possibly one redirected to) and the cause;
    // passwords never show.
    std::string msg = resp.error().Message();
    const std::string shown = url.Redacted();
    if (shown != target) {
      for (size_t pos = 0; (pos = msg.find(target, pos)) != std::string::npos; pos += shown.size()) {
        msg.replace(pos, target.size(), shown);
      }
    }
    return WithCause("failed to make an HTTP request: " + msg, resp.error());
  }

  const int status = resp->status_code;
  if (status >= 200 && status <= 299) {
    if (Error e = handler(ReadResponseBody(*resp), [&] {
          const std::string* ct = FirstHeader(*resp, "Content-Type");
          return ct != nullptr ? std::string_view(*ct) : std::string_view();
        }())) {
      return consumererror::NewPermanent(e);
    }
    return Error();
  }

  const std::string shown = url.Redacted();
  std::string msg;
  if (auto st = ReadResponseStatus(*resp)) {
    msg = fmt::format("error exporting items, request to {} responded with HTTP Status Code {}, Message={}, Details={}",
                      shown, status, st->Message, rpcstatus::DetailsText(*st));
  } else {
    msg = fmt::format("error exporting items, request to {} responded with HTTP Status Code {}", shown, status);
  }
  Error err = pdata::kesgrpc::NewStatusError(CodeFromHTTPStatus(status), std::move(msg));

  switch (status) {
    case 429:
    case 503:
      if (auto delay = RetryAfterDelay(*resp, std::chrono::system_clock::now())) {
        return exporterhelper::NewThrottleRetry(err, *delay);
      }
      return err;
    case 502:
    case 504:
      return err;
    default:
      return consumererror::NewPermanent(err);
  }
}

std::string_view ReadResponseBody(const confighttp::ClientResponse& resp) {
  size_t limit = kMaxHTTPResponseReadBytes;
  if (const std::string* cl = FirstHeader(resp, "Content-Length")) {
    auto n = text::ParseInt<int64_t>(*cl);
    if (n.ok() && *n >= 0 && static_cast<uint64_t>(*n) < limit) limit = static_cast<size_t>(*n);
  }
  return std::string_view(resp.body).substr(0, limit);
}

std::optional<rpcstatus::Status> ReadResponseStatus(const confighttp::ClientResponse& resp) {
  if (resp.status_code < 400 || resp.status_code > 599) return std::nullopt;
  auto st = rpcstatus::UnmarshalProto(ReadResponseBody(resp));
  if (!st.ok()) return std::nullopt;
  return std::move(*st);
}

std::optional<std::chrono::nanoseconds> RetryAfterDelay(const confighttp::ClientResponse& resp,
                                                        std::chrono::system_clock::time_point now) {
  const std::string* v = FirstHeader(resp, "Retry-After");
  if (v == nullptr) return std::nullopt;
  if (auto parsed = text::ParseInt<int64_t>(*v); parsed.ok()) {
    int64_t seconds = *parsed;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    if (seconds > kMax) seconds = kMax;
    if (seconds < -kMax) seconds = -kMax;
    return std::chrono::seconds(seconds);
  }
  if (auto when = ParseRFC1123(*v)) return std::chrono::duration_cast<std::chrono::nanoseconds>(*when - now);
  return std::nullopt;
}

Error BaseExporter::TracesPartialSuccessHandler(std::string_view body, std::string_view content_type) const {
  return HandlePartialSuccess(ptraceotlp::NewExportResponse(), body, content_type, logger_, "dropped_spans",
                              [](const auto& ps) { return ps.RejectedSpans(); });
}

Error BaseExporter::MetricsPartialSuccessHandler(std::string_view body, std::string_view content_type) const {
  return HandlePartialSuccess(pmetricotlp::NewExportResponse(), body, content_type, logger_, "dropped_data_points",
                              [](const auto& ps) { return ps.RejectedDataPoints(); });
}

Error BaseExporter::LogsPartialSuccessHandler(std::string_view body, std::string_view content_type) const {
  return HandlePartialSuccess(plogotlp::NewExportResponse(), body, content_type, logger_, "dropped_log_records",
                              [](const auto& ps) { return ps.RejectedLogRecords(); });
}

Error BaseExporter::ProfilesPartialSuccessHandler(std::string_view body, std::string_view content_type) const {
  return HandlePartialSuccess(pprofileotlp::NewExportResponse(), body, content_type, logger_, "dropped_samples",
                              [](const auto& ps) { return ps.RejectedProfiles(); });
}

}  // namespace kes::otlphttpexporter
