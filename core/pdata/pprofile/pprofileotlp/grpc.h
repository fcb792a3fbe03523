// The OTLP profile export over gRPC in terms of the public request and response: the client that
// exporters send with and the server interface that receivers implement.
#pragma once

#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/pdata/kesgrpc/profiles_service.h"
#include "core/pdata/pprofile/pprofileotlp/request.h"
#include "core/pdata/pprofile/pprofileotlp/response.h"

namespace kes::pprofileotlp {

using CallOption = pdata::kesgrpc::CallOption;
using UnaryServerInterceptor = pdata::kesgrpc::UnaryServerInterceptor;

// Sends profile exports over one connection; many threads may use it at once. Made only by
// NewGRPCClient.
class GRPCClient final {
 public:
  // Sends req (only read: a read-only tree is sent as it is) with ctx's deadline and
  // cancellation and opts applied in order. Returns the peer's response with a State of its own,
  // or the call's status error (pdata::kesgrpc::StatusError) unchanged.
  Result<ExportResponse> Export(const Context& ctx, const ExportRequest& req,
                                const std::vector<CallOption>& opts = {}) const;

 private:
  friend GRPCClient NewGRPCClient(std::shared_ptr<grpc::ChannelInterface> conn);
  explicit GRPCClient(pdata::kesgrpc::ProfilesServiceClient raw) : raw_client_(std::move(raw)) {}
  pdata::kesgrpc::ProfilesServiceClient raw_client_;
};

// A client over conn; conn stays its creator's.
GRPCClient NewGRPCClient(std::shared_ptr<grpc::ChannelInterface> conn);

// What a profile receiver implements. Every implementation derives from UnimplementedGRPCServer.
// Export is called on the server's threads, many calls at once, each with its own request: a
// new tree (one reference, writable, not owned by a pipeline) that belongs to the implementation
// and is released when its last handle goes. It returns a response (normally from
// NewExportResponse, with the partial success filled when items were refused) or an error, sent
// to the peer as the call's status.
class GRPCServer {
 public:
  virtual ~GRPCServer() = default;
  virtual Result<ExportResponse> Export(const Context& ctx, const ExportRequest& req) = 0;

 private:
  friend class UnimplementedGRPCServer;
  GRPCServer() = default;
};

class UnimplementedGRPCServer : public GRPCServer {
 public:
  // Answers with the status Unimplemented, "method Export not implemented".
  Result<ExportResponse> Export(const Context& ctx, const ExportRequest& req) override;
};

// Registers the profiles service with srv on builder. The returned service must outlive the server
// that is built; interceptor, when set, runs around every call.
std::unique_ptr<grpc::Service> RegisterGRPCServer(grpc::ServerBuilder& builder, std::shared_ptr<GRPCServer> srv,
                                                  UnaryServerInterceptor interceptor = nullptr);

}  // namespace kes::pprofileotlp
