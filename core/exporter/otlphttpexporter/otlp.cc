/*
 * Turns one batch of a signal into one POST, and the answer into a result. start builds client_
 * and has to succeed before a push can send. A push encodes the batch as configured, then hands
 * the body, the signal's URL and a handler for the answer to export_. A 2xx answer goes through
 * that handler, which logs a partial success. Other statuses become a status error, permanent
 * unless the status is 429, 502, 503 or 504; for 429 and 503 retryAfterDelay can add the wait the
 * server asked for.
 */
#include "core/exporter/otlphttpexporter/otlp.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/config/confighttp/header.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/exporterhelper.h"
#include "core/internal/log/field.h"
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
  // Points into resp.headers, so it is valid only while resp lives and its headers stay unchanged.
  return &it->second.front();
}

// A decimal 64-bit integer with an optional sign.
bool ParseInt64(std::string_view s, int64_t* out) {
  // std::from_chars takes a leading minus but no plus, so one plus is removed first: "+120" is
  // parsed as "120".
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  // The whole text must be consumed: "120s" stops at the "s" and fails, and a number beyond 64
  // bits fails through ec. After a false result *out may already hold the leading digits, so
  // callers must not use it.
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads exactly n digits, so signs, spaces and short fields fail. "08" gives 0, then 0 * 10 + 8 =
// 8. *out is written only on success; the widths used here, 2 and 4, cannot overflow an int.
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
    // The size test runs first, which keeps the fixed positions up to 25 in range. 29 is the 26
    // bytes before the zone plus the shortest zone, three letters.
    return std::nullopt;
  }
  bool day_ok = false;
  for (const char* d : kDays) day_ok |= s.substr(0, 3) == d;
  if (!day_ok) return std::nullopt;
  std::tm tm{};
  // Stays -1 when no name matches. The index is zero-based, as tm_mon expects: "Jan" gives 0 and
  // "Dec" gives 11.
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = i;
  }
  int mday = 0, year = 0, hour = 0, min = 0, sec = 0;
  if (month < 0 || !Digits(s.substr(5, 2), 2, &mday) || !Digits(s.substr(12, 4), 4, &year) ||
      !Digits(s.substr(17, 2), 2, &hour) || !Digits(s.substr(20, 2), 2, &min) || !Digits(s.substr(23, 2), 2, &sec)) {
    return std::nullopt;
  }
  // A second of 60 is refused, so a leap second yields no time point.
  if (mday < 1 || mday > 31 || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  std::string_view zone = s.substr(26);
  if (zone.size() < 3 || zone.size() > 5) return std::nullopt;
  for (char c : zone) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  // tm_year counts from 1900, so 2006 is stored as 106.
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, where mktime would apply the local time zone of the process.
  time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

// Chooses only the gRPC code the error carries. Whether the error is permanent is decided by the
// switch at the end of export_, so a status given a new meaning may need a change in both. For
// example, 500 becomes UNKNOWN here and permanent there.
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
  // A function-local static is built once, on first use, and its initialization is thread-safe,
  // which matters as pushes may run concurrently.
  static const Error e = NewError("otlphttp exporter not started");
  return e;
}

template <class Request>
Result<std::string> Encode(const Request& req, const EncodingType& enc) {
  // The encoding picked here has to agree with the Content-Type that export_ sets from the same
  // configuration value.
  if (enc == EncodingType::Proto()) return req.MarshalProto();
  if (enc == EncodingType::JSON()) return req.MarshalJSON();
  return NewError(fmt::format("invalid encoding: {}", enc.value()));
}

// Decodes body as the signal's export response by content type; none for other content types.
template <class Response>
Error DecodeResponse(const Response& resp, std::string_view body, std::string_view contentType, bool* decoded) {
  *decoded = false;
  if (contentType == kJSONContentType) {
    // Content types are compared as whole strings, so "application/json; charset=utf-8" matches
    // neither branch and the body is left undecoded without an error.
    if (Error e = resp.UnmarshalJSON(body)) return Wrap(e, "error parsing json response");
  } else if (contentType == kProtobufContentType) {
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
Error HandlePartialSuccess(Response resp, std::string_view body, std::string_view contentType,
                           const log::Logger& logger, const char* key, Rejected rejected) {
  // An empty body is a plain success, whatever the content type.
  if (body.empty()) return Error();
  bool decoded = false;
  // When nothing was decoded and there is no error, e is empty, so returning it reports success.
  if (Error e = DecodeResponse(resp, body, contentType, &decoded); e || !decoded) return e;
  auto ps = resp.PartialSuccess();
  // Either sign is enough: a message with a count of 0 is logged too. A partial success still
  // returns no error, so the rejected items are not reported to the caller as a failure.
  if (!ps.ErrorMessage().empty() || rejected(ps) != 0) {
    logger.Warn("Partial success response", log::String("message", std::string(ps.ErrorMessage())),
                log::Int64(key, rejected(ps)));
  }
  return Error();
}

}  // namespace

// Leaves client_ null and the four signal URLs unset. The push methods dereference the URL of
// their signal, so it must be set before the first push.
baseExporter::baseExporter(std::shared_ptr<const void> owner, const Config* cfg, const exporter::Settings& set)
    : owner_(std::move(owner)),
      config_(cfg),
      logger_(set.Logger),
      settings_(set),
      userAgent_(UserAgent(set.BuildInfo)) {}

Result<std::unique_ptr<baseExporter>> newExporter(std::shared_ptr<const void> owner, const Config* cfg,
                                                  const exporter::Settings& set) {
  // An empty endpoint passes, because a signal's own endpoint may take its place; composeSignalURL
  // reports the case where both are empty. The parsed URL is not kept, and cfg must not be null.
  if (!cfg->ClientConfig.Endpoint.empty() && !ParseURL(cfg->ClientConfig.Endpoint).ok()) {
    return NewError("endpoint must be a valid URL");
  }
  return std::make_unique<baseExporter>(std::move(owner), cfg, set);
}

Result<URL> composeSignalURL(const Config& cfg, const std::string& signalOverride, std::string_view signalName,
                             std::string_view signalVersion) {
  // The override is used as it stands, with no version or signal name added to its path.
  if (!signalOverride.empty()) {
    auto u = ParseURL(signalOverride);
    if (!u.ok()) return NewError(fmt::format("{}_endpoint must be a valid URL", signalName));
    return u;
  }
  const std::string& ep = cfg.ClientConfig.Endpoint;
  if (ep.empty()) return NewError(fmt::format("either endpoint or {}_endpoint must be specified", signalName));
  // Avoids a double slash: endpoints ending in "/otlp/" and in "/otlp" both lead to
  // "/otlp/v1/logs". Only one trailing slash is accounted for.
  if (ep.ends_with("/")) return ParseURL(fmt::format("{}{}/{}", ep, signalVersion, signalName));
  return ParseURL(fmt::format("{}/{}/{}", ep, signalVersion, signalName));
}

std::vector<telemetry::attribute::KeyValue> endpointAttributes(const URL& url) {
  std::vector<telemetry::attribute::KeyValue> attrs{telemetry::attribute::String("server.address", url.Hostname())};
  if (!url.Path.empty()) attrs.push_back(telemetry::attribute::String("url.path", url.Path));
  int64_t port = 0;
  // An empty port text fails ParseInt64, so the attribute is left out instead of being sent as 0.
  if (ParseInt64(url.Port(), &port)) attrs.push_back(telemetry::attribute::Int64("server.port", port));
  return attrs;
}

Error baseExporter::start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  std::optional<confighttp::Extensions> exts;
  // Without a host exts stays empty and ToClient gets a null pointer for the extensions.
  if (host) exts = host->GetExtensions();
  // ToClient may fill in defaults of the settings; it works on a copy so that the configuration
  // stays read-only.
  confighttp::ClientConfig cc = config_->ClientConfig;
  auto client = cc.ToClient(ctx, exts ? &*exts : nullptr, settings_);
  if (!client.ok()) return client.error();
  // Stored only on success, so after a failed first start client_ is still null and pushes return
  // ErrNotStarted.
  client_ = std::move(*client);
  return Error();
}

Error baseExporter::pushTraces(const Context& ctx, const ptrace::Traces& td) const {
  auto body = Encode(ptraceotlp::NewExportRequestFromTraces(td), config_->Encoding);
  // Permanent, since encoding the same batch again with the same configuration would meet the same
  // failure.
  if (!body.ok()) return consumererror::NewPermanent(body.error());
  // The handler is called before export_ returns, so capturing this does not outlive the call.
  return export_(ctx, *tracesURL, std::move(*body),
                 [this](std::string_view b, std::string_view ct) { return tracesPartialSuccessHandler(b, ct); });
}

// The push methods differ only in request type, URL and handler, so a change to the encoding or
// error steps belongs in all four.
Error baseExporter::pushMetrics(const Context& ctx, const pmetric::Metrics& md) const {
  auto body = Encode(pmetricotlp::NewExportRequestFromMetrics(md), config_->Encoding);
  if (!body.ok()) return consumererror::NewPermanent(body.error());
  return export_(ctx, *metricsURL, std::move(*body),
                 [this](std::string_view b, std::string_view ct) { return metricsPartialSuccessHandler(b, ct); });
}

Error baseExporter::pushLogs(const Context& ctx, const plog::Logs& ld) const {
  auto body = Encode(plogotlp::NewExportRequestFromLogs(ld), config_->Encoding);
  if (!body.ok()) return consumererror::NewPermanent(body.error());
  return export_(ctx, *logsURL, std::move(*body),
                 [this](std::string_view b, std::string_view ct) { return logsPartialSuccessHandler(b, ct); });
}

Error baseExporter::pushProfiles(const Context& ctx, const pprofile::Profiles& pd) const {
  auto body = Encode(pprofileotlp::NewExportRequestFromProfiles(pd), config_->Encoding);
  if (!body.ok()) return consumererror::NewPermanent(body.error());
  return export_(ctx, *profilesURL, std::move(*body),
                 [this](std::string_view b, std::string_view ct) { return profilesPartialSuccessHandler(b, ct); });
}

Error baseExporter::export_(const Context& ctx, const URL& url, std::string body,
                            const partialSuccessHandler& handler) const {
  // The redacted form is only built for the debug entry and for failures.
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("Preparing to make HTTP request", log::String("url", url.Redacted()));
  }
  // Returned without the permanent mark, unlike an encoding failure.
  if (client_ == nullptr) return ErrNotStarted();
  // The full form, which the request needs; it is also the text searched for in the transport's
  // message below.
  const std::string target = url.String();

  confighttp::ClientRequest req;
  req.ctx = ctx;
  req.method = "POST";
  req.url = target;
  // The body is moved into the request, so nothing below may read it.
  req.body = std::move(body);
  // Anything but JSON is labelled protobuf; a further encoding would need a branch here as well as
  // in Encode.
  req.headers["Content-Type"] = {std::string(config_->Encoding == EncodingType::JSON() ? kJSONContentType
                                                                                        : kProtobufContentType)};
  req.headers["User-Agent"] = {userAgent_};

  auto resp = client_->Do(std::move(req));
  if (!resp.ok()) {
    // The transport's text names the method, the URL (possibly one redirected to) and the cause;
    // passwords never show.
    std::string msg = resp.error().Message();
    const std::string shown = url.Redacted();
    if (shown != target) {
      // pos moves past the text just inserted, so the search never rescans a replacement and ends
      // even if shown were to contain target.
      for (size_t pos = 0; (pos = msg.find(target, pos)) != std::string::npos; pos += shown.size()) {
        msg.replace(pos, target.size(), shown);
      }
    }
    // Keeps the transport's error as the cause and adds no permanent mark, since no answer came
    // back to judge the batch by.
    return WithCause("failed to make an HTTP request: " + msg, resp.error());
  }

  const int status = resp->status_code;
  if (status >= 200 && status <= 299) {
    // The lambda is called on the spot. Its view points into the headers of resp, which outlives
    // the handler call; a missing header gives an empty view, which matches no content type.
    if (Error e = handler(readResponseBody(*resp), [&] {
          const std::string* ct = FirstHeader(*resp, "Content-Type");
          return ct != nullptr ? std::string_view(*ct) : std::string_view();
        }())) {
      // The server already answered with success, so an unreadable body is made permanent: sending
      // the batch again could deliver it twice.
      return consumererror::NewPermanent(e);
    }
    return Error();
  }

  const std::string shown = url.Redacted();
  std::string msg;
  // The decoded status only enriches the message. The gRPC code and the retry decision below
  // depend on the HTTP status alone.
  if (auto st = readResponseStatus(*resp)) {
    msg = fmt::format("error exporting items, request to {} responded with HTTP Status Code {}, Message={}, Details={}",
                      shown, status, st->Message, rpcstatus::DetailsText(*st));
  } else {
    msg = fmt::format("error exporting items, request to {} responded with HTTP Status Code {}", shown, status);
  }
  Error err = pdata::kesgrpc::NewStatusError(CodeFromHTTPStatus(status), std::move(msg));

  switch (status) {
    case 429:
    case 503:
      // Without a usable Retry-After the plain error is returned, still not permanent, like 502
      // and 504.
      if (auto delay = retryAfterDelay(*resp, std::chrono::system_clock::now())) {
        return exporterhelper::NewThrottleRetry(err, *delay);
      }
      return err;
    case 502:
    case 504:
      return err;
    default:
      // Takes in every other status outside 2xx, including a 3xx that reaches this point as well
      // as 400 or 500.
      return consumererror::NewPermanent(err);
  }
}

// Returns a view into resp.body, so the response must outlive it. A missing, malformed or negative
// Content-Length leaves the fixed limit in force.
std::string_view readResponseBody(const confighttp::ClientResponse& resp) {
  size_t limit = kMaxHTTPResponseReadBytes;
  if (const std::string* cl = FirstHeader(resp, "Content-Length")) {
    int64_t n = 0;
    if (ParseInt64(*cl, &n) && n >= 0 && static_cast<uint64_t>(n) < limit) limit = static_cast<size_t>(n);
  }
  // substr cuts the count to the real size, so the shortest of body, declared length and 65536
  // wins: 50 bytes declared as 10 give 10, and 50 declared as 100000 give 50.
  return std::string_view(resp.body).substr(0, limit);
}

std::optional<rpcstatus::Status> readResponseStatus(const confighttp::ClientResponse& resp) {
  if (resp.status_code < 400 || resp.status_code > 599) return std::nullopt;
  // The body is tried as protobuf whatever its content type or the configured encoding; a failure
  // to decode means no status, not an error.
  auto st = rpcstatus::UnmarshalProto(readResponseBody(resp));
  if (!st.ok()) return std::nullopt;
  return std::move(*st);
}

std::optional<std::chrono::nanoseconds> retryAfterDelay(const confighttp::ClientResponse& resp,
                                                        std::chrono::system_clock::time_point now) {
  const std::string* v = FirstHeader(resp, "Retry-After");
  if (v == nullptr) return std::nullopt;
  int64_t seconds = 0;
  // A number is tried before a date. The result can be negative, for a negative number or a date
  // already past.
  if (ParseInt64(*v, &seconds)) {
    // The bound is 9223372036 seconds, the most whole seconds that fit in 64-bit nanoseconds. A
    // value of 10000000000 is cut to it, so the conversion on return cannot overflow.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    if (seconds > kMax) seconds = kMax;
    if (seconds < -kMax) seconds = -kMax;
    return std::chrono::seconds(seconds);
  }
  // With now passed in, the result depends only on the arguments: a date 30 seconds after now
  // gives 30000000000 ns.
  if (auto when = ParseRFC1123(*v)) return std::chrono::duration_cast<std::chrono::nanoseconds>(*when - now);
  return std::nullopt;
}

// Each signal names its rejected count differently, hence the lambda. HandlePartialSuccess may
// call it twice, once to test and once to log, so it must have no side effects.
Error baseExporter::tracesPartialSuccessHandler(std::string_view body, std::string_view contentType) const {
  return HandlePartialSuccess(ptraceotlp::NewExportResponse(), body, contentType, logger_, "dropped_spans",
                              [](const auto& ps) { return ps.RejectedSpans(); });
}

Error baseExporter::metricsPartialSuccessHandler(std::string_view body, std::string_view contentType) const {
  return HandlePartialSuccess(pmetricotlp::NewExportResponse(), body, contentType, logger_, "dropped_data_points",
                              [](const auto& ps) { return ps.RejectedDataPoints(); });
}

Error baseExporter::logsPartialSuccessHandler(std::string_view body, std::string_view contentType) const {
  return HandlePartialSuccess(plogotlp::NewExportResponse(), body, contentType, logger_, "dropped_log_records",
                              [](const auto& ps) { return ps.RejectedLogRecords(); });
}

// pushProfiles reaches this through export_, which makes an error returned here permanent.
Error baseExporter::profilesPartialSuccessHandler(std::string_view body, std::string_view contentType) const {
  return HandlePartialSuccess(pprofileotlp::NewExportResponse(), body, contentType, logger_, "dropped_samples",
                              [](const auto& ps) { return ps.RejectedProfiles(); });
}

}  // namespace kes::otlphttpexporter
