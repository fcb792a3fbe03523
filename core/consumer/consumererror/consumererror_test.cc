/*
 * Checks how consumer errors read, how they are found inside other errors, and how retryable
 * errors count references on their data. The reference checks depend on scope: an error gives up
 * its reference when its last copy is destroyed, so inner blocks end before the final count is
 * read.
 */
#include "core/consumer/consumererror/consumererror.h"

#include <gtest/gtest.h>

#include "core/pdata/xpdata/pref/pref.h"

namespace kes::consumererror {
namespace {

TEST(PermanentTest, TextAndSearch) {
  Error cause = NewError("bad data");
  Error p = NewPermanent(cause);
  EXPECT_EQ(p.Message(), "Permanent error: bad data");
  EXPECT_TRUE(IsPermanent(p));
  EXPECT_TRUE(errors::Is(p, cause));
  EXPECT_EQ(errors::Unwrap(p)[0], cause);
  // The mark must survive three kinds of nesting: inside a downstream error, as one member of a
  // join, and under added text.
  EXPECT_TRUE(IsPermanent(NewDownstream(p)));
  EXPECT_TRUE(IsPermanent(Join({NewError("other"), p}, "; ")));
  EXPECT_TRUE(IsPermanent(Wrap(p, "export failed")));
  EXPECT_FALSE(IsPermanent(Error()));
  EXPECT_FALSE(IsPermanent(cause));
}

TEST(DownstreamTest, TextAndSearch) {
  Error cause = NewError("refused");
  Error d = NewDownstream(cause);
  EXPECT_EQ(d.Message(), "refused");
  EXPECT_TRUE(IsDownstream(d));
  // The two marks are independent; a downstream failure is not permanent by itself.
  EXPECT_FALSE(IsPermanent(d));
  EXPECT_TRUE(errors::Is(d, cause));
  EXPECT_FALSE(IsDownstream(Error()));
  EXPECT_FALSE(IsDownstream(cause));
  EXPECT_TRUE(IsDownstream(Join({cause, d}, "; ")));
}

TEST(RetryableTest, CarriesTheVeryDataAndHoldsAReference) {
  ptrace::Traces td = ptrace::NewTraces();
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
  Error cause = NewError("try later");
  {
    Error e = NewTraces(cause, td);
    EXPECT_EQ(e.Message(), "try later");
    EXPECT_TRUE(errors::Is(e, cause));
    // One reference comes from NewTraces and one from the error, giving 2. Passing td by value
    // added none.
    EXPECT_EQ(td.state()->refs(), 2);
    Error wrapped = Wrap(e, "sending");
    const Traces* r = errors::As<Traces>(wrapped);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Data().orig(), td.orig());
    EXPECT_EQ(r->Err(), cause);
    // The search goes by exact signal, so a traces error is not found as a logs error.
    EXPECT_EQ(errors::As<Logs>(wrapped), nullptr);
    // The pipeline drops its own reference; the error still holds the data.
    xpdata::pref::UnrefTraces(td);
    // The count is now 1, held by the error, so the one span appended above can still be read.
    EXPECT_EQ(r->Data().SpanCount(), 1);
  }
  // Both e and wrapped are gone, which drops the last reference: 2, less the explicit unref, less
  // the error's own, is 0.
  EXPECT_EQ(td.state()->refs(), 0);

  plog::Logs ld = plog::NewLogs();
  Error le = NewLogs(cause, ld);
  ASSERT_NE(errors::As<Logs>(le), nullptr);
  EXPECT_EQ(errors::As<Logs>(le)->Data().orig(), ld.orig());
  // A retryable error must not read as permanent, or its data would not be sent again.
  EXPECT_FALSE(IsPermanent(le));
}

TEST(RetryableTest, MetricsAndProfiles) {
  Error cause = NewError("throttled");
  pmetric::Metrics md = pmetric::NewMetrics();
  Error me = NewMetrics(cause, md);
  EXPECT_EQ(me.Message(), "throttled");
  ASSERT_NE(errors::As<Metrics>(me), nullptr);
  EXPECT_EQ(errors::As<Metrics>(me)->Data().orig(), md.orig());
  EXPECT_EQ(md.state()->refs(), 2);
  EXPECT_EQ(errors::As<Traces>(me), nullptr);

  pprofile::Profiles pd = pprofile::NewProfiles();
  {
    Error pe = xconsumererror::NewProfiles(cause, pd);
    EXPECT_TRUE(errors::Is(pe, cause));
    ASSERT_NE(errors::As<xconsumererror::Profiles>(pe), nullptr);
    EXPECT_EQ(errors::As<xconsumererror::Profiles>(pe)->Data().orig(), pd.orig());
    EXPECT_EQ(pd.state()->refs(), 2);
  }
  // Nothing was released by hand here, so the end of the error takes the count from 2 back to the
  // creator's 1.
  EXPECT_EQ(pd.state()->refs(), 1);
}

}  // namespace
}  // namespace kes::consumererror
