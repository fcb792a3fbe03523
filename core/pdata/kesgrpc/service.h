// The export services over gRPC, shared by the four signals: the server interface that a
// receiver implements, the grpc::Service that carries it (one unary method, Export, at the
// signal's full method name), the unary interceptor hook and the client stub.
//
// Threads: the service uses gRPC's synchronous handlers. An implementation may block (it hands
// the data to a pipeline and waits for the result); the calls then run on the server's
// synchronous thread pool, which the server's builder bounds (ResourceQuota::SetMaxThreads and
// the sync-server poller options). The callback API would run implementations on gRPC's own
// event threads, where blocking is not allowed.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/core_codegen_interface.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/method_handler.h>

#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/pdata/kesgrpc/codec.h"
#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/internal/records.h"

namespace kes::pdata::kesgrpc {

// The server side of one signal's Export. Called on the server's threads, many calls at once.
// The request belongs to the implementation from the call on: nothing else releases it. The
// returned response is encoded and sent when there is no error (an empty pointer sends an empty
// response); an error is sent as the call's status (see StatusFromError).
template <typename Req, typename Resp>
class ExportServiceServer {
 public:
  using Request = Req;
  using Response = Resp;
  virtual ~ExportServiceServer() = default;
  virtual Result<std::shared_ptr<const Resp>> Export(const Context& ctx, Req* owned_request) = 0;
};

// The server context of the incoming call that ctx was made for (a grpc::ServerContext, or a
// grpc::CallbackServerContext for a callback-API method); null for any other context.
grpc::ServerContextBase* ServerContextFrom(const Context& ctx);

// What an interceptor learns about the call: the registered implementation (a pointer to the
// signal's server interface, e.g. TraceServiceServer*) and the full method name.
struct UnaryServerInfo {
  std::any server;
  std::string_view full_method;
};

// The rest of the call: given a context and the request (a pointer to the signal's request
// record, e.g. ExportTraceServiceRequest*), calls the implementation and returns its response
// (a std::shared_ptr<const Response>) or error.
using UnaryHandler = std::function<Result<std::any>(const Context& ctx, std::any request)>;

// Runs around every call of a service registered with it; it returns what handler returns, or
// an error of its own without calling handler.
using UnaryServerInterceptor = std::function<Result<std::any>(
    const Context& ctx, std::any request, const UnaryServerInfo& info, const UnaryHandler& handler)>;

// Inflates one received message that arrived compressed with encoding ("gzip" or "deflate", as
// gRPC names them). It is bounded by the server's receive limit while it inflates: past the limit
// it stops and fails with ErrInflatedMessageTooLarge (possibly wrapped); any other failure is a
// corrupt message. Called on the server's threads, many calls at once.
using MessageInflater = std::function<Result<std::string>(std::string_view encoding, std::string compressed)>;

// What a MessageInflater fails with once the message would exceed the receive limit.
const Error& ErrInflatedMessageTooLarge();

// A server builder whose export services can decompress messages themselves. gRPC's own message
// decompression inflates a whole message before it compares it with the receive limit (a 10 KiB
// message may take 10 MiB). Once LeaveDecompressionToServices is called, gRPC's decompression is
// off on the server, and every export service registered on it inflates with inflater, refusing a
// message whose inflated size passes max_receive_message_size with RESOURCE_EXHAUSTED while
// inflating. Plain gRPC services would then receive compressed messages as they came: call it only
// for a server that carries export services alone.
class InflatingServerBuilder final : public grpc::ServerBuilder {
 public:
  InflatingServerBuilder(int max_receive_message_size, MessageInflater inflater);
  void LeaveDecompressionToServices();
  int max_receive_message_size() const { return max_receive_; }
  const MessageInflater& inflater() const { return inflater_; }

 private:
  int max_receive_;
  MessageInflater inflater_;
};

// The Context of an incoming call that a service handles outside the export services (another
// generated service, a callback-API method): it carries the call's deadline and its server context
// (where the interceptors read the peer and the metadata). The returned function cancels it; call
// it when the call ends.
std::pair<Context, CancelFunc> NewServerCallContext(grpc::ServerContextBase* sctx);

// Passes one incoming call through a server's interceptor chain before the service handles it
// itself (a streaming call is admitted once, before its stream starts): OK when the chain hands the
// call on, with the Context it handed on in *admitted (when not null); otherwise the chain's refusal
// as a status (see StatusFromError). An empty chain admits every call with ctx.
grpc::Status AdmitCall(const UnaryServerInterceptor& chain, const Context& ctx, std::any request,
                       const UnaryServerInfo& info, Context* admitted = nullptr);

// A setting applied to the grpc::ClientContext of an outgoing call (metadata, compression, ...),
// after the deadline of the call's context has been set.
using CallOption = std::function<void(grpc::ClientContext&)>;

namespace detail {

// A request record while the server decodes it into a new (pooled) record.
template <typename Req>
struct IncomingRequest {
  Req* rec = nullptr;
  ~IncomingRequest() { delete rec; }
};

// A response record on its way out; empty sends an empty message.
template <typename Resp>
struct OutgoingResponse {
  std::shared_ptr<const Resp> rec;
};

// A response record being received by a client call, with the decoder's error if it failed.
template <typename Resp>
struct ReceivedResponse {
  std::unique_ptr<Resp> rec;
  Error err;
};

// The status of a request that failed to decode.
grpc::Status RequestDecodeStatus(const Error& err);

// How an export service receives compressed messages (see InflatingServerBuilder); without an
// inflater it refuses them.
struct Inflation {
  int max_receive_message_size = GRPC_DEFAULT_MAX_RECV_MESSAGE_LENGTH;
  MessageInflater inflater;
};

// The message inflated from a compressed request buffer into *out, or the status refusing it:
// RESOURCE_EXHAUSTED past the receive limit, INTERNAL for a corrupt message.
grpc::Status InflateRequest(const grpc_byte_buffer& compressed, const Inflation& inflation, std::string* out);

}  // namespace detail
}  // namespace kes::pdata::kesgrpc

namespace grpc {

template <class Req>
class SerializationTraits<kes::pdata::kesgrpc::detail::IncomingRequest<Req>> {
 public:
  static Status Deserialize(ByteBuffer* bb, kes::pdata::kesgrpc::detail::IncomingRequest<Req>* msg) {
    msg->rec = kes::pdata::internal::RecordOps<Req>::New();
    kes::Error err = kes::pdata::kesgrpc::Unmarshal(bb, msg->rec);
    if (!err) return Status::OK;
    // The partly decoded record is dropped, not pooled.
    delete msg->rec;
    msg->rec = nullptr;
    return kes::pdata::kesgrpc::detail::RequestDecodeStatus(err);
  }
};

template <class Resp>
class SerializationTraits<kes::pdata::kesgrpc::detail::OutgoingResponse<Resp>> {
 public:
  static Status Serialize(const kes::pdata::kesgrpc::detail::OutgoingResponse<Resp>& msg, ByteBuffer* bb,
                          bool* own_buffer) {
    if (msg.rec != nullptr) {
      kes::pdata::kesgrpc::Marshal(*msg.rec, bb);
    } else {
      Slice empty;
      ByteBuffer b(&empty, 1);
      bb->Swap(&b);
    }
    *own_buffer = true;
    return Status::OK;
  }
};

template <class Resp>
class SerializationTraits<kes::pdata::kesgrpc::detail::ReceivedResponse<Resp>> {
 public:
  static Status Deserialize(ByteBuffer* bb, kes::pdata::kesgrpc::detail::ReceivedResponse<Resp>* msg) {
    msg->err = kes::pdata::kesgrpc::Unmarshal(bb, msg->rec.get());
    return kes::pdata::kesgrpc::DecodeStatus(msg->err);
  }
};

}  // namespace grpc

namespace kes::pdata::kesgrpc {
namespace detail {

// Watches the incoming calls that are inside an implementation and cancels their contexts when
// gRPC reports the call cancelled (by the peer, a reset connection or the deadline). The
// synchronous API has no notification for this, so a thread of the service polls the calls in
// flight; it starts with the first call, sleeps while no call is in flight and is joined when the
// service is destroyed.
class CallWatcher {
 public:
  CallWatcher() = default;
  ~CallWatcher();
  CallWatcher(const CallWatcher&) = delete;
  CallWatcher& operator=(const CallWatcher&) = delete;

  uint64_t Add(grpc::ServerContextBase* sctx, CancelFunc cancel);
  void Remove(uint64_t id);

 private:
  struct Entry {
    grpc::ServerContextBase* sctx;
    CancelFunc cancel;
  };
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<uint64_t, Entry> calls_;
  uint64_t next_id_ = 0;
  std::jthread thread_;
};

// The context of one incoming call: the call's deadline, cancelled when gRPC cancels the call
// and when the call's handler returns, and the way to the grpc::ServerContext.
class CallScope {
 public:
  CallScope(CallWatcher& watcher, grpc::ServerContext* sctx);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  CallWatcher& watcher_;
  Context ctx_;
  CancelFunc cancel_;
  uint64_t id_;
};

// Cancels a client call when its context is cancelled while the call runs. While the scope
// lives, its context is the one StartingClientCall answers on this thread.
class ClientCallScope {
 public:
  ClientCallScope(const Context& ctx, grpc::ClientContext* cc, const std::vector<CallOption>& opts);
  ~ClientCallScope();
  ClientCallScope(const ClientCallScope&) = delete;
  ClientCallScope& operator=(const ClientCallScope&) = delete;

 private:
  struct Link;
  std::shared_ptr<Link> link_;
  Context child_;  // holds the cancellation that the callback hangs on
  CancelFunc cancel_;
  const Context* outer_ = nullptr;  // the scope this one hides on its thread
};

}  // namespace detail

// The context of the client call this thread is starting through a client of this package, or
// null. gRPC creates a call's interceptors on the thread that starts the call, so a channel's
// interceptor factory can read it there (to hand the caller's client information and deadline to
// per-call credentials, which gRPC runs on threads of its own).
const Context* StartingClientCall();

namespace detail {

// An error that is a gRPC status the handler makes itself (a misused interceptor handler).
Error InternalError(std::string_view message);

template <typename Signal>
class ExportService final : public grpc::Service {
 public:
  using Request = typename Signal::Request;
  using Response = typename Signal::Response;
  using Server = ExportServiceServer<Request, Response>;

  ExportService(std::shared_ptr<Server> srv, UnaryServerInterceptor interceptor, Inflation inflation = {})
      : srv_(std::move(srv)), interceptor_(std::move(interceptor)), inflation_(std::move(inflation)) {
    AddMethod(new grpc::internal::RpcServiceMethod(Signal::kFullMethod, grpc::internal::RpcMethod::NORMAL_RPC,
                                                   new Handler(this)));
  }

 private:
  class Handler final : public grpc::internal::MethodHandler {
   public:
    explicit Handler(ExportService* svc) : svc_(svc) {}

    void* Deserialize(grpc_call* call, grpc_byte_buffer* req, grpc::Status* status, void** /*handler_data*/) override {
      auto* in = new (grpc::g_core_codegen_interface->grpc_call_arena_alloc(call, sizeof(IncomingRequest<Request>)))
          IncomingRequest<Request>;
      if (req != nullptr && req->type == GRPC_BB_RAW && req->data.raw.compression != GRPC_COMPRESS_NONE) {
        // Left compressed by the server (InflatingServerBuilder): inflated here within the limit.
        // The buffer is the handler's to release, as the codec does on the other path.
        *status = svc_->DecodeCompressed(*req, in);
        grpc::g_core_codegen_interface->grpc_byte_buffer_destroy(req);
        if (status->ok()) return in;
        in->~IncomingRequest<Request>();
        return nullptr;
      }
      return grpc::internal::UnaryDeserializeHelper(req, status, in);
    }

    void RunHandler(const HandlerParameter& param) override {
      Request* rec = nullptr;
      if (auto* in = static_cast<IncomingRequest<Request>*>(param.request)) {
        rec = std::exchange(in->rec, nullptr);
        in->~IncomingRequest<Request>();
      }
      OutgoingResponse<Response> rsp;
      grpc::Status status = param.status;
      if (status.ok() && rec != nullptr) {
        status = grpc::internal::CatchingFunctionHandler(
            [&] { return svc_->Call(static_cast<grpc::ServerContext*>(param.server_context), rec, &rsp); });
      } else {
        delete rec;
        if (status.ok()) status = RequestDecodeStatus(Error());
      }
      grpc::internal::UnaryRunHandlerHelper(param, &rsp, status);
    }

   private:
    ExportService* svc_;
  };

  grpc::Status DecodeCompressed(const grpc_byte_buffer& req, IncomingRequest<Request>* in) const {
    std::string message;
    if (grpc::Status st = InflateRequest(req, inflation_, &message); !st.ok()) return st;
    in->rec = internal::RecordOps<Request>::New();
    Error err = in->rec->UnmarshalProto(message, 0);
    if (!err) return grpc::Status::OK;
    delete in->rec;
    in->rec = nullptr;
    return RequestDecodeStatus(err);
  }

  grpc::Status Call(grpc::ServerContext* sctx, Request* rec, OutgoingResponse<Response>* rsp) {
    CallScope scope(watcher_, sctx);
    Result<std::shared_ptr<const Response>> res =
        interceptor_ ? Intercept(scope.ctx(), rec) : srv_->Export(scope.ctx(), rec);
    if (!res.ok()) return StatusFromError(res.error());
    rsp->rec = std::move(res).value();
    return grpc::Status::OK;
  }

  Result<std::shared_ptr<const Response>> Intercept(const Context& ctx, Request* rec) {
    // The record belongs to the handler until it reaches the implementation; an interceptor that
    // answers by itself leaves it to be released here.
    bool delivered = false;
    UnaryHandler next = [&](const Context& c, std::any req) -> Result<std::any> {
      Request* const* r = std::any_cast<Request*>(&req);
      if (r == nullptr || *r == nullptr) return InternalError("request of a wrong type passed to the handler");
      if (*r == rec) {
        if (delivered) return InternalError("request passed to the handler twice");
        delivered = true;
      }
      Result<std::shared_ptr<const Response>> res = srv_->Export(c, *r);
      if (!res.ok()) return res.error();
      return std::any(std::move(res).value());
    };
    UnaryServerInfo info{std::any(srv_.get()), Signal::kFullMethod};
    Result<std::any> out = interceptor_(ctx, std::any(rec), info, next);
    if (!delivered) internal::RecordOps<Request>::Delete(rec, true);
    if (!out.ok()) return out.error();
    if (!out->has_value()) return std::shared_ptr<const Response>();
    if (const auto* p = std::any_cast<std::shared_ptr<const Response>>(&*out)) return *p;
    return InternalError("response of a wrong type returned by the interceptor");
  }

  std::shared_ptr<Server> srv_;
  UnaryServerInterceptor interceptor_;
  Inflation inflation_;
  CallWatcher watcher_;
};

}  // namespace detail

template <typename Signal>
class ExportServiceClient {
 public:
  using Request = typename Signal::Request;
  using Response = typename Signal::Response;

  explicit ExportServiceClient(std::shared_ptr<grpc::ChannelInterface> conn)
      : conn_(std::move(conn)), method_(Signal::kFullMethod, grpc::internal::RpcMethod::NORMAL_RPC, conn_) {}

  // Calls Export on the remote service. The deadline and cancellation of ctx apply to the call;
  // opts are applied in order. Returns a new response record, or the call's status as a
  // StatusError.
  Result<std::unique_ptr<Response>> Export(const Context& ctx, const Request& req,
                                           const std::vector<CallOption>& opts = {}) const {
    grpc::ClientContext cc;
    detail::ReceivedResponse<Response> out{std::make_unique<Response>(), Error()};
    grpc::Status st;
    {
      detail::ClientCallScope scope(ctx, &cc, opts);
      st = grpc::internal::BlockingUnaryCall(conn_.get(), method_, &cc, req, &out);
    }
    // A reply that fails to decode is reported with the decoder's text, not as a missing reply.
    if (out.err)
      return NewStatusError(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling response: " + out.err.Message());
    if (!st.ok()) return ErrorFromStatus(st);
    return std::move(out.rec);
  }

 private:
  std::shared_ptr<grpc::ChannelInterface> conn_;
  grpc::internal::RpcMethod method_;
};

}  // namespace kes::pdata::kesgrpc
