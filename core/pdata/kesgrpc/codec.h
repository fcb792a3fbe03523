// The gRPC codec of the data model. Records that size, encode and decode themselves (the
// generated records, KesEncoder) travel through the data model's own protobuf code and pooled
// buffers; every other message type keeps the serialization that gRPC gives it (for protobuf
// messages the library's standard codec, which is the delegate here).
//
// Include this header before any gRPC call that sends or receives records of the data model:
// it specialises grpc::SerializationTraits for them.
#pragma once

#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "core/base/error.h"

namespace kes::pdata::kesgrpc {

// The content subtype under which the codec serves: the default one of gRPC.
inline constexpr std::string_view kCodecName = "proto";

// What the codec looks for in a message: exact size, encoding into a buffer of that size (the
// bytes end at the buffer's end; returns their count) and decoding.
template <typename T>
concept KesEncoder = requires(const T& c, T& m, uint8_t* buf, size_t len, std::string_view in) {
  { c.SizeProto() } -> std::convertible_to<size_t>;
  { c.MarshalProto(buf, len) } -> std::convertible_to<size_t>;
  { m.UnmarshalProto(in, 0) } -> std::same_as<Error>;
};

namespace detail {
using MarshalFn = size_t (*)(const void* msg, uint8_t* buf, size_t len);
using UnmarshalFn = Error (*)(void* msg, std::string_view in);
void Marshal(const void* msg, size_t size, MarshalFn fn, grpc::ByteBuffer* out);
Error Unmarshal(grpc::ByteBuffer* in, void* msg, UnmarshalFn fn);
}  // namespace detail

// Encodes msg into out: sized once, written once into a pooled buffer, handed to gRPC as one
// slice that returns the buffer to the pool when the transport frees it. Never fails; only
// reads msg, so read-only trees are sent as they are.
template <KesEncoder T>
void Marshal(const T& msg, grpc::ByteBuffer* out) {
  detail::Marshal(
      &msg, msg.SizeProto(),
      [](const void* m, uint8_t* buf, size_t len) -> size_t {
        return static_cast<const T*>(m)->MarshalProto(buf, len);
      },
      out);
}

// Decodes in into msg: straight from the transport's buffer when the message arrived in one
// piece, otherwise from a pooled buffer joining the pieces. in is emptied on every way out.
// Returns the decoder's error unchanged.
template <KesEncoder T>
Error Unmarshal(grpc::ByteBuffer* in, T* msg) {
  return detail::Unmarshal(
      in, msg, [](void* m, std::string_view bytes) -> Error { return static_cast<T*>(m)->UnmarshalProto(bytes, 0); });
}

// The status that a failed decoding becomes: code INTERNAL (as for gRPC's own codec) with the
// decoder's text.
grpc::Status DecodeStatus(const Error& err);

}  // namespace kes::pdata::kesgrpc

namespace grpc {

template <class T>
class SerializationTraits<T, std::enable_if_t<kes::pdata::kesgrpc::KesEncoder<T>>> {
 public:
  static Status Serialize(const T& msg, ByteBuffer* bb, bool* own_buffer) {
    kes::pdata::kesgrpc::Marshal(msg, bb);
    *own_buffer = true;
    return Status::OK;
  }
  static Status Deserialize(ByteBuffer* bb, T* msg) {
    return kes::pdata::kesgrpc::DecodeStatus(kes::pdata::kesgrpc::Unmarshal(bb, msg));
  }
};

}  // namespace grpc
