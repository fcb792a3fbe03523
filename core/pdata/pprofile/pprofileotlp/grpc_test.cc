/*
 * Sends one profiles export over a real loopback connection and checks both ends of it. The
 * receiver stores the tree it gets and answers with a number computed from it, so the response
 * proves that the samples arrived and the stored tree proves that the dictionary did.
 */
#include "core/pdata/pprofile/pprofileotlp/grpc.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "core/pdata/kesgrpc/status.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pprofileotlp {
namespace {

using namespace std::chrono_literals;

// A receiver that keeps what it gets and answers with the count it saw.
class Keeper : public UnimplementedGRPCServer {
 public:
  Result<ExportResponse> Export(const Context&, const ExportRequest& req) override {
    std::lock_guard<std::mutex> lk(mu);
    // This is a view of the request's tree, not a copy, and holding it lets the test inspect the
    // records after the call has returned.
    kept = req.Profiles();
    ExportResponse resp = NewExportResponse();
    resp.PartialSuccess().SetRejectedProfiles(kept.SampleCount());
    return resp;
  }
  std::mutex mu;
  pprofile::Profiles kept;
};

struct Server {
  explicit Server(std::shared_ptr<GRPCServer> impl) {
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port, which gRPC writes to port during BuildAndStart;
    // Client is therefore usable only after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service = RegisterGRPCServer(b, std::move(impl));
    server = b.BuildAndStart();
  }
  ~Server() {
    server->Shutdown(std::chrono::system_clock::now() + 5s);
    server->Wait();
  }
  GRPCClient Client() const {
    return NewGRPCClient(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  int port = 0;
  // Declared before server so that it is destroyed after it: members go in reverse order, and the
  // server uses the service until it is gone.
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
};

TEST(ProfilesGRPC, RoundTripKeepsDictionary) {
  auto keeper = std::make_shared<Keeper>();
  Server srv(keeper);
  ASSERT_GT(srv.port, 0);
  pprofile::Profiles pd = pprofile::NewProfiles();
  pd.Dictionary().StringTable().Append("");
  pd.Dictionary().StringTable().Append("main");
  // One sample in one profile makes SampleCount 1, the value expected back as RejectedProfiles.
  pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty().Samples().AppendEmpty();
  auto res = srv.Client().Export(WithTimeout(Context(), 30s).first, NewExportRequestFromProfiles(pd));
  ASSERT_OK(res) << res.error().Message();
  EXPECT_EQ(res->PartialSuccess().RejectedProfiles(), 1);
  // The handler writes kept on a gRPC thread, so reading it takes the same lock.
  std::lock_guard<std::mutex> lk(keeper->mu);
  EXPECT_EQ(keeper->kept.Dictionary().StringTable().Len(), 2);
}

}  // namespace
}  // namespace kes::pprofileotlp
