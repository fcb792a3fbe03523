// Our protobuf codecs against libprotobuf on the same messages: libprotobuf's encoding of random
// messages decodes in ours to records that re-encode to bytes libprotobuf reads back as the same
// message, and the other way round.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/pdata/difftest/random_message.h"
#include "core/pdata/internal/records.h"
#include "logs_service.pb.h"
#include "metrics_service.pb.h"
#include "profiles_service.pb.h"
#include "trace_service.pb.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pdata::difftest {
namespace {

// Takes one random message per seed through both codecs: libprotobuf encodes, ours decodes and
// re-encodes, libprotobuf reads that back and compares. A last round feeds libprotobuf's second
// encoding to our decoder again. Ours and Theirs must describe the same protobuf message.
template <typename Ours, typename Theirs>
void CheckBothWays(int seeds) {
  for (int seed = 1; seed <= seeds; ++seed) {
    // Seeding anew each round makes a failure repeatable from the seed number in its message
    // alone.
    std::mt19937_64 rng(static_cast<uint64_t>(seed));
    Theirs theirs;
    FillRandom(&theirs, rng, RandomOptions{});
    std::string lib_bytes = theirs.SerializeAsString();

    Ours ours;
    Error err = ours.UnmarshalProto(lib_bytes);
    ASSERT_OK(err) << "seed " << seed << ": " << err.Message();
    // SizeProto must be exact: it sizes the buffer, and MarshalProto has to report the same number
    // of bytes written.
    std::string our_bytes(ours.SizeProto(), '\0');
    ASSERT_EQ(ours.MarshalProto(reinterpret_cast<uint8_t*>(our_bytes.data()), our_bytes.size()), our_bytes.size());

    Theirs back;
    ASSERT_TRUE(back.ParseFromString(our_bytes)) << "seed " << seed;
    std::string diff;
    // Compares field by field and not byte by byte, because two encoders may order or pack the
    // same content differently; diff names the fields that disagree.
    google::protobuf::util::MessageDifferencer d;
    d.ReportDifferencesToString(&diff);
    EXPECT_TRUE(d.Compare(theirs, back)) << "seed " << seed << ": " << diff;

    Ours again;
    ASSERT_OK(again.UnmarshalProto(back.SerializeAsString()));
    std::string again_bytes(again.SizeProto(), '\0');
    again.MarshalProto(reinterpret_cast<uint8_t*>(again_bytes.data()), again_bytes.size());
    // Here bytes can be compared, as both strings come from our encoder: decoding the same content
    // twice must lead to identical output.
    EXPECT_EQ(again_bytes, our_bytes) << "seed " << seed;
  }
}

TEST(Differential, TraceExportRequests) {
  CheckBothWays<internal::ExportTraceServiceRequest, zuvudazeviziz::proto::collector::trace::v1::ExportTraceServiceRequest>(
      300);
}

TEST(Differential, TraceExportResponses) {
  CheckBothWays<internal::ExportTraceServiceResponse,
                zuvudazeviziz::proto::collector::trace::v1::ExportTraceServiceResponse>(50);
}

TEST(Differential, LogExportRequests) {
  CheckBothWays<internal::ExportLogsServiceRequest, zuvudazeviziz::proto::collector::logs::v1::ExportLogsServiceRequest>(
      300);
}

TEST(Differential, MetricExportRequests) {
  CheckBothWays<internal::ExportMetricsServiceRequest,
                zuvudazeviziz::proto::collector::metrics::v1::ExportMetricsServiceRequest>(300);
}

TEST(Differential, ProfileExportRequests) {
  CheckBothWays<internal::ExportProfilesServiceRequest,
                zuvudazeviziz::proto::collector::profiles::v1development::ExportProfilesServiceRequest>(300);
}

TEST(Differential, UnpackedNumbersDecodeLikePacked) {
  // A histogram point's bucket counts (field 6, fixed64) sent unpacked, one field per element.
  zuvudazeviziz::proto::collector::metrics::v1::ExportMetricsServiceRequest theirs;
  auto* dp = theirs.add_resource_metrics()->add_scope_metrics()->add_metrics()->mutable_histogram()->add_data_points();
  // 300 does not fit in one byte, so a decoder that mixed up the byte order or read too few bytes
  // would fail on it.
  dp->add_bucket_counts(1);
  dp->add_bucket_counts(300);
  dp->add_explicit_bounds(0.5);
  std::string packed = theirs.SerializeAsString();
  internal::ExportMetricsServiceRequest a;
  ASSERT_OK(a.UnmarshalProto(packed));
  // Walks down to the single point built above; this decoded packed form is the reference for the
  // unpacked one.
  const auto& pa = std::get<internal::Metric::kDataHistogram>(
      a.ResourceMetrics[0]->ScopeMetrics[0]->Metrics[0]->Data)->DataPoints[0];
  EXPECT_EQ(pa->BucketCounts, (std::vector<uint64_t>{1, 300}));

  internal::HistogramDataPoint unpacked_point;
  std::string unpacked;
  for (uint64_t v : {1ULL, 300ULL}) {
    // The key byte is the field number shifted by three plus the wire type: 6 * 8 + 1 = 49, where
    // type 1 means eight bytes follow.
    unpacked.push_back(static_cast<char>((6 << 3) | 1));
    // Low byte first, as fixed64 demands: 300 becomes 2C 01 and six zero bytes. With the key, each
    // element takes 9 bytes, 18 in total.
    for (int i = 0; i < 8; ++i) unpacked.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  ASSERT_OK(unpacked_point.UnmarshalProto(unpacked));
  EXPECT_EQ(unpacked_point.BucketCounts, pa->BucketCounts);
}

TEST(Differential, UnknownFieldsAreSkipped) {
  // A message with fields our records do not know (libprotobuf keeps them as unknown fields).
  zuvudazeviziz::proto::collector::trace::v1::ExportTraceServiceRequest theirs;
  auto* rs = theirs.add_resource_spans();
  rs->mutable_resource();
  rs->set_schema_url("u");
  std::string bytes = theirs.SerializeAsString();
  // The key is the varint F8 07: 0x78 + 7 * 128 = 1016 = 127 * 8, so wire type 0, and 05 is the
  // value.
  bytes += std::string("\xF8\x07\x05", 3);            // field 127, varint
  // 83 08 is 1027 = 128 * 8 + 3, the start of the group, and 84 08 is 1028, its end. The decoder
  // has to skip the varint in between and find the matching end key.
  bytes += std::string("\x83\x08\x08\x01\x84\x08", 6);  // group 128 holding a varint
  internal::ExportTraceServiceRequest ours;
  ASSERT_OK(ours.UnmarshalProto(bytes));
  ASSERT_EQ(ours.ResourceSpans.size(), 1u);
  // The known field must come through intact although unknown ones follow it.
  EXPECT_EQ(ours.ResourceSpans[0]->SchemaUrl, "u");
}

}  // namespace
}  // namespace kes::pdata::difftest
