#include "core/confmap/provider/httpprovider/provider.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::httpprovider {
namespace {

TEST(HTTPProviderTest, SchemeAndPrefix) {
  auto p = NewFactory().Create({});
  EXPECT_EQ(p->Scheme(), "http");
  EXPECT_EQ(p->Retrieve(Context(), "https://127.0.0.1/x", nullptr).error().Message(),
            "\"https://127.0.0.1/x\" uri is not supported by \"http\" provider");
  EXPECT_OK(p->Shutdown(Context()));
}

}  // namespace
}  // namespace kes::httpprovider
