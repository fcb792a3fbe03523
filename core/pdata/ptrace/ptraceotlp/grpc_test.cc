/*
 * Sends trace exports through a real in-process gRPC server and client, and checks what arrives on
 * both sides. TestServer listens on a loopback port and hands out clients for it, while the server
 * implementation given to it decides the answer. Keeper stores the received trees under a mutex,
 * because handlers run on the server's threads while the test body runs on its own. The tests read
 * those trees after the call has returned or the server has stopped. Failures are checked by the
 * status code that the client can recover from the error.
 */
#include "core/pdata/ptrace/ptraceotlp/grpc.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/internal/records.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ptraceotlp {
namespace {

namespace in = pdata::internal;
using pdata::kesgrpc::StatusError;
using namespace std::chrono_literals;

// Limits a call to 30 seconds, so that a hanging server makes the test fail instead of blocking
// it.
Context Bounded() { return WithTimeout(Context::Background(), 30s).first; }

// A receiver that keeps every request it gets (as a pipeline would hold on to the data) and
// answers with the number of spans it saw.
class Keeper : public UnimplementedGRPCServer {
 public:
  Result<ExportResponse> Export(const Context&, const ExportRequest& req) override {
    ptrace::Traces td = req.Traces();
    std::lock_guard<std::mutex> lk(mu);
    // Once false it stays false, so a single bad request is enough to fail the check at the end.
    // The count must be 1 although req and td both refer to the tree: it counts owners, not
    // handles.
    writable = writable && !td.IsReadOnly() && td.state()->refs() == 1 && !td.state()->IsPipelineOwned();
    kept.push_back(td);
    ExportResponse resp = NewExportResponse();
    // The span count travels back in the rejected field, which lets the client side check what the
    // server decoded.
    resp.PartialSuccess().SetRejectedSpans(td.SpanCount());
    resp.PartialSuccess().SetErrorMessage("kept");
    return resp;
  }
  std::mutex mu;
  bool writable = true;
  std::vector<ptrace::Traces> kept;
};

// Runs one implementation on a loopback port from construction until Stop or destruction. Check
// ok() before asking for a client, since a failed start leaves no server to talk to.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<GRPCServer> impl) {
    grpc::ServerBuilder b;
    // Port 0 makes the system pick a free port, so parallel test runs don't collide. The chosen
    // number is written to port_ when the server starts.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    service_ = RegisterGRPCServer(b, std::move(impl));
    server_ = b.BuildAndStart();
  }
  ~TestServer() { Stop(); }
  // Can be called more than once: the first call resets server_, and later ones, including that of
  // the destructor, return at once.
  void Stop() {
    if (server_ == nullptr) return;
    // Calls still running after 5 seconds are cancelled, so that Wait can't block on them forever.
    server_->Shutdown(std::chrono::system_clock::now() + 5s);
    server_->Wait();
    server_.reset();
  }
  bool ok() const { return server_ != nullptr && port_ > 0; }
  GRPCClient Client() const {
    return NewGRPCClient(grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }

 private:
  int port_ = 0;
  // gRPC doesn't take ownership of a registered service, so it must outlive the server. Declaring
  // it before server_ also gives that order on destruction.
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

ptrace::Traces SomeTraces(int spans) {
  ptrace::Traces td = ptrace::NewTraces();
  auto ss = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
  for (int i = 0; i < spans; ++i) ss.Spans().AppendEmpty().SetName("span-" + std::to_string(i));
  return td;
}

TEST(GRPC, ExportThroughOurClientAndServer) {
  auto keeper = std::make_shared<Keeper>();
  TestServer srv(keeper);
  ASSERT_TRUE(srv.ok());
  GRPCClient client = srv.Client();

  ptrace::Traces td = SomeTraces(3);
  td.MarkReadOnly();  // a read-only tree is sent as it is
  auto res = client.Export(Bounded(), NewExportRequestFromTraces(td));
  ASSERT_OK(res) << res.error().Message();
  EXPECT_EQ(res->PartialSuccess().RejectedSpans(), 3);
  EXPECT_EQ(res->PartialSuccess().ErrorMessage(), "kept");
  // The decoded response is a fresh tree with one owner, which the caller may change.
  EXPECT_FALSE(res->IsReadOnly());
  EXPECT_EQ(res->state()->refs(), 1);
  res->PartialSuccess().SetErrorMessage("writable");
  EXPECT_EQ(td.SpanCount(), 3);
  // Sending has left no extra owner behind on the caller's tree.
  EXPECT_EQ(td.state()->refs(), 1);

  ASSERT_OK(client.Export(Bounded(), NewExportRequestFromTraces(SomeTraces(1))));
  // Stopping first waits for the handlers to finish, so what follows looks at trees whose calls
  // are over.
  srv.Stop();
  // The received trees outlive their calls and belong to the receiver.
  std::lock_guard<std::mutex> lk(keeper->mu);
  EXPECT_TRUE(keeper->writable);
  ASSERT_EQ(keeper->kept.size(), 2u);
  EXPECT_EQ(keeper->kept[0].SpanCount(), 3);
  EXPECT_EQ(keeper->kept[0].ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(2).Name(), "span-2");
  // Changing a read-only tree would abort the process, so this also proves that the kept tree is
  // writable.
  keeper->kept[1].ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0).SetName("changed");
}

TEST(GRPC, ReceivedDeprecatedScopeGroupsAreMovedIntoPlace) {
  auto keeper = std::make_shared<Keeper>();
  TestServer srv(keeper);
  ASSERT_TRUE(srv.ok());
  struct Case {
    const char* name;
    bool current;
    int64_t spans;
    // With only the deprecated group, its 2 spans move into place. With both, the current group
    // wins and the old one is dropped, not merged: the count is 1, not 3.
    std::string scope;
  } cases[] = {{"only deprecated", false, 2, "old"}, {"both", true, 1, "current"}};
  for (const auto& c : cases) {
    ExportRequest req = NewExportRequest();
    // The records are filled directly because the public wrappers don't expose the deprecated
    // groups.
    auto* rs = req.orig()->ResourceSpans.emplace_back(new in::ResourceSpans()).get();
    auto* old = rs->DeprecatedScopeSpans.emplace_back(new in::ScopeSpans()).get();
    old->Scope.Name = "old";
    old->Spans.emplace_back(new in::Span());
    old->Spans.emplace_back(new in::Span());
    if (c.current) {
      auto* cur = rs->ScopeSpans.emplace_back(new in::ScopeSpans()).get();
      cur->Scope.Name = "current";
      cur->Spans.emplace_back(new in::Span());
    }
    auto res = srv.Client().Export(Bounded(), req);
    ASSERT_OK(res) << res.error().Message();
    // Keeper counted after the migration; without it the first case would report 0 spans.
    EXPECT_EQ(res->PartialSuccess().RejectedSpans(), c.spans) << c.name;
    std::lock_guard<std::mutex> lk(keeper->mu);
    const in::ResourceSpans& got = *keeper->kept.back().orig()->ResourceSpans.at(0);
    ASSERT_EQ(got.ScopeSpans.size(), 1u) << c.name;
    EXPECT_EQ(got.ScopeSpans[0]->Scope.Name, c.scope) << c.name;
    EXPECT_TRUE(got.DeprecatedScopeSpans.empty()) << c.name;
  }
}

TEST(GRPC, UnimplementedServerAnswersUnimplemented) {
  UnimplementedGRPCServer direct;
  auto r = direct.Export(Context::Background(), NewExportRequest());
  ASSERT_FALSE(r.ok());
  // Called directly, the error prints code and description together. After the trip over the wire
  // below, the two are read separately from the StatusError.
  EXPECT_EQ(r.error().Message(), "rpc error: code = Unimplemented desc = method Export not implemented");

  TestServer srv(std::make_shared<UnimplementedGRPCServer>());
  ASSERT_TRUE(srv.ok());
  auto res = srv.Client().Export(Bounded(), NewExportRequest());
  ASSERT_FALSE(res.ok());
  const auto* se = errors::As<StatusError>(res.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(se->message(), "method Export not implemented");
}

TEST(GRPC, ServerErrorsAndUnreachablePeersGiveStatusErrors) {
  class Refuser : public UnimplementedGRPCServer {
   public:
    Result<ExportResponse> Export(const Context&, const ExportRequest&) override {
      return pdata::kesgrpc::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, "memory limit");
    }
  };
  TestServer srv(std::make_shared<Refuser>());
  ASSERT_TRUE(srv.ok());
  GRPCClient client = srv.Client();
  auto res = client.Export(Bounded(), NewExportRequestFromTraces(SomeTraces(1)));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(errors::As<StatusError>(res.error())->code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  srv.Stop();
  // The client still holds its channel, but nobody is listening. Either a connection failure or
  // the 2-second deadline can end the call, so the check accepts any code except OK.
  auto down = client.Export(WithTimeout(Context::Background(), 2s).first, NewExportRequest());
  ASSERT_FALSE(down.ok());
  ASSERT_NE(errors::As<StatusError>(down.error()), nullptr);
  EXPECT_NE(errors::As<StatusError>(down.error())->code(), grpc::StatusCode::OK);
}

}  // namespace
}  // namespace kes::ptraceotlp
