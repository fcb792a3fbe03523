/*
 * Checks the buffer pool, the record codec and the conversions between errors and gRPC statuses.
 * The codec tests build small messages, turn them into gRPC byte buffers either through
 * serialization or by hand from chosen pieces, then compare the bytes or decode them back, so that
 * both the one-piece and the joining path of decoding run. The pool tests use pools of their own,
 * while the codec goes through the process-wide pool, whose idle counts depend on what ran earlier
 * in the same process.
 */
#include "core/pdata/kesgrpc/codec.h"

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pdata/kesgrpc/buffer_pool.h"
#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/internal/records.h"
#include "core/pdata/internal/root.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pdata::kesgrpc {
namespace {

namespace in = pdata::internal;

// These decide at compile time which serialization gRPC picks: types that satisfy the concept take
// the record codec, while the last two lack its methods and must stay outside it.
static_assert(KesEncoder<in::ExportTraceServiceRequest>);
static_assert(KesEncoder<in::ExportLogsServiceResponse>);
static_assert(KesEncoder<in::Span>);
static_assert(!KesEncoder<google::protobuf::StringValue>);
static_assert(!KesEncoder<std::string>);

std::string Bytes(const std::vector<grpc::Slice>& slices) {
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The returned slices share the buffer's bytes by reference count, so holding them keeps a pooled
// buffer out of the pool even after bb is gone.
std::vector<grpc::Slice> Slices(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> v;
  EXPECT_TRUE(bb.Dump(&v).ok());
  return v;
}

// Each string is copied into a slice, and the byte buffer takes its own references, so pieces and
// the local slices may die once this returns.
grpc::ByteBuffer BufferOf(const std::vector<std::string>& pieces) {
  std::vector<grpc::Slice> slices;
  for (const auto& p : pieces) slices.emplace_back(p);
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// A trace request whose encoding is exactly n bytes (n in [8, 16000]): one resource entry that
// carries only a schema URL of the right length.
std::unique_ptr<in::ExportTraceServiceRequest> TraceRequestOfSize(size_t n) {
  auto req = std::make_unique<in::ExportTraceServiceRequest>();
  req->ResourceSpans.emplace_back(new in::ResourceSpans());
  // Grows the URL one byte at a time and stops at the first size that reaches n. When a length
  // prefix gains a byte the size jumps by more than one, so a test that depends on the exact size
  // asserts it.
  for (size_t url = 0; url < n; ++url) {
    req->ResourceSpans[0]->SchemaUrl.assign(url, 'u');
    if (req->SizeProto() >= n) break;
  }
  return req;
}

TEST(BufferPool, TiersServeTheSmallestFittingSizeAndBigRequestsStandAlone) {
  BufferPool pool;
  struct Case {
    size_t want;
    size_t capacity;
  } cases[] = {{0, 256},
               {1, 256},
               {256, 256},
               {257, 4096},
               {300, 4096},
               {4096, 4096},
               {4097, 16384},
               {20000, 32768},
               {32769, 524288},
               {600000, 1 << 20},
               {(1 << 20) + 1, 4 << 20},
               {5 << 20, 16 << 20},
               {16 << 20, 16 << 20},
               {(16 << 20) + 1, (16 << 20) + 1}};
  // Each buffer goes back before the next request, so the cases for 0, 1 and 256 bytes are served
  // by one and the same buffer.
  for (const auto& c : cases) {
    uint8_t* b = pool.Get(c.want);
    EXPECT_EQ(BufferPool::Capacity(b), c.capacity) << c.want;
    b[c.want == 0 ? 0 : c.want - 1] = 1;  // the whole requested range is writable
    pool.Put(b);
  }
  // The requests touch all eight tiers with one buffer each. The last request, one byte above 16
  // MiB, is freed by Put and counts in no tier.
  for (size_t t = 0; t < BufferPool::kTierSizes.size(); ++t) EXPECT_EQ(pool.Idle(t), 1u) << t;
}

TEST(BufferPool, ReusesReturnedBuffersAndBoundsIdleOnes) {
  BufferPool pool;
  uint8_t* a = pool.Get(100);
  pool.Put(a);
  EXPECT_EQ(pool.Get(200), a);  // same tier, reused
  pool.Put(a);
  // The largest tier keeps a single idle buffer.
  uint8_t* b1 = pool.Get(10 << 20);
  uint8_t* b2 = pool.Get(10 << 20);
  pool.Put(b1);
  pool.Put(b2);
  // The idle limit is 16 MiB divided by the tier's 16 MiB, which is one, so the second Put frees
  // b2 instead of keeping it.
  EXPECT_EQ(pool.Idle(7), 1u);
}

TEST(Codec, NameIsProto) { EXPECT_EQ(kCodecName, "proto"); }

// A size of 0 still takes a pooled buffer, and the slice over it has length 0 but still counts as
// one slice.
TEST(Codec, EmptyRequestIsOneEmptyBufferAndDecodesBack) {
  in::ExportLogsServiceRequest req;
  grpc::ByteBuffer bb;
  bool own = false;
  ASSERT_TRUE(grpc::SerializationTraits<in::ExportLogsServiceRequest>::Serialize(req, &bb, &own).ok());
  EXPECT_TRUE(own);
  auto slices = Slices(bb);
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0].size(), 0u);

  in::ExportLogsServiceRequest back;
  ASSERT_TRUE(grpc::SerializationTraits<in::ExportLogsServiceRequest>::Deserialize(&bb, &back).ok());
  EXPECT_TRUE(back.ResourceLogs.empty());
  EXPECT_FALSE(bb.Valid());  // the received buffer is freed by decoding
}

TEST(Codec, EncodesIntoOnePooledBufferOfExactSize) {
  auto req = TraceRequestOfSize(300);
  ASSERT_EQ(req->SizeProto(), 300u);
  const std::string want = in::MarshalProtoBytes(*req);
  const size_t tier = 1;  // 4 KiB holds 300 bytes
  BufferPool& pool = CodecBufferPool();
  // Start from an empty tier so that the encoding must take a buffer and give it back.
  std::vector<uint8_t*> drained;
  while (pool.Idle(tier) > 0) drained.push_back(pool.Get(300));
  {
    grpc::ByteBuffer bb;
    Marshal(*req, &bb);
    auto slices = Slices(bb);
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].size(), 300u);
    EXPECT_EQ(Bytes(slices), want);
    // Both bb and slices still refer to the buffer here, so it cannot have gone back yet.
    EXPECT_EQ(pool.Idle(tier), 0u);
  }
  // Freed by the last holder of the slice: the buffer is back in its tier.
  EXPECT_EQ(pool.Idle(tier), 1u);
  // Returns what the draining loop took; until then drained holds the only pointers to these
  // buffers.
  for (uint8_t* b : drained) pool.Put(b);
}

TEST(Codec, DecodesSingleAndSplitBuffersAlike) {
  auto req = TraceRequestOfSize(1000);
  req->ResourceSpans.emplace_back(new in::ResourceSpans());
  req->ResourceSpans[1]->ScopeSpans.emplace_back(new in::ScopeSpans());
  req->ResourceSpans[1]->ScopeSpans[0]->Spans.emplace_back(new in::Span());
  req->ResourceSpans[1]->ScopeSpans[0]->Spans[0]->Name = "op";
  const std::string enc = in::MarshalProtoBytes(*req);
  // One piece is decoded in place, several are joined first. The cut after one byte parts the
  // first field's tag from its length, and the empty piece must add nothing to the joined bytes.
  std::vector<std::vector<std::string>> splits = {
      {enc},
      {enc.substr(0, 1), enc.substr(1)},
      {enc.substr(0, 10), "", enc.substr(10, 500), enc.substr(510)},
  };
  for (const auto& pieces : splits) {
    grpc::ByteBuffer bb = BufferOf(pieces);
    in::ExportTraceServiceRequest back;
    ASSERT_OK(Unmarshal(&bb, &back)) << pieces.size();
    EXPECT_FALSE(bb.Valid());
    // Encoding the decoded tree again compares it with the original as a whole, without walking
    // its fields.
    EXPECT_EQ(in::MarshalProtoBytes(back), enc) << pieces.size();
  }
}

// The inputs are built with explicit lengths because one contains a zero byte, at which a plain C
// string would end. The first fails on a wire type, the second ends before its data does.
TEST(Codec, DecodingErrorsKeepTheDecodersText) {
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {{std::string("\x08\x01", 2)}, "proto: wrong wireType = 0 for field ResourceLogs"},
      {{std::string("\x0a", 1), std::string("\x05\x00", 2)}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    grpc::ByteBuffer bb = BufferOf(c.pieces);
    in::ExportLogsServiceRequest req;
    grpc::Status st = grpc::SerializationTraits<in::ExportLogsServiceRequest>::Deserialize(&bb, &req);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), c.want);
    EXPECT_FALSE(bb.Valid());
  }
  // A default ByteBuffer holds nothing and is not valid, so Unmarshal returns before the decoder
  // runs. This differs from a valid buffer of zero bytes, which decodes to an empty request.
  grpc::ByteBuffer none;
  in::ExportLogsServiceRequest req;
  EXPECT_EQ(Unmarshal(&none, &req).Message(), "No payload");
}

// StringValue does not satisfy KesEncoder, so the specialisation drops out and the traits from
// proto_utils.h apply; the bytes must equal protobuf's own.
TEST(Codec, OtherMessagesKeepTheStandardProtobufCodec) {
  google::protobuf::StringValue msg;
  msg.set_value("not a record of ours");
  grpc::ByteBuffer bb;
  bool own = false;
  ASSERT_TRUE(grpc::SerializationTraits<google::protobuf::StringValue>::Serialize(msg, &bb, &own).ok());
  EXPECT_EQ(Bytes(Slices(bb)), msg.SerializeAsString());
  google::protobuf::StringValue back;
  ASSERT_TRUE(grpc::SerializationTraits<google::protobuf::StringValue>::Deserialize(&bb, &back).ok());
  EXPECT_EQ(back.value(), "not a record of ours");
}

// The names are not the enumerators' spelling: CANCELLED becomes "Canceled" with one l. A value
// past the last code, 16, falls back to its number.
TEST(Status, CodeNames) {
  struct Case {
    grpc::StatusCode code;
    const char* name;
  } cases[] = {{grpc::StatusCode::OK, "OK"},
               {grpc::StatusCode::CANCELLED, "Canceled"},
               {grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded"},
               {grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted"},
               {grpc::StatusCode::UNIMPLEMENTED, "Unimplemented"},
               {grpc::StatusCode::UNAVAILABLE, "Unavailable"},
               {grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
               {static_cast<grpc::StatusCode>(17), "Code(17)"}};
  for (const auto& c : cases) EXPECT_EQ(CodeName(c.code), c.name);
}

TEST(Status, ErrorsAndStatusesConvertBothWays) {
  Error unimpl = NewStatusError(grpc::StatusCode::UNIMPLEMENTED, "method Export not implemented", "det");
  EXPECT_EQ(unimpl.Message(), "rpc error: code = Unimplemented desc = method Export not implemented");
  const auto* se = errors::As<StatusError>(Wrap(unimpl, "export failed"));
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(se->message(), "method Export not implemented");

  EXPECT_OK(ErrorFromStatus(grpc::Status::OK));
  Error fromStatus = ErrorFromStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(fromStatus.Message(), "rpc error: code = Unavailable desc = down");

  struct Case {
    Error err;
    grpc::StatusCode code;
    std::string message;
    std::string details;
  } cases[] = {
      {Error(), grpc::StatusCode::OK, "", ""},
      {unimpl, grpc::StatusCode::UNIMPLEMENTED, "method Export not implemented", "det"},
      {Wrap(unimpl, "export failed"), grpc::StatusCode::UNIMPLEMENTED,
       "export failed: rpc error: code = Unimplemented desc = method Export not implemented", "det"},
      {NewError("plain"), grpc::StatusCode::UNKNOWN, "plain", ""},
      {NewStatusError(grpc::StatusCode::OK, "odd"), grpc::StatusCode::UNKNOWN, "rpc error: code = OK desc = odd", ""},
  };
  // A bare status error gives back its own message, while a wrapped one keeps code and details but
  // carries the full text with the prefix. An error whose code is OK becomes UNKNOWN, so a failure
  // is not reported as success.
  for (const auto& c : cases) {
    grpc::Status st = StatusFromError(c.err);
    EXPECT_EQ(st.error_code(), c.code) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(st.error_details(), c.details);
  }
}

}  // namespace
}  // namespace kes::pdata::kesgrpc
