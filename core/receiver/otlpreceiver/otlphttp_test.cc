/*
 * Drives the OTLP/HTTP handlers without a network: a request over an in-memory body goes into a
 * handler, and the answer is read back from a recording writer. The fixture connects one receiver
 * per signal to a single shared sink and shared telemetry, so a test can check both what the
 * client is told and what reached the pipeline. Failures are provoked by a malformed or broken
 * body or by an error set on the sink beforehand. The media type and ErrorHandler tests need none
 * of this state and call their functions directly.
 */
#include "core/receiver/otlpreceiver/otlphttp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "core/consumer/consumererror/consumererror.h"
#include "core/pdata/kesgrpc/status.h"
#include "core/receiver/otlpreceiver/testutil_test.h"
#include "core/receiver/receiverhelper/obsreport.h"
#include "tools/testmain/status_matchers.h"

namespace kes::otlpreceiver {
namespace {

using namespace std::chrono_literals;
using testutil::Sink;
using testutil::Telemetry;

// Mimics the ordering rule of a real HTTP response: once a status is set, later headers and later
// statuses are ignored. A handler that sets Content-Type after WriteHeader therefore fails the
// header checks instead of passing by accident.
class RecordingWriter final : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    if (status == 0) headers[std::string(name)] = std::string(value);
  }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view b) override {
    // A body written without a prior WriteHeader implies 200, and from then on the headers are
    // frozen too.
    if (status == 0) status = 200;
    body.append(b);
  }
  // A missing header reads as an empty string, so absence has to be checked with HasHeader. Names
  // are matched case-sensitively, unlike in HTTP itself.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.contains(name); }

  // 0 means that nothing has been sent yet, which is also the condition for still accepting
  // headers.
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// A body that fails to be read, or to be closed.
class BrokenBody final : public confighttp::ReadCloser {
 public:
  // With fail_read set, both Read and Close fail; without it the body reads as empty and Close is
  // the one failing step.
  explicit BrokenBody(bool fail_read) : fail_read_(fail_read) {}
  Result<size_t> Read(std::span<char>) override {
    if (fail_read_) return NewError("http: request body too large");
    return size_t{0};
  }
  Error Close() override { return NewError("close failed"); }

 private:
  bool fail_read_;
};

// Picks the decoder by the answer's own Content-Type. A protobuf body that does not parse is
// reported as a test failure and yields a default Status, so the caller's checks still run.
statusutil::Status DecodeStatus(const RecordingWriter& w) {
  if (w.Header("Content-Type") == kPbContentType) {
    auto st = statusutil::UnmarshalProto(w.body);
    EXPECT_OK(st);
    return st.ok() ? *st : statusutil::Status{};
  }
  // The JSON statuses in these tests carry code and message only.
  statusutil::Status st;
  auto code = w.body.find("\"code\":");
  // The searched key is 7 characters long, so the number starts at code + 7; stoi stops at the
  // comma, so {"code":3,"message":"x"} gives 3.
  if (code != std::string::npos) st.Code = std::stoi(w.body.substr(code + 7));
  auto msg = w.body.find("\"message\":\"");
  // The key with its opening quote is 11 characters long, and the text runs to the next quote.
  // This fits compact JSON whose message holds no escaped quote; otherwise the message is cut
  // short or stays empty.
  if (msg != std::string::npos) st.Message = w.body.substr(msg + 11, w.body.find('"', msg + 11) - msg - 11);
  return st;
}

class HTTPHandlerTest : public ::testing::Test {
 protected:
  // All four receivers share one report object, with transport "http", and one sink. The ASSERT
  // stops the setup before a failed result would be dereferenced.
  void SetUp() override {
    receiverhelper::ObsReportParams p;
    p.ID = component::MustNewID("otlp");
    p.Transport = "http";
    p.ReceiverSettings = tel_.Settings();
    auto obs = receiverhelper::NewObsReport(p);
    ASSERT_TRUE(obs.ok());
    traces_ = std::make_shared<trace::Receiver>(sink_, *obs);
    metrics_ = std::make_shared<metrics::Receiver>(sink_, *obs);
    logs_ = std::make_shared<logs::Receiver>(sink_, *obs);
    profiles_ = std::make_shared<profiles::Receiver>(sink_, *obs);
  }

  // Sends one request through HandleTraces and returns what was recorded. The request holds just a
  // pointer to the reader, so the reader has to live until the handler returns.
  RecordingWriter Post(std::string content_type, std::string body, std::string method = "POST") {
    confighttp::BytesReader reader(std::move(body));
    Request req{Context(), std::move(method), "/v1/traces", std::move(content_type), &reader};
    RecordingWriter w;
    HandleTraces(w, req, *traces_);
    return w;
  }

  static std::string TracesProto(int spans) { return *ptraceotlp::NewExportRequestFromTraces(testutil::Spans(spans)).MarshalProto(); }
  static std::string TracesJSON(int spans) { return *ptraceotlp::NewExportRequestFromTraces(testutil::Spans(spans)).MarshalJSON(); }

  Telemetry tel_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<trace::Receiver> traces_;
  std::shared_ptr<metrics::Receiver> metrics_;
  std::shared_ptr<logs::Receiver> logs_;
  std::shared_ptr<profiles::Receiver> profiles_;
};

TEST_F(HTTPHandlerTest, MethodAndContentTypeChecks) {
  // The method is checked before anything else.
  RecordingWriter w = Post("text/plain", "", "GET");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.Header("Content-Type"), "text/plain");
  EXPECT_EQ(w.body, "405 method not allowed, supported: [POST]");
  EXPECT_FALSE(w.HasHeader("Allow"));
  // The method comparison is case-sensitive: type and body are valid here, so "post" alone causes
  // the 405.
  EXPECT_EQ(Post(std::string(kPbContentType), TracesProto(1), "post").status, 405);

  // In order: an unsupported type, none at all, a parameter without a value, a near miss of the
  // protobuf type, and a repeated parameter. The body is valid protobuf throughout, so the 415 can
  // come from the header alone.
  for (const char* ct : {"text/plain", "", "application/json; charset", "application/protobuf",
                         "application/json; a=1; a=2"}) {
    w = Post(ct, TracesProto(1));
    EXPECT_EQ(w.status, 415) << ct;
    EXPECT_EQ(w.Header("Content-Type"), "text/plain");
    EXPECT_EQ(w.body, "415 unsupported media type, supported: [application/json, application/x-protobuf]");
  }
  EXPECT_EQ(sink_->calls(), 0);
}

// Pins down the parsing: the type comes back in lower case without parameters or outer spaces, and
// a malformed value gives an empty string. Parameter names are compared without regard to case, so
// "a=1; A=2" counts as a duplicate, while a lone trailing semicolon is accepted. A bare
// "application" passes through, so a caller still has to compare the result with the types it
// supports.
TEST(MimeTypeTest, MediaTypeOfContentType) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"application/json", "application/json"},
      {"Application/JSON; charset=utf-8", "application/json"},
      {"  application/x-protobuf  ", "application/x-protobuf"},
      {"application/json;", "application/json"},
      {"application/json; charset=\"utf-8\"", "application/json"},
      {"application/json; charset=\"utf-8", ""},
      {"application/json; charset", ""},
      {"application/json; a=1; A=2", ""},
      {"application/json ; x=y", "application/json"},
      {"application", "application"},
      {"application/", ""},
      {"/json", ""},
      {"application/json/x", ""},
      {"appli cation/json", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetMimeTypeFromContentType(c.in), c.want) << c.in;
}

TEST_F(HTTPHandlerTest, SuccessInBothEncodings) {
  RecordingWriter w = Post("application/x-protobuf", TracesProto(2));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(w.body, *ptraceotlp::NewExportResponse().MarshalProto());

  // The mixed case and the charset parameter are accepted in the request but not echoed: the
  // answer carries the bare media type.
  w = Post("Application/JSON; charset=utf-8", TracesJSON(3));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"partialSuccess":{}})");
  // 2 spans from the protobuf request plus 3 from the JSON one.
  EXPECT_EQ(sink_->items(), 5);

  // Both transports' requests are recorded as protobuf.
  auto spans = tel_.tracers->Ended();
  ASSERT_EQ(spans.size(), 2u);
  for (const auto& s : spans) {
    EXPECT_EQ(s.name, "receiver/otlp/TraceDataReceived");
    // Without this flag, a span lacking the attribute would pass the loop unnoticed.
    bool found = false;
    for (const auto& kv : s.attributes) {
      if (kv.Key == "format") {
        EXPECT_EQ(kv.Value.AsString(), "protobuf");
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(tel_.Sum("kescol_receiver_accepted_spans", "http"), 5);
}

TEST_F(HTTPHandlerTest, RequestWithoutItemsSkipsThePipeline) {
  // Three shapes of an empty request: a resource and scope holding no spans, a body of zero bytes,
  // and an empty JSON object. Each is answered with 200.
  for (const auto& [ct, body] : {std::pair{std::string(kPbContentType), TracesProto(0)},
                                 std::pair{std::string(kPbContentType), std::string()},
                                 std::pair{std::string(kJSONContentType), std::string("{}")}}) {
    RecordingWriter w = Post(ct, body);
    EXPECT_EQ(w.status, 200);
  }
  // Checks calls rather than items, because items would be 0 even if the empty data had been
  // passed on.
  EXPECT_EQ(sink_->calls(), 0);
  EXPECT_TRUE(tel_.tracers->Ended().empty());
  EXPECT_EQ(tel_.Sum("kescol_receiver_accepted_spans"), -1);  // no series at all
}

TEST_F(HTTPHandlerTest, UndecodableBodies) {
  // A length-delimited field that announces 5 bytes but is followed by just 1, so the message is
  // truncated.
  RecordingWriter w = Post(std::string(kPbContentType), "\x0a\x05\x01");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.Header("Content-Type"), kPbContentType);
  statusutil::Status st = DecodeStatus(w);
  EXPECT_EQ(st.Code, static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));
  EXPECT_FALSE(st.Message.empty());

  // The JSON ends inside the array. The error answer still uses the request's encoding, and code 3
  // is INVALID_ARGUMENT again.
  w = Post(std::string(kJSONContentType), "{\"resourceSpans\": [");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.Header("Content-Type"), kJSONContentType);
  EXPECT_EQ(DecodeStatus(w).Code, 3);
  EXPECT_EQ(sink_->calls(), 0);
}

TEST_F(HTTPHandlerTest, BodyReadAndCloseFailures) {
  for (bool fail_read : {true, false}) {
    BrokenBody body(fail_read);
    Request req{Context(), "POST", "/v1/traces", std::string(kJSONContentType), &body};
    RecordingWriter w;
    HandleTraces(w, req, *traces_);
    EXPECT_EQ(w.status, 400);
    statusutil::Status st = DecodeStatus(w);
    EXPECT_EQ(st.Code, 3);
    // The exact text shows which step is reported: a read error wins although Close would fail as
    // well, and a failed Close alone is enough to refuse the request.
    EXPECT_EQ(st.Message, fail_read ? "http: request body too large" : "close failed");
  }
}

TEST_F(HTTPHandlerTest, ConsumerErrors) {
  // The serialized status serves as the details of the throttling errors below. Its delay of 2700
  // ms is chosen to show rounding: the Retry-After header carries whole seconds, cut down to "2".
  auto details = statusutil::MarshalProto(
      statusutil::Status{8, "slow down", {statusutil::NewRetryInfoDetail(statusutil::RetryInfo{2700ms})}});
  ASSERT_OK(details);
  struct Case {
    const char* name;
    Error err;
    int http;
    int code;
    std::string message;
    std::string retry_after;  // empty: none
  };
  // A permanent error becomes 500 with code 13, and other errors without a status become 503 with
  // code 14, which invites a retry. An error carrying a gRPC status keeps its code, from which the
  // HTTP status follows: 8 gives 429 and 7 gives 403. Wrapping does not hide that code, but the
  // message then is the text of the whole wrapped error.
  const Case cases[] = {
      {"permanent", consumererror::NewPermanent(NewError("bad data")), 500, 13, "Permanent error: bad data", ""},
      {"plain", NewError("busy"), 503, 14, "busy", ""},
      {"retryable", consumererror::NewTraces(NewError("later"), testutil::Spans(1)), 503, 14, "later", ""},
      {"throttled", pdata::kesgrpc::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down", *details), 429, 8,
       "slow down", "2"},
      {"throttled without delay", pdata::kesgrpc::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down"),
       429, 8, "slow down", ""},
      {"wrapped status", Wrap(pdata::kesgrpc::NewStatusError(grpc::StatusCode::PERMISSION_DENIED, "no"), "export"), 403,
       7, "export: rpc error: code = PermissionDenied desc = no", ""},
  };
  for (const auto& c : cases) {
    // The error stays set until it is replaced, so both encodings below meet the same failure.
    sink_->SetError(c.err);
    for (std::string_view ct : {kJSONContentType, kPbContentType}) {
      RecordingWriter w = Post(std::string(ct), ct == kPbContentType ? TracesProto(1) : TracesJSON(1));
      EXPECT_EQ(w.status, c.http) << c.name << " " << ct;
      EXPECT_EQ(w.Header("Content-Type"), ct) << c.name;
      statusutil::Status st = DecodeStatus(w);
      EXPECT_EQ(st.Code, c.code) << c.name;
      EXPECT_EQ(st.Message, c.message) << c.name;
      // Checks both directions, so a header sent without a known delay fails as well.
      EXPECT_EQ(w.HasHeader("Retry-After"), !c.retry_after.empty()) << c.name;
      if (!c.retry_after.empty()) {
        EXPECT_EQ(w.Header("Retry-After"), c.retry_after) << c.name;
      }
    }
  }
  // The delay travels in the body too.
  sink_->SetError(pdata::kesgrpc::NewStatusError(grpc::StatusCode::UNAVAILABLE, "wait", *details));
  RecordingWriter w = Post(std::string(kJSONContentType), TracesJSON(1));
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.Header("Retry-After"), "2");
  EXPECT_EQ(w.body,
            R"({"code":14,"message":"wait","details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"2.700s"}]})");
}

TEST_F(HTTPHandlerTest, UnencodableStatusFallsBack) {
  // The byte 0xff never occurs in valid UTF-8, so the status cannot be marshalled. The plain error
  // would otherwise have given 503; the fallback answers 500.
  sink_->SetError(NewError("not utf-8 \xff"));
  RecordingWriter w = Post(std::string(kJSONContentType), TracesJSON(1));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  // The spaces after the colons tell this fixed text from a marshalled status, which is compact.
  EXPECT_EQ(w.body, R"({"code": 13, "message": "failed to marshal error message"})");
  EXPECT_EQ(w.body.size(), 58u);
}

// Runs the signals other than traces through their own handlers. The path is "/" for all of them,
// so the signal follows from the handler called and not from the URL.
TEST_F(HTTPHandlerTest, EverySignal) {
  struct Case {
    const char* name;
    std::string proto;
    std::string json;
    std::function<void(ResponseWriter&, const Request&)> handle;
  };
  const Case cases[] = {
      {"metrics", *pmetricotlp::NewExportRequestFromMetrics(testutil::Points(2)).MarshalProto(),
       *pmetricotlp::NewExportRequestFromMetrics(testutil::Points(2)).MarshalJSON(),
       [&](ResponseWriter& w, const Request& r) { HandleMetrics(w, r, *metrics_); }},
      {"logs", *plogotlp::NewExportRequestFromLogs(testutil::Records(2)).MarshalProto(),
       *plogotlp::NewExportRequestFromLogs(testutil::Records(2)).MarshalJSON(),
       [&](ResponseWriter& w, const Request& r) { HandleLogs(w, r, *logs_); }},
      {"profiles", *pprofileotlp::NewExportRequestFromProfiles(testutil::Samples(2)).MarshalProto(),
       *pprofileotlp::NewExportRequestFromProfiles(testutil::Samples(2)).MarshalJSON(),
       [&](ResponseWriter& w, const Request& r) { HandleProfiles(w, r, *profiles_); }},
  };
  for (const auto& c : cases) {
    for (std::string_view ct : {kPbContentType, kJSONContentType}) {
      // A fresh reader for each request, since the handler consumes the body.
      confighttp::BytesReader body(ct == kPbContentType ? c.proto : c.json);
      Request req{Context(), "POST", "/", std::string(ct), &body};
      RecordingWriter w;
      c.handle(w, req);
      EXPECT_EQ(w.status, 200) << c.name << " " << ct << " " << w.body;
      EXPECT_EQ(w.Header("Content-Type"), ct);
    }
    // Not decodable as the signal's request.
    confighttp::BytesReader bad("\xff");
    // The body's single byte 0xff is an unfinished varint, so no field tag can be read from it.
    Request req{Context(), "POST", "/", std::string(kPbContentType), &bad};
    RecordingWriter w;
    c.handle(w, req);
    EXPECT_EQ(w.status, 400) << c.name;
  }
  // 3 signals, 2 encodings and 2 items each make 12; per signal that is 2 times 2, or 4. The
  // undecodable requests add nothing.
  EXPECT_EQ(sink_->items(), 12);
  EXPECT_EQ(tel_.Sum("kescol_receiver_accepted_metric_points"), 4);
  EXPECT_EQ(tel_.Sum("kescol_receiver_accepted_log_records"), 4);
  EXPECT_EQ(tel_.Sum("kescol_receiver_accepted_profile_samples"), 4);
}

TEST(ErrorHandlerTest, AnswersInTheRequestsEncoding) {
  {
    RecordingWriter w;
    // Without a content type the answer falls back to JSON. The gRPC code is derived from the HTTP
    // status: 401 becomes 16, UNAUTHENTICATED.
    ErrorHandler(w, "", "bad token", 401);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    EXPECT_EQ(w.body, R"({"code":16,"message":"bad token"})");
  }
  {
    RecordingWriter w;
    // The parameter is dropped before the encoding is chosen, so this still counts as protobuf.
    ErrorHandler(w, "application/x-protobuf; proto=x", "unsupported Content-Encoding: br", 400);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.Header("Content-Type"), "application/x-protobuf");
    statusutil::Status st = DecodeStatus(w);
    EXPECT_EQ(st.Code, 3);
    EXPECT_EQ(st.Message, "unsupported Content-Encoding: br");
  }
  // Another media type keeps the refusal's status (a client must not retry a 401 or a 400 as a
  // server fault) and gets the status in JSON.
  struct OtherType {
    const char* content_type;
    int status;
    const char* body;
  } others[] = {
      {"text/plain", 401, R"({"code":16,"message":"bad token"})"},
      {"application/xml; charset=utf-8", 400, R"({"code":3,"message":"bad token"})"},
      {"text/plain", 413, R"({"code":2,"message":"bad token"})"},
  };
  for (const auto& c : others) {
    RecordingWriter w;
    ErrorHandler(w, c.content_type, "bad token", c.status);
    EXPECT_EQ(w.status, c.status) << c.content_type;
    EXPECT_EQ(w.Header("Content-Type"), "application/json") << c.content_type;
    EXPECT_EQ(w.body, c.body) << c.content_type;
  }
  {
    // 503 without a retry delay never gets Retry-After.
    RecordingWriter w;
    ErrorHandler(w, "application/json", "overloaded", 503);
    EXPECT_EQ(w.status, 503);
    EXPECT_FALSE(w.HasHeader("Retry-After"));
    EXPECT_EQ(w.body, R"({"code":14,"message":"overloaded"})");
  }
}

}  // namespace
}  // namespace kes::otlpreceiver
