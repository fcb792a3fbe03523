/*
 * Runs metric exports over a real gRPC connection on the loopback interface. A small fixture
 * starts a server around a given receiver and makes clients for its port. One test follows a
 * deprecated scope group through the call into the receiver and its count back in the response;
 * the other checks the status an unimplemented receiver returns.
 */
#include "core/pdata/pmetric/pmetricotlp/grpc.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "core/pdata/kesgrpc/status.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pmetricotlp {
namespace {

using namespace std::chrono_literals;

// A receiver that keeps what it gets and answers with the count it saw.
class Keeper : public UnimplementedGRPCServer {
 public:
  // The handler runs on a gRPC thread while the test reads kept from its own, so both take mu.
  Result<ExportResponse> Export(const Context&, const ExportRequest& req) override {
    std::lock_guard<std::mutex> lk(mu);
    kept = req.Metrics();
    ExportResponse resp = NewExportResponse();
    resp.PartialSuccess().SetRejectedDataPoints(kept.DataPointCount());
    return resp;
  }
  std::mutex mu;
  pmetric::Metrics kept;
};

// Members are destroyed in reverse order, so server goes before the service it was built with.
struct Server {
  explicit Server(std::shared_ptr<GRPCServer> impl) {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port; BuildAndStart fills in port, which stays 0 if
    // binding fails.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service = RegisterGRPCServer(b, std::move(impl));
    server = b.BuildAndStart();
  }
  ~Server() {
    // Calls still running after five seconds are cancelled, so Wait cannot hang on them for long.
    server->Shutdown(std::chrono::system_clock::now() + 5s);
    server->Wait();
  }
  GRPCClient Client() const {
    return NewGRPCClient(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  int port = 0;
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
};

TEST(MetricsGRPC, RoundTripWithMigration) {
  auto keeper = std::make_shared<Keeper>();
  Server srv(keeper);
  ASSERT_GT(srv.port, 0);
  // One resource entry whose scope group travels in the deprecated field.
  ExportRequest req = NewExportRequest();
  auto* rm = req.orig()->ResourceMetrics.emplace_back(pdata::internal::NewResourceMetrics()).get();
  auto* sm = rm->DeprecatedScopeMetrics.emplace_back(pdata::internal::NewScopeMetrics()).get();
  auto* m = sm->Metrics.emplace_back(pdata::internal::NewMetric()).get();
  auto gauge = std::make_unique<pdata::internal::Gauge>();
  gauge->DataPoints.emplace_back(pdata::internal::NewNumberDataPoint());
  m->Data.emplace<pdata::internal::Metric::kDataGauge>(std::move(gauge));
  // The deadline turns a stuck call into a test failure.
  auto res = srv.Client().Export(WithTimeout(Context(), 30s).first, req);
  ASSERT_OK(res) << res.error().Message();
  EXPECT_EQ(res->PartialSuccess().RejectedDataPoints(), 1);
  std::lock_guard<std::mutex> lk(keeper->mu);
  EXPECT_EQ(keeper->kept.DataPointCount(), 1);
}

TEST(MetricsGRPC, Unimplemented) {
  Server srv(std::make_shared<UnimplementedGRPCServer>());
  auto res = srv.Client().Export(WithTimeout(Context(), 30s).first, NewExportRequest());
  ASSERT_FALSE(res.ok());
  // Looks for the status inside the returned error, so the code can be checked without comparing
  // texts.
  const auto* st = errors::As<pdata::kesgrpc::StatusError>(res.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace kes::pmetricotlp
