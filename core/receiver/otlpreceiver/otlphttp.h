// The HTTP side of the OTLP receiver: the routes, the checks of method and content type, the two
// body encodings (OTLP protobuf and OTLP/JSON), and the answers, every failure as an HTTP status
// with a google.rpc.Status body in the request's own encoding.
//
// The handlers work on a small request and response model of their own (Request,
// ResponseWriter); the HTTP server glue in otlp.cc maps the server's requests onto it. Handlers
// keep no state and run concurrently, one request per thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/config/confighttp/compression.h"
#include "core/pdata/plog/plogotlp/request.h"
#include "core/pdata/plog/plogotlp/response.h"
#include "core/pdata/pmetric/pmetricotlp/request.h"
#include "core/pdata/pmetric/pmetricotlp/response.h"
#include "core/pdata/pprofile/pprofileotlp/request.h"
#include "core/pdata/pprofile/pprofileotlp/response.h"
#include "core/pdata/ptrace/ptraceotlp/request.h"
#include "core/pdata/ptrace/ptraceotlp/response.h"
#include "core/receiver/otlpreceiver/internal/signalreceiver/signal_receiver.h"
#include "core/receiver/otlpreceiver/internal/statusutil/statusutil.h"

namespace kes::otlpreceiver {

inline constexpr std::string_view kPbContentType = "application/x-protobuf";
inline constexpr std::string_view kJSONContentType = "application/json";
inline constexpr std::string_view kDefaultTracesURLPath = "/v1/traces";
inline constexpr std::string_view kDefaultMetricsURLPath = "/v1/metrics";
inline constexpr std::string_view kDefaultLogsURLPath = "/v1/logs";
inline constexpr std::string_view kDefaultProfilesURLPath = "/v1development/profiles";

// What a handler reads of a request.
struct Request {
  // Carries the client information the server put there.
  Context Ctx;
  std::string Method;
  // The path of the request target (no query).
  std::string Path;
  // The Content-Type header, empty when absent.
  std::string ContentType;
  // The body, already bounded and decoded by the server; null for none.
  confighttp::ReadCloser* Body = nullptr;
};

// What a handler writes of a response, in this order: headers, the status, the body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Replaces every value of the header.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void WriteHeader(int status) = 0;
  // A failure to write is the writer's to ignore.
  virtual void Write(std::string_view body) = 0;
};

// A body encoding: the content type it answers with and its codecs of export requests, export
// responses and statuses. The two implementations are stateless singletons.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual std::string_view ContentType() const = 0;
  virtual Result<std::string> MarshalLogsResponse(const plogotlp::ExportResponse& resp) const = 0;
  virtual Result<std::string> MarshalMetricsResponse(const pmetricotlp::ExportResponse& resp) const = 0;
  virtual Result<std::string> MarshalProfilesResponse(const pprofileotlp::ExportResponse& resp) const = 0;
  virtual Result<std::string> MarshalStatus(const statusutil::Status& st) const = 0;
  virtual Result<std::string> MarshalTracesResponse(const ptraceotlp::ExportResponse& resp) const = 0;
  // Each decodes into a new request with a State of its own.
  virtual Result<plogotlp::ExportRequest> UnmarshalLogsRequest(std::string_view buf) const = 0;
  virtual Result<pmetricotlp::ExportRequest> UnmarshalMetricsRequest(std::string_view buf) const = 0;
  virtual Result<pprofileotlp::ExportRequest> UnmarshalProfilesRequest(std::string_view buf) const = 0;
  virtual Result<ptraceotlp::ExportRequest> UnmarshalTracesRequest(std::string_view buf) const = 0;
};

const Encoder& ProtoEncoder();
const Encoder& JSONEncoder();

// The fixed answer when a status cannot be encoded (sent with 500 as "application/json").
inline constexpr std::string_view kFallbackMsg = R"({"code": 13, "message": "failed to marshal error message"})";

// One export request over HTTP: method and content type checked, the body read whole and
// decoded, the request exported through the signal's Receiver, the response encoded.
void HandleTraces(ResponseWriter& w, const Request& req, trace::Receiver& tracesReceiver);
void HandleMetrics(ResponseWriter& w, const Request& req, metrics::Receiver& metricsReceiver);
void HandleLogs(ResponseWriter& w, const Request& req, logs::Receiver& logsReceiver);
void HandleProfiles(ResponseWriter& w, const Request& req, profiles::Receiver& profilesReceiver);

// The Encoder of the request's content type; null when an answer (405 or 415) has been written.
const Encoder* ReadContentType(ResponseWriter& w, const Request& req);
// The media type of a Content-Type value, lower-cased and without parameters; empty when the
// value does not parse as a media type.
std::string GetMimeTypeFromContentType(std::string_view content_type);
// The whole body, closed; nothing when an answer (400) has been written.
std::optional<std::string> ReadAndCloseBody(ResponseWriter& w, const Request& req, const Encoder& enc);
// Answers err: with its gRPC status when it carries one, else with fallback_status.
void WriteError(ResponseWriter& w, const Encoder& enc, const Error& err, int fallback_status);
// The error handler given to the HTTP server settings: answers what the server layer refused
// (undecodable bodies, refused authentication) with the status it chose, in the request's encoding
// (JSON for a media type other than the two).
void ErrorHandler(ResponseWriter& w, std::string_view content_type, std::string_view msg, int status);
// Sends status (or an empty one) with http_status, with Retry-After for 429 and 503 when the
// status holds a RetryInfo.
void WriteStatusResponse(ResponseWriter& w, const Encoder& enc, int http_status, const statusutil::Status* st);
void WriteResponse(ResponseWriter& w, std::string_view content_type, int status, std::string_view body);
void HandleUnmatchedMethod(ResponseWriter& w);
void HandleUnmatchedContentType(ResponseWriter& w);

}  // namespace kes::otlpreceiver
