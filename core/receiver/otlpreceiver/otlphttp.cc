#include "core/receiver/otlpreceiver/otlphttp.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <set>
#include <utility>

#include "core/pdata/kesgrpc/status.h"
#include "core/receiver/otlpreceiver/internal/errors/errors.h"

namespace kes::otlpreceiver {
namespace {

using pdata::kesgrpc::StatusError;

// The per-signal methods of an encoder, each handed to its format's one way to read a request
// and write a response.
template <class Format>
class formatEncoder final : public encoder {
 public:
  std::string_view contentType() const override { return Format::kContentType; }
  Result<std::string> marshalLogsResponse(const plogotlp::ExportResponse& r) const override {
    return Format::Marshal(r);
  }
  Result<std::string> marshalMetricsResponse(const pmetricotlp::ExportResponse& r) const override {
    return Format::Marshal(r);
  }
  Result<std::string> marshalProfilesResponse(const pprofileotlp::ExportResponse& r) const override {
    return Format::Marshal(r);
  }
  Result<std::string> marshalStatus(const statusutil::Status& st) const override { return Format::MarshalStatus(st); }
  Result<std::string> marshalTracesResponse(const ptraceotlp::ExportResponse& r) const override {
    return Format::Marshal(r);
  }
  Result<plogotlp::ExportRequest> unmarshalLogsRequest(std::string_view buf) const override {
    return Decode(plogotlp::NewExportRequest(), buf);
  }
  Result<pmetricotlp::ExportRequest> unmarshalMetricsRequest(std::string_view buf) const override {
    return Decode(pmetricotlp::NewExportRequest(), buf);
  }
  Result<pprofileotlp::ExportRequest> unmarshalProfilesRequest(std::string_view buf) const override {
    return Decode(pprofileotlp::NewExportRequest(), buf);
  }
  Result<ptraceotlp::ExportRequest> unmarshalTracesRequest(std::string_view buf) const override {
    return Decode(ptraceotlp::NewExportRequest(), buf);
  }

 private:
  template <class Req>
  static Result<Req> Decode(Req req, std::string_view buf) {
    if (Error e = Format::Unmarshal(req, buf)) return e;
    return req;
  }
};

struct protoFormat {
  static constexpr std::string_view kContentType = kPbContentType;
  template <class Resp>
  static Result<std::string> Marshal(const Resp& r) {
    return r.MarshalProto();
  }
  static Result<std::string> MarshalStatus(const statusutil::Status& st) { return statusutil::MarshalProto(st); }
  template <class Req>
  static Error Unmarshal(Req& req, std::string_view buf) {
    return req.UnmarshalProto(buf);
  }
};

struct jsonFormat {
  static constexpr std::string_view kContentType = kJSONContentType;
  // Some signals' encoders hand back their bytes through an out parameter.
  template <class Resp>
  static Result<std::string> Marshal(const Resp& r) {
    if constexpr (requires(std::string* s) { r.MarshalJSON(s); }) {
      std::string out;
      if (Error e = r.MarshalJSON(&out)) return e;
      return out;
    } else {
      return r.MarshalJSON();
    }
  }
  static Result<std::string> MarshalStatus(const statusutil::Status& st) { return statusutil::MarshalJSON(st); }
  // Data bound for a pipeline has its deprecated scope groups moved into place, as the protobuf
  // decoder does, where the signal has them.
  template <class Req>
  static Error Unmarshal(Req& req, std::string_view buf) {
    if constexpr (requires { req.UnmarshalJSONAndMigrate(buf); }) {
      return req.UnmarshalJSONAndMigrate(buf);
    } else {
      return req.UnmarshalJSON(buf);
    }
  }
};

using ProtoEncoder = formatEncoder<protoFormat>;
using JSONEncoder = formatEncoder<jsonFormat>;

// The per-signal parts of one export over HTTP.
struct TracesOps {
  static auto Unmarshal(const encoder& e, std::string_view b) { return e.unmarshalTracesRequest(b); }
  static auto Marshal(const encoder& e, const ptraceotlp::ExportResponse& r) { return e.marshalTracesResponse(r); }
};
struct MetricsOps {
  static auto Unmarshal(const encoder& e, std::string_view b) { return e.unmarshalMetricsRequest(b); }
  static auto Marshal(const encoder& e, const pmetricotlp::ExportResponse& r) { return e.marshalMetricsResponse(r); }
};
struct LogsOps {
  static auto Unmarshal(const encoder& e, std::string_view b) { return e.unmarshalLogsRequest(b); }
  static auto Marshal(const encoder& e, const plogotlp::ExportResponse& r) { return e.marshalLogsResponse(r); }
};
struct ProfilesOps {
  static auto Unmarshal(const encoder& e, std::string_view b) { return e.unmarshalProfilesRequest(b); }
  static auto Marshal(const encoder& e, const pprofileotlp::ExportResponse& r) {
    return e.marshalProfilesResponse(r);
  }
};

template <class Ops, class Recv>
void handleExport(ResponseWriter& w, const Request& req, Recv& receiver) {
  const encoder* enc = readContentType(w, req);
  if (enc == nullptr) return;
  std::optional<std::string> body = readAndCloseBody(w, req, *enc);
  if (!body) return;
  auto otlpReq = Ops::Unmarshal(*enc, *body);
  if (!otlpReq.ok()) {
    writeError(w, *enc, otlpReq.error(), 400);
    return;
  }
  auto otlpResp = receiver.Export(req.Ctx, *otlpReq);
  if (!otlpResp.ok()) {
    writeError(w, *enc, otlpResp.error(), 500);
    return;
  }
  auto msg = Ops::Marshal(*enc, *otlpResp);
  if (!msg.ok()) {
    writeError(w, *enc, msg.error(), 500);
    return;
  }
  writeResponse(w, enc->contentType(), 200, *msg);
}

bool IsTSpecial(char c) { return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) != std::string_view::npos; }

// Token characters of media types: printable ASCII except the separators.
bool IsTokenChar(char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The leading token of s, and what follows it.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  return {s.substr(0, i), s.substr(i)};
}

// A token or a quoted string at the start of s; an empty value with rest == s on failure.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view s) {
  if (s.empty()) return {"", s};
  if (s.front() != '"') {
    auto [tok, rest] = ConsumeToken(s);
    return {std::string(tok), rest};
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return {out, s.substr(i + 1)};
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return {"", s};
    out.push_back(c);
  }
  return {"", s};
}

// Checks "type[/subtype]" written with token characters.
bool ValidMediaType(std::string_view v) {
  auto [type, rest] = ConsumeToken(v);
  if (type.empty()) return false;
  if (rest.empty()) return true;
  if (rest.front() != '/') return false;
  auto [sub, rest2] = ConsumeToken(rest.substr(1));
  return !sub.empty() && rest2.empty();
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

const encoder& protoEncoder() {
  static const ProtoEncoder kEnc;
  return kEnc;
}

const encoder& jsonEncoder() {
  static const JSONEncoder kEnc;
  return kEnc;
}

void handleTraces(ResponseWriter& w, const Request& req, trace::Receiver& tracesReceiver) {
  handleExport<TracesOps>(w, req, tracesReceiver);
}
void handleMetrics(ResponseWriter& w, const Request& req, metrics::Receiver& metricsReceiver) {
  handleExport<MetricsOps>(w, req, metricsReceiver);
}
void handleLogs(ResponseWriter& w, const Request& req, logs::Receiver& logsReceiver) {
  handleExport<LogsOps>(w, req, logsReceiver);
}
void handleProfiles(ResponseWriter& w, const Request& req, profiles::Receiver& profilesReceiver) {
  handleExport<ProfilesOps>(w, req, profilesReceiver);
}

const encoder* readContentType(ResponseWriter& w, const Request& req) {
  if (req.Method != "POST") {
    handleUnmatchedMethod(w);
    return nullptr;
  }
  const std::string mime = getMimeTypeFromContentType(req.ContentType);
  if (mime == kJSONContentType) return &jsonEncoder();
  if (mime == kPbContentType) return &protoEncoder();
  handleUnmatchedContentType(w);
  return nullptr;
}

std::string getMimeTypeFromContentType(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  const std::string media = ToLower(TrimSpace(content_type.substr(0, semi)));
  if (!ValidMediaType(media)) return "";
  if (semi == std::string_view::npos) return media;
  // The parameters must parse too: "; name=value" pairs with unique names, a trailing ";" allowed.
  std::set<std::string> seen;
  std::string_view v = content_type.substr(semi);
  while (!v.empty()) {
    v = TrimLeft(v);
    if (v.empty()) break;
    std::string_view rest = v;
    bool ok = false;
    if (rest.front() == ';') {
      rest = TrimLeft(rest.substr(1));
      auto [name, after] = ConsumeToken(rest);
      after = TrimLeft(after);
      if (!name.empty() && !after.empty() && after.front() == '=') {
        after = TrimLeft(after.substr(1));
        auto [value, after_value] = ConsumeValue(after);
        if (!(value.empty() && after_value == after)) {
          if (!seen.insert(ToLower(name)).second) return "";
          v = after_value;
          ok = true;
        }
      }
    }
    if (!ok) {
      if (TrimSpace(v) == ";") break;
      return "";
    }
  }
  return media;
}

std::optional<std::string> readAndCloseBody(ResponseWriter& w, const Request& req, const encoder& enc) {
  if (req.Body == nullptr) return std::string();
  Result<std::string> body = confighttp::ReadAll(*req.Body);
  if (!body.ok()) {
    writeError(w, enc, body.error(), 400);
    return std::nullopt;
  }
  if (Error e = req.Body->Close()) {
    writeError(w, enc, e, 400);
    return std::nullopt;
  }
  return std::move(body).value();
}

void writeError(ResponseWriter& w, const encoder& enc, const Error& err, int fallback_status) {
  const auto* se = kes::errors::As<StatusError>(err);
  if (se != nullptr && se->code() != grpc::StatusCode::OK) {
    statusutil::Status st = statusutil::FromStatusError(*se);
    if (se != err.node()) st.Message = err.Message();
    writeStatusResponse(w, enc, errors::GetHTTPStatusCodeFromStatus(se->code()), &st);
    return;
  }
  const statusutil::Status st = statusutil::NewStatusFromMsgAndHTTPCode(err.Message(), fallback_status);
  writeStatusResponse(w, enc, fallback_status, &st);
}

void errorHandler(ResponseWriter& w, std::string_view content_type, std::string_view msg, int status) {
  const statusutil::Status st = statusutil::NewStatusFromMsgAndHTTPCode(std::string(msg), status);
  const std::string mime = getMimeTypeFromContentType(content_type.empty() ? kJSONContentType : content_type);
  if (mime == kJSONContentType) {
    writeStatusResponse(w, jsonEncoder(), status, &st);
  } else if (mime == kPbContentType) {
    writeStatusResponse(w, protoEncoder(), status, &st);
  } else {
    writeResponse(w, kJSONContentType, 500, kFallbackMsg);
  }
}

void writeStatusResponse(ResponseWriter& w, const encoder& enc, int http_status, const statusutil::Status* st) {
  const statusutil::Status empty;
  const statusutil::Status& status = st != nullptr ? *st : empty;
  if (http_status == 429 || http_status == 503) {
    if (auto retry = statusutil::GetRetryInfo(status)) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(retry->RetryDelay).count();
      w.SetHeader("Retry-After", std::to_string(secs));
    }
  }
  Result<std::string> msg = enc.marshalStatus(status);
  if (!msg.ok()) {
    writeResponse(w, kJSONContentType, 500, kFallbackMsg);
    return;
  }
  writeResponse(w, enc.contentType(), http_status, *msg);
}

void writeResponse(ResponseWriter& w, std::string_view content_type, int status, std::string_view body) {
  w.SetHeader("Content-Type", content_type);
  w.WriteHeader(status);
  w.Write(body);
}

void handleUnmatchedMethod(ResponseWriter& w) {
  constexpr int kStatus = 405;
  writeResponse(w, "text/plain", kStatus, fmt::format("{} method not allowed, supported: [POST]", kStatus));
}

void handleUnmatchedContentType(ResponseWriter& w) {
  constexpr int kStatus = 415;
  writeResponse(w, "text/plain", kStatus,
                fmt::format("{} unsupported media type, supported: [{}, {}]", kStatus, kJSONContentType, kPbContentType));
}

}  // namespace kes::otlpreceiver
