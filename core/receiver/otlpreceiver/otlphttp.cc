/*
 * Answers OTLP export requests over HTTP for traces, metrics, logs and profiles. A request passes
 * through one shared template: the method and Content-Type pick an Encoder, the body is read and
 * decoded, the signal's receiver exports it, and the reply is encoded with that same Encoder. A
 * step that fails writes its own answer and ends the request. The Content-Type parser is strict,
 * so a malformed parameter gets the same treatment as an unknown media type. The two constant
 * encoders, created on first use, are the only state requests share.
 */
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

// The per-signal methods of an Encoder, each handed to its format's one way to read a request
// and write a response.
template <class Format>
class FormatEncoder final : public Encoder {
 public:
  // Virtual methods cannot be templates, so each signal has its own override here, and
  // overload-free forwarding to Format's templates keeps the encoding logic in one place.
  std::string_view ContentType() const override { return Format::kContentType; }
  Result<std::string> MarshalLogsResponse(const plogotlp::ExportResponse& r) const override {
    return Format::Marshal(r);
  }
  Result<std::string> MarshalMetricsResponse(const pmetricotlp::ExportResponse& r) const override {
    return Format::Marshal(r);
  }
  Result<std::string> MarshalProfilesResponse(const pprofileotlp::ExportResponse& r) const override {
    return Format::Marshal(r);
  }
  Result<std::string> MarshalStatus(const statusutil::Status& st) const override { return Format::MarshalStatus(st); }
  Result<std::string> MarshalTracesResponse(const ptraceotlp::ExportResponse& r) const override {
    return Format::Marshal(r);
  }
  Result<plogotlp::ExportRequest> UnmarshalLogsRequest(std::string_view buf) const override {
    return Decode(plogotlp::NewExportRequest(), buf);
  }
  Result<pmetricotlp::ExportRequest> UnmarshalMetricsRequest(std::string_view buf) const override {
    return Decode(pmetricotlp::NewExportRequest(), buf);
  }
  Result<pprofileotlp::ExportRequest> UnmarshalProfilesRequest(std::string_view buf) const override {
    return Decode(pprofileotlp::NewExportRequest(), buf);
  }
  Result<ptraceotlp::ExportRequest> UnmarshalTracesRequest(std::string_view buf) const override {
    return Decode(ptraceotlp::NewExportRequest(), buf);
  }

 private:
  // Takes the fresh request by value and returns it only after a full decode; on failure the
  // partly filled request is dropped and the caller sees just the error.
  template <class Req>
  static Result<Req> Decode(Req req, std::string_view buf) {
    if (Error e = Format::Unmarshal(req, buf)) return e;
    return req;
  }
};

// A Format supplies kContentType, Marshal, MarshalStatus and Unmarshal as static members;
// FormatEncoder binds to them at compile time.
struct ProtoFormat {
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

struct JSONFormat {
  static constexpr std::string_view kContentType = kJSONContentType;
  // Some signals' encoders hand back their bytes through an out parameter.
  template <class Resp>
  static Result<std::string> Marshal(const Resp& r) {
    // The branch is chosen at compile time for each response type, and the other is never
    // instantiated, so a type needs just one of the two MarshalJSON forms.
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

using ProtoFormatEncoder = FormatEncoder<ProtoFormat>;
using JSONFormatEncoder = FormatEncoder<JSONFormat>;

// The per-signal parts of one export over HTTP.
struct TracesOps {
  // Each Ops struct ties one signal to its pair of Encoder methods, which is all HandleExport
  // needs to know about the signal.
  static auto Unmarshal(const Encoder& e, std::string_view b) { return e.UnmarshalTracesRequest(b); }
  static auto Marshal(const Encoder& e, const ptraceotlp::ExportResponse& r) { return e.MarshalTracesResponse(r); }
};
struct MetricsOps {
  static auto Unmarshal(const Encoder& e, std::string_view b) { return e.UnmarshalMetricsRequest(b); }
  static auto Marshal(const Encoder& e, const pmetricotlp::ExportResponse& r) { return e.MarshalMetricsResponse(r); }
};
struct LogsOps {
  static auto Unmarshal(const Encoder& e, std::string_view b) { return e.UnmarshalLogsRequest(b); }
  static auto Marshal(const Encoder& e, const plogotlp::ExportResponse& r) { return e.MarshalLogsResponse(r); }
};
struct ProfilesOps {
  static auto Unmarshal(const Encoder& e, std::string_view b) { return e.UnmarshalProfilesRequest(b); }
  static auto Marshal(const Encoder& e, const pprofileotlp::ExportResponse& r) {
    return e.MarshalProfilesResponse(r);
  }
};

// Every early return follows an answer already written, here or by the helper called, so a request
// gets exactly one response. Undecodable input falls back to 400, while export and encoding
// failures fall back to 500; a gRPC status carried by the error takes precedence over either.
template <class Ops, class Recv>
void HandleExport(ResponseWriter& w, const Request& req, Recv& receiver) {
  const Encoder* enc = ReadContentType(w, req);
  if (enc == nullptr) return;
  std::optional<std::string> body = ReadAndCloseBody(w, req, *enc);
  if (!body) return;
  auto otlpReq = Ops::Unmarshal(*enc, *body);
  if (!otlpReq.ok()) {
    WriteError(w, *enc, otlpReq.error(), 400);
    return;
  }
  auto otlpResp = receiver.Export(req.Ctx, *otlpReq);
  if (!otlpResp.ok()) {
    WriteError(w, *enc, otlpResp.error(), 500);
    return;
  }
  // Encoded before anything is written, so a failure here can still be answered with an error
  // status.
  auto msg = Ops::Marshal(*enc, *otlpResp);
  if (!msg.ok()) {
    WriteError(w, *enc, msg.error(), 500);
    return;
  }
  WriteResponse(w, enc->ContentType(), 200, *msg);
}

// In the raw string the backslash and the double quote are two separate separators, not an escape
// sequence.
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
  // Both parts are views into s, split at the first non-token character: "charset=utf-8" gives
  // "charset" and "=utf-8". The token is empty when s starts with a separator or a space.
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
    // A backslash escapes only a separator character; before anything else it stays as a literal.
    // So "a\"b" in quotes yields a"b, while "C:\dev" keeps its backslash.
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    // A raw line break inside quotes fails the value, as does reaching the end without a closing
    // quote; both return s untouched.
    if (c == '\r' || c == '\n') return {"", s};
    out.push_back(c);
  }
  return {"", s};
}

// Checks "type[/subtype]" written with token characters.
bool ValidMediaType(std::string_view v) {
  // "application/json" splits into "application" and "/json", and a bare "text" passes too.
  // "text/" fails on the empty subtype and "a/b/c" on the leftover "/c".
  auto [type, rest] = ConsumeToken(v);
  if (type.empty()) return false;
  if (rest.empty()) return true;
  if (rest.front() != '/') return false;
  auto [sub, rest2] = ConsumeToken(rest.substr(1));
  return !sub.empty() && rest2.empty();
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // for bytes above 0x7f.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

const Encoder& ProtoEncoder() {
  // A function-local static is initialised once even under concurrent first calls and lives until
  // the program exits, so ReadContentType can hand out its address.
  static const ProtoFormatEncoder kEnc;
  return kEnc;
}

const Encoder& JSONEncoder() {
  static const JSONFormatEncoder kEnc;
  return kEnc;
}

void HandleTraces(ResponseWriter& w, const Request& req, trace::Receiver& tracesReceiver) {
  HandleExport<TracesOps>(w, req, tracesReceiver);
}
void HandleMetrics(ResponseWriter& w, const Request& req, metrics::Receiver& metricsReceiver) {
  HandleExport<MetricsOps>(w, req, metricsReceiver);
}
void HandleLogs(ResponseWriter& w, const Request& req, logs::Receiver& logsReceiver) {
  HandleExport<LogsOps>(w, req, logsReceiver);
}
void HandleProfiles(ResponseWriter& w, const Request& req, profiles::Receiver& profilesReceiver) {
  HandleExport<ProfilesOps>(w, req, profilesReceiver);
}

const Encoder* ReadContentType(ResponseWriter& w, const Request& req) {
  // The method is checked first, so a GET with an unsupported content type gets 405, not 415.
  if (req.Method != "POST") {
    HandleUnmatchedMethod(w);
    return nullptr;
  }
  const std::string mime = GetMimeTypeFromContentType(req.ContentType);
  if (mime == kJSONContentType) return &JSONEncoder();
  if (mime == kPbContentType) return &ProtoEncoder();
  HandleUnmatchedContentType(w);
  return nullptr;
}

std::string GetMimeTypeFromContentType(std::string_view content_type) {
  // With no semicolon, semi is npos and substr takes the whole value. "Application/JSON;
  // charset=utf-8" has it at 16, giving "application/json" and one parameter to check.
  const size_t semi = content_type.find(';');
  const std::string media = ToLower(TrimSpace(content_type.substr(0, semi)));
  if (!ValidMediaType(media)) return "";
  if (semi == std::string_view::npos) return media;
  // The parameters must parse too: "; name=value" pairs with unique names, a trailing ";" allowed.
  std::set<std::string> seen;
  // The semicolon stays at the front of v, so each round of the loop expects a separator first and
  // then a name and value.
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
        // An empty value alone is not a failure: for name="" the quotes are consumed and the
        // remainder differs from the input. Only an unchanged remainder means nothing was parsed.
        if (!(value.empty() && after_value == after)) {
          // Names compare without case, so "a=1; A=2" is a duplicate and rejects the whole value.
          if (!seen.insert(ToLower(name)).second) return "";
          v = after_value;
          ok = true;
        }
      }
    }
    if (!ok) {
      // A lone semicolon left at the end is tolerated, as in "application/json;"; any other
      // unparsed remainder makes the value invalid.
      if (TrimSpace(v) == ";") break;
      return "";
    }
  }
  return media;
}

std::optional<std::string> ReadAndCloseBody(ResponseWriter& w, const Request& req, const Encoder& enc) {
  // A missing body is not an error here: it goes on to the decoder as zero bytes.
  if (req.Body == nullptr) return std::string();
  Result<std::string> body = confighttp::ReadAll(*req.Body);
  if (!body.ok()) {
    WriteError(w, enc, body.error(), 400);
    return std::nullopt;
  }
  // A failed Close also refuses the request, even though all bytes were read.
  if (Error e = req.Body->Close()) {
    WriteError(w, enc, e, 400);
    return std::nullopt;
  }
  return std::move(body).value();
}

void WriteError(ResponseWriter& w, const Encoder& enc, const Error& err, int fallback_status) {
  const auto* se = kes::errors::As<StatusError>(err);
  // An OK code cannot describe a failure, so such an error is handled as if it carried no status.
  if (se != nullptr && se->code() != grpc::StatusCode::OK) {
    statusutil::Status st = statusutil::FromStatusError(*se);
    // When the status error sits inside a wrapping error, the outer message replaces its own, so
    // the client also sees the context added around it.
    if (se != err.node()) st.Message = err.Message();
    WriteStatusResponse(w, enc, errors::GetHTTPStatusCodeFromStatus(se->code()), &st);
    return;
  }
  const statusutil::Status st = statusutil::NewStatusFromMsgAndHTTPCode(err.Message(), fallback_status);
  WriteStatusResponse(w, enc, fallback_status, &st);
}

void ErrorHandler(ResponseWriter& w, std::string_view content_type, std::string_view msg, int status) {
  const statusutil::Status st = statusutil::NewStatusFromMsgAndHTTPCode(std::string(msg), status);
  // An absent content type counts as JSON. ReadContentType is not used here because it would write
  // a 405 or 415 of its own.
  const std::string mime = GetMimeTypeFromContentType(content_type.empty() ? kJSONContentType : content_type);
  // A request in another media type is answered in JSON with the status the server layer chose:
  // turning a refused login (401) or a bad request (400) into a 500 would have clients retry it.
  if (mime == kPbContentType) {
    WriteStatusResponse(w, ProtoEncoder(), status, &st);
  } else {
    WriteStatusResponse(w, JSONEncoder(), status, &st);
  }
}

void WriteStatusResponse(ResponseWriter& w, const Encoder& enc, int http_status, const statusutil::Status* st) {
  // Stands in for a null st and must outlive the reference bound to it below.
  const statusutil::Status empty;
  const statusutil::Status& status = st != nullptr ? *st : empty;
  if (http_status == 429 || http_status == 503) {
    if (auto retry = statusutil::GetRetryInfo(status)) {
      // The header takes whole seconds and the cast truncates: a delay of 1.5 s is sent as "1". It
      // must be set before WriteResponse sends the status line.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(retry->RetryDelay).count();
      w.SetHeader("Retry-After", std::to_string(secs));
    }
  }
  Result<std::string> msg = enc.MarshalStatus(status);
  if (!msg.ok()) {
    // The fallback text is JSON, so it goes out under the JSON content type even when enc is the
    // protobuf encoder.
    WriteResponse(w, kJSONContentType, 500, kFallbackMsg);
    return;
  }
  WriteResponse(w, enc.ContentType(), http_status, *msg);
}

void WriteResponse(ResponseWriter& w, std::string_view content_type, int status, std::string_view body) {
  // Callers with further headers set them before calling, since the status and body follow at
  // once.
  w.SetHeader("Content-Type", content_type);
  w.WriteHeader(status);
  w.Write(body);
}

void HandleUnmatchedMethod(ResponseWriter& w) {
  constexpr int kStatus = 405;
  // Plain text, because no encoder has been chosen yet; the body reads "405 method not allowed,
  // supported: [POST]".
  WriteResponse(w, "text/plain", kStatus, fmt::format("{} method not allowed, supported: [POST]", kStatus));
}

void HandleUnmatchedContentType(ResponseWriter& w) {
  constexpr int kStatus = 415;
  WriteResponse(w, "text/plain", kStatus,
                fmt::format("{} unsupported media type, supported: [{}, {}]", kStatus, kJSONContentType, kPbContentType));
}

}  // namespace kes::otlpreceiver
