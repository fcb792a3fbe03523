#include "core/confmap/provider/httpsprovider/provider.h"

#include <gtest/gtest.h>

namespace kes::httpsprovider {
namespace {

TEST(HTTPSProviderTest, SchemeAndPrefix) {
  auto p = NewFactory().Create({});
  EXPECT_EQ(p->Scheme(), "https");
  EXPECT_EQ(p->Retrieve(Context(), "http://127.0.0.1/x", nullptr).error().Message(),
            "\"http://127.0.0.1/x\" uri is not supported by \"https\" provider");
}

}  // namespace
}  // namespace kes::httpsprovider
