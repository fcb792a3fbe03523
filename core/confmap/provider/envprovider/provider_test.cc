#include "core/confmap/provider/envprovider/provider.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::envprovider {
namespace {

TEST(EnvProviderTest, Table) {
  ::setenv("KES_ENV_SET", "8080", 1);
  ::setenv("KES_ENV_EMPTY", "", 1);
  ::setenv("KES_ENV_QUOTED", "'quoted'", 1);
  ::unsetenv("KES_ENV_UNSET");
  struct Case {
    const char* uri;
    confmap::Value raw;
    const char* str;  // the text form
    const char* log_level;
    const char* err;
  } cases[] = {
      {"env:KES_ENV_SET", confmap::Value(8080), "8080", nullptr, nullptr},
      {"env:KES_ENV_QUOTED", confmap::Value("'quoted'"), "'quoted'", nullptr, nullptr},
      {"env:KES_ENV_UNSET", confmap::Value(), "", "warn", nullptr},
      {"env:KES_ENV_UNSET:-8080", confmap::Value(8080), "8080", nullptr, nullptr},
      {"env:KES_ENV_UNSET:-", confmap::Value(""), "", nullptr, nullptr},
      {"env:KES_ENV_UNSET:-a:-b", confmap::Value("a:-b"), "a:-b", nullptr, nullptr},
      {"env:KES_ENV_EMPTY", confmap::Value(), "", "info", nullptr},
      {"env:KES_ENV_EMPTY:-x", confmap::Value(), "", "info", nullptr},
      {"env:1ABC", confmap::Value(), nullptr, nullptr,
       "environment variable \"1ABC\" has invalid name: must match regex ^[a-zA-Z_][a-zA-Z0-9_]*$"},
      {"env:A-B", confmap::Value(), nullptr, nullptr,
       "environment variable \"A-B\" has invalid name: must match regex ^[a-zA-Z_][a-zA-Z0-9_]*$"},
      {"file:x", confmap::Value(), nullptr, nullptr, "\"file:x\" uri is not supported by \"env\" provider"},
  };
  for (const auto& tc : cases) {
    auto [core, observed] = log::NewObserver(log::Level::kDebug);
    confmap::ProviderSettings settings{log::Logger(core)};
    auto p = NewFactory().Create(settings);
    EXPECT_EQ(p->Scheme(), "env");
    auto got = p->Retrieve(Context(), tc.uri, nullptr);
    if (tc.err) {
      ASSERT_FALSE(got.ok()) << tc.uri;
      EXPECT_EQ(got.error().Message(), tc.err);
      continue;
    }
    ASSERT_OK(got) << tc.uri << ": " << got.error().Message();
    EXPECT_EQ(got->AsRaw(), tc.raw) << tc.uri;
    EXPECT_EQ(*got->AsString(), tc.str) << tc.uri;
    auto logs = observed->All();
    if (tc.log_level) {
      ASSERT_EQ(logs.size(), 1u) << tc.uri;
      EXPECT_EQ(log::LevelString(logs[0].entry.level), tc.log_level);
      EXPECT_EQ(logs[0].entry.message, std::string(tc.log_level) == "warn"
                                           ? "Configuration references unset environment variable"
                                           : "Configuration references empty environment variable");
      ASSERT_EQ(logs[0].context.size(), 1u);
      auto fields = logs[0].ContextMap();
      ASSERT_EQ(fields.size(), 1u);
      EXPECT_EQ(fields.begin()->first, "name");
    } else {
      EXPECT_TRUE(logs.empty()) << tc.uri;
    }
    EXPECT_OK(p->Shutdown(Context()));
  }
}

}  // namespace
}  // namespace kes::envprovider
