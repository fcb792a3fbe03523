#include "core/consumer/signal.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::consumer {
namespace {

// One item of each signal, so that ItemCount has something to count.
ptrace::Traces OneItem(ptrace::Traces td) {
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
  return td;
}
pmetric::Metrics OneItem(pmetric::Metrics md) {
  md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty().SetEmptyGauge()
      .DataPoints().AppendEmpty();
  return md;
}
plog::Logs OneItem(plog::Logs ld) {
  ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  return ld;
}
pprofile::Profiles OneItem(pprofile::Profiles pd) {
  pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty().Samples().AppendEmpty();
  return pd;
}

// A consumer written once over ConsumerOf.
template <class Data>
class Recorder final : public ConsumerOf<Data, Recorder<Data>> {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeData(const Context&, const Data& d) {
    seen = d;
    ++calls;
    return result;
  }
  Data seen;
  int calls = 0;
  Error result;
};

template <class Data>
class SignalTraitsTest : public ::testing::Test {};
using Signals = ::testing::Types<ptrace::Traces, pmetric::Metrics, plog::Logs, pprofile::Profiles>;
TYPED_TEST_SUITE(SignalTraitsTest, Signals);

TYPED_TEST(SignalTraitsTest, NamesCountsAndConsume) {
  using T = SignalTraits<TypeParam>;
  EXPECT_EQ(T::kSignal.String(), T::kName);
  TypeParam d = T::New();
  EXPECT_EQ(T::ItemCount(d), 0);
  d = OneItem(d);
  EXPECT_EQ(T::ItemCount(d), 1);

  // Consume reaches the signal's consume call, which ConsumerOf hands to ConsumeData.
  auto rec = std::make_shared<Recorder<TypeParam>>();
  rec->result = NewError("boom");
  typename T::Consumer& as_interface = *rec;
  EXPECT_EQ(T::Consume(as_interface, Context(), d), rec->result);
  EXPECT_EQ(rec->calls, 1);
  EXPECT_EQ(T::ItemCount(rec->seen), 1);

  // Bind and NewConsumer: the function form of the same call.
  auto fn = T::Bind(rec);
  EXPECT_EQ(fn(Context(), d), rec->result);
  EXPECT_EQ(rec->calls, 2);
  auto wrapped = T::NewConsumer(fn);
  ASSERT_OK(wrapped);
  EXPECT_EQ(T::Consume(*wrapped.value(), Context(), d), rec->result);
  EXPECT_EQ(rec->calls, 3);
  EXPECT_EQ(T::NewConsumer(typename T::Func()).error(), ErrNilFunc());
}

TYPED_TEST(SignalTraitsTest, References) {
  using T = SignalTraits<TypeParam>;
  TypeParam d = OneItem(T::New());
  EXPECT_TRUE(T::MarkPipelineOwned(d));
  EXPECT_FALSE(T::MarkPipelineOwned(d));
  T::Ref(d);
  T::Unref(d);
  EXPECT_EQ(T::ItemCount(d), 1);  // one reference left: the tree is still there
  T::Unref(d);
}

}  // namespace
}  // namespace kes::consumer
