// gRPC server reflection (grpc.reflection.v1alpha.ServerReflection) for one server: the names of
// the services the server offers, and the descriptors of the files that define a symbol, a file
// name or an extension, read from the process's generated descriptors. Each file is sent once per
// stream, together with the files it imports that the stream has not received yet.
//
// A stream first passes the server's interceptor chain (client information, authentication), so
// reflection is refused to whoever the server refuses. Streams run on the server's synchronous
// threads.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/pdata/kesgrpc/service.h"

namespace kes::jaegerremotesampling::reflection {

// The full name of the reflection service.
inline constexpr const char* kServiceName = "grpc.reflection.v1alpha.ServerReflection";

class ReflectionService;

// Ends the streams of a reflection service, and every stream that starts after.
class StreamCanceller {
 public:
  void CancelStreams();

 private:
  friend class ReflectionService;
  // False once cancelled: the stream is then refused.
  bool Add(grpc::ServerContext* sctx);
  void Remove(grpc::ServerContext* sctx);

  std::mutex mu_;
  bool cancelled_ = false;
  std::unordered_set<grpc::ServerContext*> open_;
};

// The service listing services (the reflection service itself is added to them), admitting each
// stream through interceptor. canceller must outlive the service.
std::unique_ptr<grpc::Service> NewReflectionService(std::vector<std::string> services,
                                                    pdata::kesgrpc::UnaryServerInterceptor interceptor,
                                                    StreamCanceller* canceller);

}  // namespace kes::jaegerremotesampling::reflection
