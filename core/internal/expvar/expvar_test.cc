/*
 * Writes the variables of the running test process and checks them as text and as parsed JSON.
 */
#include "core/internal/expvar/expvar.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace kes::expvar {
namespace {

TEST(ExpvarTest, CommandLineAndHeapStatistics) {
  std::ostringstream out;
  WriteJSON(out);
  const std::string text = out.str();
  // Checked on the raw text because the parsed object sorts its keys.
  EXPECT_TRUE(text.starts_with("{\n\"cmdline\": [")) << text;
  auto j = nlohmann::json::parse(text);
  ASSERT_TRUE(j["cmdline"].is_array());
  ASSERT_FALSE(j["cmdline"].empty());
  // Holds only while the test binary keeps this name.
  EXPECT_NE(j["cmdline"][0].get<std::string>().find("kes_expvar_test"), std::string::npos);
  for (const char* key : {"Alloc", "HeapAlloc", "HeapIdle", "HeapInuse", "HeapSys", "Sys"}) {
    EXPECT_TRUE(j["memstats"][key].is_number_unsigned()) << key;
  }
  EXPECT_GT(j["memstats"]["Sys"].get<uint64_t>(), 0u);
}

}  // namespace
}  // namespace kes::expvar
