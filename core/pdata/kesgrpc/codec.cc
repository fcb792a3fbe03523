#include "core/pdata/kesgrpc/codec.h"

#include <grpcpp/impl/grpc_library.h>
#include <grpcpp/support/slice.h>

#include <cstring>
#include <vector>

#include "core/pdata/kesgrpc/buffer_pool.h"

namespace kes::pdata::kesgrpc {
namespace {
// Makes the gRPC library's core interface available before the first buffer is made, also in a
// process that has not created a channel or server yet.
grpc::internal::GrpcLibraryInitializer g_grpc_library_initializer;
}  // namespace

namespace detail {
namespace {

void ReturnToPool(void* buf) { CodecBufferPool().Put(static_cast<uint8_t*>(buf)); }

const Error& ErrNoPayload() {
  static const Error e = NewError("No payload");
  return e;
}

}  // namespace

void Marshal(const void* msg, size_t size, MarshalFn fn, grpc::ByteBuffer* out) {
  uint8_t* buf = CodecBufferPool().Get(size);
  size_t n = fn(msg, buf, size);
  // The encoding ends at buf + size and takes n bytes (n == size for the data model's records).
  grpc::Slice slice(buf + (size - n), n, &ReturnToPool, buf);
  grpc::ByteBuffer bb(&slice, 1);
  out->Swap(&bb);
}

Error Unmarshal(grpc::ByteBuffer* in, void* msg, UnmarshalFn fn) {
  if (!in->Valid()) return ErrNoPayload();
  Error err;
  grpc::Slice single;
  if (in->TrySingleSlice(&single).ok()) {
    err = fn(msg, std::string_view(reinterpret_cast<const char*>(single.begin()), single.size()));
  } else {
    std::vector<grpc::Slice> pieces;
    grpc::Status st = in->Dump(&pieces);
    if (!st.ok()) {
      in->Clear();
      return NewError(st.error_message());
    }
    size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    uint8_t* joined = CodecBufferPool().Get(total);
    uint8_t* w = joined;
    for (const auto& p : pieces) {
      if (p.size() != 0) std::memcpy(w, p.begin(), p.size());
      w += p.size();
    }
    pieces.clear();
    in->Clear();
    err = fn(msg, std::string_view(reinterpret_cast<const char*>(joined), total));
    CodecBufferPool().Put(joined);
  }
  in->Clear();
  return err;
}

}  // namespace detail

grpc::Status DecodeStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::INTERNAL, err.Message());
}

}  // namespace kes::pdata::kesgrpc
