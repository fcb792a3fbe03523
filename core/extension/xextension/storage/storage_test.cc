#include "core/extension/xextension/storage/storage.h"

#include <gtest/gtest.h>

#include <vector>
#include "tools/testmain/status_matchers.h"

namespace kes::storage {
namespace {

TEST(OperationTest, Constructors) {
  Operation s = SetOperation("k", std::string("v\0x", 3));
  EXPECT_EQ(s.Key, "k");
  EXPECT_EQ(*s.Value, std::string("v\0x", 3));
  EXPECT_EQ(s.Type, OpType::Set);
  Operation g = GetOperation("g");
  EXPECT_EQ(g.Type, OpType::Get);
  EXPECT_FALSE(g.Value.has_value());
  Operation d = DeleteOperation("d");
  EXPECT_EQ(d.Type, OpType::Delete);
  EXPECT_FALSE(d.Value.has_value());
  EXPECT_EQ(static_cast<int>(OpType::Get), 0);
  EXPECT_EQ(static_cast<int>(OpType::Delete), 2);
}

TEST(NopClientTest, FindsNothingAndSucceeds) {
  auto c = NewNopClient();
  EXPECT_EQ(c, NewNopClient());
  auto got = c->Get(Context(), "any");
  ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(c->Set(Context(), "k", "v"));
  EXPECT_OK(c->Delete(Context(), "k"));
  std::vector<Operation> ops = {SetOperation("k", "v"), GetOperation("k")};
  EXPECT_OK(c->Batch(Context(), ops));
  EXPECT_FALSE(ops[1].Value.has_value());
  EXPECT_FALSE(c->Close(Context()));
}

}  // namespace
}  // namespace kes::storage
