/*
 * Checks the defaults, the YAML keys and the validation rules of the limiter's Config. The tests
 * that need settings from text go through Decode, which lays a YAML snippet over the defaults, so
 * a snippet names only what differs and the remaining defaults still take part in validation. The
 * rule table relies on this: several of its cases fail or pass because of a default that the
 * snippet does not mention.
 */
#include "core/internal/memorylimiter/config.h"

#include <gtest/gtest.h>

#include "core/confmap/confmap.h"
#include "tools/testmain/status_matchers.h"

namespace kes::memorylimiter {
namespace {

using namespace std::chrono_literals;

// Problems are recorded with EXPECT and not ASSERT, because ASSERT needs a function that returns
// void. After a parse failure the caller gets the plain defaults and goes on, with the test
// already marked as failed.
Config Decode(const char* yaml) {
  Config cfg = NewDefaultConfig();
  auto v = confmap::ParseYAML(yaml);
  EXPECT_OK(v) << yaml;
  if (!v.ok()) return cfg;
  Error err = confmap::Conf::NewFromStringMap(*v).Unmarshal(cfg);
  EXPECT_OK(err) << yaml << ": " << err.Message();
  return cfg;
}

// Pins each default, since the other tests and the rule table build on them. The last check fails
// on the interval, the first rule in Validate, although the zero limits would break a later one
// too.
TEST(ConfigTest, Defaults) {
  Config c = NewDefaultConfig();
  EXPECT_EQ(c.CheckInterval, 0s);
  EXPECT_EQ(c.MinGCIntervalWhenSoftLimited, 10s);
  EXPECT_EQ(c.MinGCIntervalWhenHardLimited, 0s);
  EXPECT_EQ(c.MaxGCIntervalWhenSoftLimited, 30s);
  EXPECT_EQ(c.MaxGCIntervalWhenHardLimited, 30s);
  EXPECT_EQ(c.MemoryLimitMiB, 0u);
  EXPECT_EQ(c.MemorySpikeLimitMiB, 0u);
  EXPECT_EQ(c.MemoryLimitPercentage, 0u);
  EXPECT_EQ(c.MemorySpikePercentage, 0u);
  // The defaults alone are not a usable configuration.
  EXPECT_EQ(c.Validate().Message(), "'check_interval' must be greater than zero");
}

// The five durations differ from one another and from the defaults, and so do the four sizes, so a
// key bound to the wrong field or not read at all shows up as a wrong value.
TEST(ConfigTest, DecodesEveryKey) {
  Config c = Decode(
      "check_interval: 2s\nmin_gc_interval_when_soft_limited: 5s\nmin_gc_interval_when_hard_limited: 1s\n"
      "max_gc_interval_when_soft_limited: 40s\nmax_gc_interval_when_hard_limited: 20s\nlimit_mib: 4000\n"
      "spike_limit_mib: 500\nlimit_percentage: 80\nspike_limit_percentage: 20\n");
  EXPECT_EQ(c.CheckInterval, 2s);
  EXPECT_EQ(c.MinGCIntervalWhenSoftLimited, 5s);
  EXPECT_EQ(c.MinGCIntervalWhenHardLimited, 1s);
  EXPECT_EQ(c.MaxGCIntervalWhenSoftLimited, 40s);
  EXPECT_EQ(c.MaxGCIntervalWhenHardLimited, 20s);
  EXPECT_EQ(c.MemoryLimitMiB, 4000u);
  EXPECT_EQ(c.MemorySpikeLimitMiB, 500u);
  EXPECT_EQ(c.MemoryLimitPercentage, 80u);
  EXPECT_EQ(c.MemorySpikePercentage, 20u);
  // The same values also satisfy the rules: 40s covers both the 5s minimum and the 20s hard
  // ceiling, 500 is below 4000 and 20 is below 80.
  EXPECT_OK(c.Validate());

  // "limit" is no key of Config, and decoding has to report it instead of dropping it, so that a
  // misspelt setting does not pass unnoticed.
  Config unknown = NewDefaultConfig();
  auto v = confmap::ParseYAML("check_interval: 1s\nlimit: 5\n");
  ASSERT_OK(v);
  EXPECT_TRUE(confmap::Conf::NewFromStringMap(*v).Unmarshal(unknown));
}

// Walks through the rules with values on both sides of their bounds, and compares whole messages
// so that a case cannot pass by failing on a different rule.
TEST(ConfigTest, Validate) {
  struct Case {
    const char* yaml;  // over the defaults
    const char* err;   // null: valid
  };
  // Defaults explain some results. A soft ceiling of 5s fails because the soft minimum is still
  // 10s, and a hard ceiling of 25s passes with a soft ceiling of 0s because a switched-off ceiling
  // is not compared. A case meant for a late rule must satisfy the earlier ones, which is why
  // nearly every snippet sets a check interval of 1s.
  const Case cases[] = {
      {"check_interval: 1s\nlimit_mib: 100", nullptr},
      {"check_interval: 1s\nlimit_percentage: 80", nullptr},
      {"check_interval: -1s\nlimit_mib: 100", "'check_interval' must be greater than zero"},
      {"check_interval: 1s\nlimit_mib: 100\nmin_gc_interval_when_soft_limited: 1s\nmin_gc_interval_when_hard_limited: 2s",
       "'min_gc_interval_when_soft_limited' should be larger than 'min_gc_interval_when_hard_limited'"},
      {"check_interval: 1s\nlimit_mib: 100\nmin_gc_interval_when_soft_limited: 2s\nmin_gc_interval_when_hard_limited: "
       "2s\nmax_gc_interval_when_soft_limited: 2s\nmax_gc_interval_when_hard_limited: 2s",
       nullptr},
      {"check_interval: 1s\nlimit_mib: 100\nmax_gc_interval_when_soft_limited: -1s",
       "'max_gc_interval_when_soft_limited' must be non-negative"},
      {"check_interval: 1s\nlimit_mib: 100\nmax_gc_interval_when_hard_limited: -1s",
       "'max_gc_interval_when_hard_limited' must be non-negative"},
      {"check_interval: 1s\nlimit_mib: 100\nmax_gc_interval_when_soft_limited: 5s",
       "'max_gc_interval_when_soft_limited' must be greater than or equal to 'min_gc_interval_when_soft_limited' (or 0 "
       "to disable)"},
      {"check_interval: 1s\nlimit_mib: 100\nmax_gc_interval_when_soft_limited: 0s\nmax_gc_interval_when_hard_limited: "
       "0s",
       nullptr},
      {"check_interval: 1s\nlimit_mib: 100\nmin_gc_interval_when_hard_limited: 5s\nmax_gc_interval_when_hard_limited: "
       "4s",
       "'max_gc_interval_when_hard_limited' must be greater than or equal to 'min_gc_interval_when_hard_limited' (or 0 "
       "to disable)"},
      {"check_interval: 1s\nlimit_mib: 100\nmax_gc_interval_when_soft_limited: 20s\nmax_gc_interval_when_hard_limited: "
       "25s",
       "'max_gc_interval_when_soft_limited' should be larger than or equal to 'max_gc_interval_when_hard_limited' (when "
       "both are set)"},
      {"check_interval: 1s\nmax_gc_interval_when_soft_limited: 0s\nmax_gc_interval_when_hard_limited: 25s\nlimit_mib: "
       "100",
       nullptr},
      {"check_interval: 1s", "'limit_mib' or 'limit_percentage' must be greater than zero"},
      {"check_interval: 1s\nlimit_percentage: 101",
       "'limit_percentage' and 'spike_limit_percentage' must be greater than zero and less than or equal to hundred"},
      {"check_interval: 1s\nlimit_mib: 100\nspike_limit_percentage: 101",
       "'limit_percentage' and 'spike_limit_percentage' must be greater than zero and less than or equal to hundred"},
      {"check_interval: 1s\nlimit_mib: 100\nspike_limit_mib: 100", "'spike_limit_mib' must be smaller than 'limit_mib'"},
      {"check_interval: 1s\nlimit_mib: 100\nspike_limit_mib: 99", nullptr},
      {"check_interval: 1s\nlimit_percentage: 50\nspike_limit_percentage: 50",
       "'spike_limit_percentage' must be smaller than 'limit_percentage'"},
      // The percentage rule applies also when limit_mib is set.
      {"check_interval: 1s\nlimit_mib: 100\nlimit_percentage: 10\nspike_limit_percentage: 20",
       "'spike_limit_percentage' must be smaller than 'limit_percentage'"},
  };
  for (const auto& c : cases) {
    Config cfg = Decode(c.yaml);
    Error err = cfg.Validate();
    // The snippet is added to each failure message, as the loop would otherwise not tell which
    // case broke.
    if (c.err == nullptr) {
      EXPECT_OK(err) << c.yaml << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.yaml;
    }
  }
}

}  // namespace
}  // namespace kes::memorylimiter
