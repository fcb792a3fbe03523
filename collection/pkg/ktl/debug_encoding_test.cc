/*
 * Checks that a log entry for a context shows removed items as "<deleted>" at several nesting
 * levels while live ones keep their fields. Context writes a fixed mix of live and gone objects
 * and lists, and ListView nests itself once. The wrapper from NewTransformContextMarshaller runs
 * against an in-memory encoder, and the recorded fields are compared with a tree written out by
 * hand.
 */
#include "collection/pkg/ktl/debug_encoding.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::ktl {
namespace {

// A view of a stored item that may be gone, written as an object with one field.
class ItemView final : public log::ObjectMarshaler, public PDataView {
 public:
  explicit ItemView(bool gone) : gone_(gone) {}
  bool IsGone() const override { return gone_; }
  // Writes the field whether or not the item is gone. If the wrapper called this on a gone view,
  // "value" would turn up where "<deleted>" is expected and the test would fail.
  Error MarshalLogObject(log::ObjectEncoder& enc) const override {
    enc.AddString("field", "value");
    return Error();
  }

 private:
  bool gone_;
};

class ListView final : public log::ArrayMarshaler, public PDataView {
 public:
  explicit ListView(bool gone, int depth = 0) : gone_(gone), depth_(depth) {}
  bool IsGone() const override { return gone_; }
  Error MarshalLogArray(log::ArrayEncoder& enc) const override {
    enc.AppendInt64(1);
    ItemView gone(true);
    ItemView live(false);
    enc.AppendObject(gone).IgnoreError();
    enc.AppendObject(live).IgnoreError();
    // A null value becomes the plain text "<deleted>", whereas a gone object becomes a map with
    // that one key and a gone list becomes a list with that one element.
    enc.AppendValue(log::Value());
    // Only the outer list nests further; without this check the live inner list would append
    // itself without end.
    if (depth_ == 0) {
      // Lists inside lists: a gone one and a live one whose own gone item is caught too.
      enc.AppendArray(ListView(true, 1)).IgnoreError();
      enc.AppendArray(ListView(false, 1)).IgnoreError();
    }
    return Error();
  }

 private:
  bool gone_;
  int depth_;
};

class Context final : public log::ObjectMarshaler {
 public:
  Error MarshalLogObject(log::ObjectEncoder& enc) const override {
    ItemView live(false);
    ItemView gone(true);
    ListView list(false);
    ListView gone_list(true);
    enc.AddInt64("count", 3);
    enc.AddObject("live", live).IgnoreError();
    enc.AddObject("gone", gone).IgnoreError();
    enc.AddArray("list", list).IgnoreError();
    enc.AddArray("gone_list", gone_list).IgnoreError();
    enc.AddValue("absent", log::Value());
    return Error();
  }
};

TEST(DebugEncodingTest, GoneViewsAreWrittenAsDeletedAtEveryDepth) {
  log::MapObjectEncoder enc;
  ASSERT_OK(NewTransformContextMarshaller(std::make_shared<Context>())->MarshalLogObject(enc));
  const auto& fields = enc.Fields();
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].first, "TransformContext");
  using M = log::Value::Map;
  using L = log::Value::List;
  const log::Value want(M{
      {"count", int64_t{3}},
      {"live", M{{"field", "value"}}},
      {"gone", M{{"<deleted>", "<deleted>"}}},
      {"list", L{int64_t{1}, M{{"<deleted>", "<deleted>"}}, M{{"field", "value"}}, "<deleted>", L{"<deleted>"},
                 L{int64_t{1}, M{{"<deleted>", "<deleted>"}}, M{{"field", "value"}}, "<deleted>"}}},
      {"gone_list", L{"<deleted>"}},
      {"absent", "<deleted>"},
  });
  EXPECT_EQ(fields[0].second, want);
}

TEST(DebugEncodingTest, AbsentContext) {
  log::MapObjectEncoder enc;
  ASSERT_OK(NewTransformContextMarshaller(nullptr)->MarshalLogObject(enc));
  EXPECT_EQ(enc.Fields()[0].second, log::Value(log::Value::Map{{"<deleted>", "<deleted>"}}));
}

}  // namespace
}  // namespace kes::ktl
