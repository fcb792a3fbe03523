/*
 * Covers decoding the pipelines section from YAML, encoding it back, and the checks of one
 * pipeline, of the section and of the walk over both. FromYAML turns text into a Conf that is then
 * decoded into a Config, while the validation tests build their values directly. Feature gates
 * live in a global registry, so a test changes one only through GateSetting, which puts the old
 * value back when it leaves scope.
 */
#include "core/service/pipelines/config.h"

#include <gtest/gtest.h>

#include <string>

#include "core/featuregate/registry.h"
#include "core/service/internal/metadata/feature_gates.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::pipelines {
namespace {

using component::MustNewID;

// Sets a gate for the length of a test.
class GateSetting {
 public:
  // The old state is read before the body sets the new one; reading it later would make the
  // destructor restore the wrong value. An Error tests true when it holds a failure, hence
  // EXPECT_FALSE.
  GateSetting(const featuregate::Gate& g, bool on) : id_(g.ID()), was_(g.IsEnabled()) {
    EXPECT_FALSE(featuregate::GlobalRegistry().Set(id_, on));
  }
  ~GateSetting() { EXPECT_FALSE(featuregate::GlobalRegistry().Set(id_, was_)); }

 private:
  std::string id_;
  bool was_;
};

confmap::Conf FromYAML(std::string_view yaml) {
  auto v = confmap::ParseYAML(yaml);
  EXPECT_OK(v) << v.error().Message();
  return confmap::Conf::NewFromStringMap(*v);
}

TEST(PipelinesTest, Decodes) {
  confmap::Conf conf = FromYAML(R"(
traces:
  receivers: [otlp, "otlp/2"]
  processors: [batch]
  exporters: [debug]
metrics/x:
  receivers: [count]
  exporters: [otlp]
)");
  Config cfg;
  ASSERT_OK(conf.Unmarshal(cfg));
  ASSERT_EQ(cfg.size(), 2u);
  const auto& t = cfg.at(pipeline::NewID(pipeline::SignalTraces));
  EXPECT_EQ(t.Receivers, (std::vector<component::ID>{MustNewID("otlp"), component::MustNewIDWithName("otlp", "2")}));
  EXPECT_EQ(t.Processors, std::vector<component::ID>{MustNewID("batch")});
  EXPECT_EQ(t.Exporters, std::vector<component::ID>{MustNewID("debug")});
  const auto& m = cfg.at(pipeline::NewIDWithName(pipeline::SignalMetrics, "x"));
  // metrics/x has no processors key, and the list comes out empty.
  EXPECT_TRUE(m.Processors.empty());
  EXPECT_OK(cfg.Validate());
  // cfg.Validate looks at the section alone; this walk also checks each pipeline.
  EXPECT_OK(confmap::Validate(cfg));

  // Round trip: encoding must give ID texts, such as "otlp/2" for a named component, that decode
  // again.
  auto enc = confmap::Encode(cfg);
  ASSERT_OK(enc) << enc.error().Message();
  confmap::Conf back = confmap::Conf::NewFromStringMap(*enc);
  EXPECT_EQ(back.Get("traces::receivers"),
            confmap::Value(confmap::List{confmap::Value("otlp"), confmap::Value("otlp/2")}));
  Config again;
  ASSERT_OK(back.Unmarshal(again));
  EXPECT_EQ(again.size(), 2u);
}

TEST(PipelinesTest, DecodingErrors) {
  struct Case {
    const char* yaml;
    const char* want;  // a part of the error text
  };
  // In order: an unknown signal, a component ID text that is not accepted, and a misspelt key,
  // which must fail and not be dropped.
  const Case cases[] = {
      {"spans:\n  receivers: [otlp]\n", "spans"},
      {"traces:\n  receivers: [\"1bad\"]\n", "1bad"},
      {"traces:\n  receiver: [otlp]\n", "receiver"},
  };
  for (const auto& c : cases) {
    Config cfg;
    Error err = FromYAML(c.yaml).Unmarshal(cfg);
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

TEST(PipelinesTest, PipelineValidation) {
  struct Case {
    const char* name;
    PipelineConfig p;
    const char* want;
  };
  const auto otlp = MustNewID("otlp");
  const auto batch = MustNewID("batch");
  // With both lists empty the receivers are reported, as they are checked first. The name with a
  // quote in it shows that the message escapes it.
  const Case cases[] = {
      {"valid without processors", {{otlp}, {}, {MustNewID("debug")}}, ""},
      {"no receivers and no exporters", {{}, {}, {}}, "must have at least one receiver"},
      {"no exporters", {{otlp}, {batch}, {}}, "must have at least one exporter"},
      {"processor twice",
       {{otlp}, {batch, MustNewID("memory_limiter"), batch}, {otlp}},
       "references processor \"batch\" multiple times"},
      {"processor with name twice",
       {{otlp}, {component::MustNewIDWithName("batch", "a\"b"), component::MustNewIDWithName("batch", "a\"b")}, {otlp}},
       "references processor \"batch/a\\\"b\" multiple times"},
      {"same receiver and exporter twice", {{otlp, otlp}, {batch}, {otlp, otlp}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.Validate().Message(), c.want) << c.name;
}

TEST(PipelinesTest, SectionValidation) {
  const PipelineConfig ok{{MustNewID("otlp")}, {}, {MustNewID("otlp")}};
  {
    Config empty;
    EXPECT_EQ(empty.Validate().Message(), "service must have at least one pipeline");
    // Lasts to the end of the block, so the check after it sees the gate off again.
    GateSetting allow(metadata::ServiceAllowNoPipelinesFeatureGate(), true);
    EXPECT_OK(empty.Validate());
    EXPECT_TRUE(AllowNoPipelines().IsEnabled());
  }
  EXPECT_FALSE(AllowNoPipelines().IsEnabled());
  Config profiles{{pipeline::NewID(pipeline::SignalTraces), ok},
                  {pipeline::NewIDWithName(pipeline::SignalProfiles, "p"), ok}};
  EXPECT_EQ(profiles.Validate().Message(),
            "pipeline \"profiles/p\": profiling signal support is at alpha level, gated under the "
            "\"service.profilesSupport\" feature gate");
  Config bare{{pipeline::NewID(pipeline::SignalProfiles), ok}};
  EXPECT_EQ(bare.Validate().Message(),
            "pipeline \"profiles\": profiling signal support is at alpha level, gated under the "
            "\"service.profilesSupport\" feature gate");
  // Declared after the failing checks, which need the gate still off.
  GateSetting on(metadata::ServiceProfilesSupportFeatureGate(), true);
  EXPECT_OK(profiles.Validate());
}

// The validation walk checks the section, then every pipeline under its ID text.
TEST(PipelinesTest, ValidationWalkNamesThePipelines) {
  // traces lacks both receivers and exporters but yields one line, since its validation stops at
  // the first error. It is listed first yet reported last, and the valid metrics pipeline gives no
  // line.
  Config cfg{{pipeline::NewID(pipeline::SignalTraces), {}},
             {pipeline::NewIDWithName(pipeline::SignalLogs, "b"), {{MustNewID("otlp")}, {}, {}}},
             {pipeline::NewID(pipeline::SignalMetrics), {{MustNewID("otlp")}, {}, {MustNewID("otlp")}}}};
  Error err = confmap::Validate(cfg);
  EXPECT_EQ(err.Message(),
            "logs/b: must have at least one exporter\n"
            "traces: must have at least one receiver");
}

}  // namespace
}  // namespace kes::service::pipelines
