// The glue between the raw export services and the public export wrappers of each signal
// (ptraceotlp, plogotlp, pmetricotlp, pprofileotlp): the raw server adapter that turns a received
// record into a request tree, and the client call that wraps the reply as a response.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/pdata/kesgrpc/service.h"
#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/internal/wrappers.h"

namespace kes::pdata::kesgrpc {

// Implements the raw server interface RawServer for the public server interface PublicServer.
// Each received record has its deprecated scope groups moved into place by migrate (a no-op for
// signals without them) and becomes a new tree (one reference, writable) that the implementation
// owns from then on.
template <typename RawServer, typename PublicServer, typename Request, typename Response, typename Migrate>
class RawServerAdapter final : public RawServer {
 public:
  using ReqRecord = typename RawServer::Request;
  using RespRecord = typename RawServer::Response;

  RawServerAdapter(std::shared_ptr<PublicServer> srv, Migrate migrate) : srv_(std::move(srv)), migrate_(migrate) {}

  Result<std::shared_ptr<const RespRecord>> Export(const Context& ctx, ReqRecord* owned_request) override {
    migrate_(*owned_request);
    Request req(std::make_shared<internal::Tree<ReqRecord>>(owned_request));
    Result<Response> res = srv_->Export(ctx, req);
    if (!res.ok()) return res.error();
    const auto& tree = res->tree();
    if (tree == nullptr) return std::shared_ptr<const RespRecord>();
    // The response record lives as long as its tree; the gRPC layer holds it until it is sent.
    return std::shared_ptr<const RespRecord>(tree, tree->orig);
  }

 private:
  std::shared_ptr<PublicServer> srv_;
  Migrate migrate_;
};

// Sends req through the raw client and wraps the reply as a Response with a State of its own.
template <typename Response, typename RawClient, typename Request>
Result<Response> ExportThrough(const RawClient& raw, const Context& ctx, const Request& req,
                               const std::vector<CallOption>& opts) {
  auto res = raw.Export(ctx, *req.orig(), opts);
  if (!res.ok()) return res.error();
  using RespRecord = typename std::remove_reference_t<decltype(*res.value())>;
  return Response(std::make_shared<internal::Tree<RespRecord>>(std::move(res).value().release()));
}

// The answer of a server that does not implement Export.
inline Error UnimplementedExport() {
  return NewStatusError(grpc::StatusCode::UNIMPLEMENTED, "method Export not implemented");
}

}  // namespace kes::pdata::kesgrpc
