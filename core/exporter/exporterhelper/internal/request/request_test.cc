/*
 * Checks the strict parsing of sizer names and that each sizer type measures the right quantity. A
 * stub request with fixed, distinct sizes stands in for real data, so the wrong sizer would give a
 * visibly wrong number.
 */
#include "core/exporter/exporterhelper/internal/request/request.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper::request {
namespace {

class FixedRequest final : public Request {
 public:
  FixedRequest(int64_t items, int64_t bytes) : items_(items), bytes_(bytes) {}
  int64_t BytesSize() const override { return bytes_; }
  int64_t ItemsCount() const override { return items_; }
  // Sizers never merge, so an empty result is enough to make the class concrete.
  MergeSplitResult MergeSplit(const Context&, int64_t, SizerType, const RequestPtr&) override { return {}; }

 private:
  int64_t items_;
  int64_t bytes_;
};

TEST(SizerTypeTest, TextForms) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty error marks a case that must parse. The text cannot serve as that mark, since the
  // empty text is itself a failing case.
  for (const auto& c : std::vector<Case>{{"requests", ""},
                                         {"items", ""},
                                         {"bytes", ""},
                                         {"Items", "invalid sizer: \"Items\""},
                                         {"", "invalid sizer: \"\""},
                                         {"BYTES", "invalid sizer: \"BYTES\""}}) {
    // Starts unset for each case, so the failure branch can detect a stray assignment by comparing
    // with SizerType().
    SizerType t;
    Error err = t.UnmarshalText(c.text);
    if (c.error.empty()) {
      ASSERT_OK(err) << c.text;
      EXPECT_EQ(t.String(), c.text);
      EXPECT_EQ(t.MarshalText(), c.text);
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(t, SizerType()) << "a failed parse leaves the value";
    }
  }
  // The unset value prints as empty text, which UnmarshalText rejects, so it does not survive a
  // round trip.
  EXPECT_EQ(SizerType().String(), "");
}

TEST(SizerTest, NewSizerMeasures) {
  FixedRequest r(7, 300);
  EXPECT_EQ(NewSizer(SizerTypeItems).Sizeof(r), 7);
  EXPECT_EQ(NewSizer(SizerTypeBytes).Sizeof(r), 300);
  EXPECT_EQ(NewSizer(SizerTypeRequests).Sizeof(r), 1);
  EXPECT_EQ(NewSizer(SizerType()).Sizeof(r), 1) << "the zero value counts requests";
  EXPECT_EQ(RequestsSizer().Sizeof(r), 1);
}

}  // namespace
}  // namespace kes::exporterhelper::request
