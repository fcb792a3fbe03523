/*
 * Answers gRPC reflection queries from the protobuf descriptors linked into the program. Each
 * stream is admitted once, registers with the StreamCanceller and then handles requests one by
 * one: Answer picks the kind of query, and SendFile or Fail fills the response. The canceller is
 * shared with the server's owner, whose CancelStreams ends open streams and turns away new ones. A
 * stream remembers which files it has sent, so that later answers can leave out imports the client
 * already has.
 */
#include "collection/extension/jaegerremotesampling/internal/reflection/reflection_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <any>
#include <unordered_set>

#include "collection/extension/jaegerremotesampling/internal/reflection/reflection.grpc.pb.h"

namespace kes::jaegerremotesampling::reflection {

void StreamCanceller::CancelStreams() {
  // The lock is held while cancelling, so no handler can remove its context and return, which
  // would leave a dangling pointer in the set. TryCancel makes a blocked Read return false, which
  // ends that stream's loop.
  std::lock_guard lock(mu_);
  // Never reset, so a canceller serves for one shutdown only and Add refuses from here on.
  cancelled_ = true;
  for (grpc::ServerContext* sctx : open_) sctx->TryCancel();
}

bool StreamCanceller::Add(grpc::ServerContext* sctx) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  open_.insert(sctx);
  return true;
}

void StreamCanceller::Remove(grpc::ServerContext* sctx) {
  std::lock_guard lock(mu_);
  open_.erase(sctx);
}

namespace v1alpha = ::grpc::reflection::v1alpha;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

class ReflectionService final : public v1alpha::ServerReflection::Service {
 public:
  ReflectionService(std::vector<std::string> services, pdata::kesgrpc::UnaryServerInterceptor interceptor,
                    StreamCanceller* canceller)
      : services_(std::move(services)), interceptor_(std::move(interceptor)), canceller_(canceller) {
    // Adds the reflection service's own name, so callers list only their other services.
    services_.emplace_back(kServiceName);
  }

  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* sctx,
      grpc::ServerReaderWriter<v1alpha::ServerReflectionResponse, v1alpha::ServerReflectionRequest>* stream) override {
    {
      auto [ctx, cancel] = pdata::kesgrpc::NewServerCallContext(sctx);
      // No request has been read yet, so the chain gets an empty one. The context is cancelled
      // right after, as the loop below does not use it.
      grpc::Status st = pdata::kesgrpc::AdmitCall(interceptor_, ctx, std::any(), {std::any(this), kMethod});
      cancel();
      if (!st.ok()) return st;
    }
    if (!canceller_->Add(sctx)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the server is shutting down");
    // Takes the context out of the canceller on every way out of the method, before gRPC can
    // destroy it.
    struct Leave {
      StreamCanceller* c;
      grpc::ServerContext* s;
      ~Leave() { c->Remove(s); }
    } leave{canceller_, sctx};
    // Belongs to this stream alone: another client starts with nothing sent.
    std::unordered_set<std::string> sent;
    v1alpha::ServerReflectionRequest req;
    while (stream->Read(&req)) {
      v1alpha::ServerReflectionResponse rsp;
      Answer(req, sent, rsp);
      // The host must be copied before the next statement moves the request into the response.
      rsp.set_valid_host(req.host());
      *rsp.mutable_original_request() = std::move(req);
      if (!stream->Write(rsp)) break;
      // The request was moved from, so it is emptied before the next Read fills it again.
      req.Clear();
    }
    return grpc::Status::OK;
  }

 private:
  static constexpr std::string_view kMethod = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

  void Answer(const v1alpha::ServerReflectionRequest& req, std::unordered_set<std::string>& sent,
              v1alpha::ServerReflectionResponse& rsp) const {
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    switch (req.message_request_case()) {
      case v1alpha::ServerReflectionRequest::kListServices:
        for (const std::string& name : services_) rsp.mutable_list_services_response()->add_service()->set_name(name);
        return;
      case v1alpha::ServerReflectionRequest::kFileByFilename:
        return SendFile(pool->FindFileByName(req.file_by_filename()), "File not found.", sent, rsp);
      case v1alpha::ServerReflectionRequest::kFileContainingSymbol:
        return SendFile(pool->FindFileContainingSymbol(req.file_containing_symbol()), "Symbol not found.", sent, rsp);
      case v1alpha::ServerReflectionRequest::kFileContainingExtension: {
        const auto& ext = req.file_containing_extension();
        const auto* type = pool->FindMessageTypeByName(ext.containing_type());
        // An unknown type must not reach the extension lookup; it is reported as "Extension not
        // found." like an unknown number.
        const auto* field = type == nullptr ? nullptr : pool->FindExtensionByNumber(type, ext.extension_number());
        return SendFile(field == nullptr ? nullptr : field->file(), "Extension not found.", sent, rsp);
      }
      case v1alpha::ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const auto* type = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
        // Only an unknown type is an error. A known type without extensions gets its name back
        // with an empty list of numbers.
        if (type == nullptr) return Fail(grpc::StatusCode::NOT_FOUND, "Type not found.", rsp);
        std::vector<const google::protobuf::FieldDescriptor*> extensions;
        pool->FindAllExtensions(type, &extensions);
        auto* out = rsp.mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        for (const auto* field : extensions) out->add_extension_number(field->number());
        return;
      }
      default:
        return Fail(grpc::StatusCode::UNIMPLEMENTED, "The reflection request is not implemented.", rsp);
    }
  }

  // The file and, before it, every file it imports that the stream has not received.
  static void SendFile(const FileDescriptor* file, const char* missing, std::unordered_set<std::string>& sent,
                       v1alpha::ServerReflectionResponse& rsp) {
    if (file == nullptr) return Fail(grpc::StatusCode::NOT_FOUND, missing, rsp);
    auto* out = rsp.mutable_file_descriptor_response();
    // Depth-first over the imports; the asked-for file always goes out, even when sent before.
    std::vector<std::pair<const FileDescriptor*, int>> todo{{file, 0}};
    // Stops a file imported along two paths from being queued twice. If A imports B and C, and B
    // imports C, the order is C, B, A: C is reached through B and skipped when A's second import
    // comes up.
    std::unordered_set<std::string> queued{file->name()};
    std::vector<const FileDescriptor*> order;
    while (!todo.empty()) {
      auto& [f, next] = todo.back();
      if (next < f->dependency_count()) {
        // The index is advanced before emplace_back, which may move the vector's elements and so
        // invalidate f and next; they are bound anew on the next round.
        const FileDescriptor* dep = f->dependency(next++);
        // Skipping a file already sent also skips its imports. Nothing is lost, as those went out
        // with it or earlier on the same stream.
        if (!sent.contains(dep->name()) && queued.insert(dep->name()).second) todo.emplace_back(dep, 0);
        continue;
      }
      order.push_back(f);
      todo.pop_back();
    }
    for (const FileDescriptor* f : order) {
      google::protobuf::FileDescriptorProto proto;
      f->CopyTo(&proto);
      proto.SerializeToString(out->add_file_descriptor_proto());
      sent.insert(f->name());
    }
  }

  // The error travels as an ordinary response, so the stream stays open and the client can go on
  // asking.
  static void Fail(grpc::StatusCode code, const char* message, v1alpha::ServerReflectionResponse& rsp) {
    rsp.mutable_error_response()->set_error_code(static_cast<int32_t>(code));
    rsp.mutable_error_response()->set_error_message(message);
  }

  std::vector<std::string> services_;
  pdata::kesgrpc::UnaryServerInterceptor interceptor_;
  // Not owned, so it must outlive the service and its streams. SamplingGRPCServer declares it
  // before its server, which is therefore destroyed first.
  StreamCanceller* canceller_;
};

std::unique_ptr<grpc::Service> NewReflectionService(std::vector<std::string> services,
                                                    pdata::kesgrpc::UnaryServerInterceptor interceptor,
                                                    StreamCanceller* canceller) {
  return std::make_unique<ReflectionService>(std::move(services), std::move(interceptor), canceller);
}

}  // namespace kes::jaegerremotesampling::reflection
