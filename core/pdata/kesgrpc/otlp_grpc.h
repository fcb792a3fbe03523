// The OTLP export over gRPC in terms of a signal's public request and response, shared by the
// four public packages (ptraceotlp, plogotlp, pmetricotlp, pprofileotlp): the client that
// exporters send with, the server interface that receivers implement and its registration. Each
// package names its instances (ptraceotlp::GRPCClient, ptraceotlp::RegisterGRPCServer, ...).
//
// Traits describe one signal:
//   Signal    the raw service (TraceSignal, ...; see signal_services.h);
//   Request   the public export request, built on a tree of Signal::Request;
//   Response  the public export response, built on a tree of Signal::Response;
//   static void Migrate(Signal::Request&)  moves the deprecated scope groups of a received record
//             into place before the pipeline sees them (nothing for signals without them).
#pragma once

#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/pdata/kesgrpc/service.h"
#include "core/pdata/kesgrpc/signal_services.h"
#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/internal/wrappers.h"

namespace kes::pdata::kesgrpc {

template <typename Traits>
class GRPCClient;
template <typename Traits>
GRPCClient<Traits> NewGRPCClient(std::shared_ptr<grpc::ChannelInterface> conn);

// Sends the signal's exports over one connection; many threads may use it at once. Made only by
// NewGRPCClient.
template <typename Traits>
class GRPCClient final {
 public:
  using Request = typename Traits::Request;
  using Response = typename Traits::Response;

  // Sends req (only read: a read-only tree is sent as it is) with ctx's deadline and
  // cancellation and opts applied in order. Returns the peer's response with a State of its own,
  // or the call's status error (StatusError) unchanged.
  Result<Response> Export(const Context& ctx, const Request& req, const std::vector<CallOption>& opts = {}) const {
    auto res = raw_client_.Export(ctx, *req.orig(), opts);
    if (!res.ok()) return res.error();
    using RespRecord = typename Traits::Signal::Response;
    return Response(std::make_shared<internal::Tree<RespRecord>>(std::move(res).value().release()));
  }

 private:
  friend GRPCClient NewGRPCClient<Traits>(std::shared_ptr<grpc::ChannelInterface> conn);
  explicit GRPCClient(std::shared_ptr<grpc::ChannelInterface> conn) : raw_client_(std::move(conn)) {}
  ExportServiceClient<typename Traits::Signal> raw_client_;
};

// A client over conn; conn stays its creator's.
template <typename Traits>
GRPCClient<Traits> NewGRPCClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return GRPCClient<Traits>(std::move(conn));
}

template <typename Traits>
class UnimplementedGRPCServer;

// What a receiver of the signal implements. Every implementation derives from
// UnimplementedGRPCServer. Export is called on the server's threads, many calls at once, each with
// its own request: a new tree (one reference, writable, not owned by a pipeline) that belongs to
// the implementation and is released when its last handle goes. It returns a response (normally
// from the signal's NewExportResponse, with the partial success filled when items were refused)
// or an error, sent to the peer as the call's status.
template <typename Traits>
class GRPCServer {
 public:
  virtual ~GRPCServer() = default;
  virtual Result<typename Traits::Response> Export(const Context& ctx, const typename Traits::Request& req) = 0;

 private:
  friend class UnimplementedGRPCServer<Traits>;
  GRPCServer() = default;
};

template <typename Traits>
class UnimplementedGRPCServer : public GRPCServer<Traits> {
 public:
  // Answers with the status Unimplemented, "method Export not implemented".
  Result<typename Traits::Response> Export(const Context&, const typename Traits::Request&) override {
    return NewStatusError(grpc::StatusCode::UNIMPLEMENTED, "method Export not implemented");
  }
};

namespace detail {

// Implements the raw server interface of the signal for a public server. Each received record has
// its deprecated scope groups moved into place and becomes a new tree (one reference, writable)
// that the implementation owns from then on.
template <typename Traits>
class RawServerAdapter final : public SignalServer<typename Traits::Signal> {
 public:
  using ReqRecord = typename Traits::Signal::Request;
  using RespRecord = typename Traits::Signal::Response;

  explicit RawServerAdapter(std::shared_ptr<GRPCServer<Traits>> srv) : srv_(std::move(srv)) {}

  Result<std::shared_ptr<const RespRecord>> Export(const Context& ctx, ReqRecord* owned_request) override {
    Traits::Migrate(*owned_request);
    typename Traits::Request req(std::make_shared<internal::Tree<ReqRecord>>(owned_request));
    Result<typename Traits::Response> res = srv_->Export(ctx, req);
    if (!res.ok()) return res.error();
    const auto& tree = res->tree();
    if (tree == nullptr) return std::shared_ptr<const RespRecord>();
    // The response record lives as long as its tree; the gRPC layer holds it until it is sent.
    return std::shared_ptr<const RespRecord>(tree, tree->orig);
  }

 private:
  std::shared_ptr<GRPCServer<Traits>> srv_;
};

}  // namespace detail

// Registers the signal's service with srv on builder. The returned service must outlive the
// server that is built; interceptor, when set, runs around every call.
template <typename Traits>
std::unique_ptr<grpc::Service> RegisterGRPCServer(grpc::ServerBuilder& builder, std::shared_ptr<GRPCServer<Traits>> srv,
                                                  UnaryServerInterceptor interceptor = nullptr) {
  return RegisterExportService<typename Traits::Signal>(
      builder, std::make_shared<detail::RawServerAdapter<Traits>>(std::move(srv)), std::move(interceptor));
}

// The two calls as objects, so that each signal's package names them with one line:
// NewGRPCClient(conn) and RegisterGRPCServer(builder, srv, interceptor).
template <typename Traits>
struct NewGRPCClientFunc {
  GRPCClient<Traits> operator()(std::shared_ptr<grpc::ChannelInterface> conn) const {
    return NewGRPCClient<Traits>(std::move(conn));
  }
};

template <typename Traits>
struct RegisterGRPCServerFunc {
  std::unique_ptr<grpc::Service> operator()(grpc::ServerBuilder& builder, std::shared_ptr<GRPCServer<Traits>> srv,
                                            UnaryServerInterceptor interceptor = nullptr) const {
    return RegisterGRPCServer<Traits>(builder, std::move(srv), std::move(interceptor));
  }
};

}  // namespace kes::pdata::kesgrpc

// Declares, in the enclosing namespace, the public names of one signal's OTLP export over gRPC for
// the traits type TRAITS: CallOption and UnaryServerInterceptor; GRPCClient (sends exports over one
// connection; made only by NewGRPCClient); GRPCServer (what a receiver implements; every
// implementation derives from UnimplementedGRPCServer); NewGRPCClient (a client over a connection
// that stays its creator's) and RegisterGRPCServer (the service's registration with a server
// builder).
#define KES_OTLP_GRPC_NAMES(TRAITS)                                                                  \
  using CallOption = ::kes::pdata::kesgrpc::CallOption;                                              \
  using UnaryServerInterceptor = ::kes::pdata::kesgrpc::UnaryServerInterceptor;                      \
  using GRPCClient = ::kes::pdata::kesgrpc::GRPCClient<TRAITS>;                                      \
  using GRPCServer = ::kes::pdata::kesgrpc::GRPCServer<TRAITS>;                                      \
  using UnimplementedGRPCServer = ::kes::pdata::kesgrpc::UnimplementedGRPCServer<TRAITS>;            \
  inline constexpr ::kes::pdata::kesgrpc::NewGRPCClientFunc<TRAITS> NewGRPCClient{};                 \
  inline constexpr ::kes::pdata::kesgrpc::RegisterGRPCServerFunc<TRAITS> RegisterGRPCServer{}
