/*
 * Checks the resource processor through its factory, from YAML text to the batch that reaches the
 * next consumer. RunAllSignals sends like-shaped data through the processors of all four signals
 * and renders what arrives as text, so one expected string serves every signal. Items and
 * resources both carry host.name where the signal allows it, which shows that an action stops at
 * the resource. The factory tests cover the defaults and the two places where a bad configuration
 * fails: Validate and create.
 */
#include "collection/processor/resourceprocessor/resource_processor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection/processor/resourceprocessor/config.h"
#include "collection/processor/resourceprocessor/factory.h"
#include "core/client/client.h"
#include "core/client/metadata.h"
#include "core/confmap/confmap.h"
#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"
#include "core/processor/processortest/processortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourceprocessor {
namespace {

// Decodes over the default configuration, so an empty text gives the empty action list.
Result<Config> Decode(std::string_view yaml) { return processortest::DecodeOver<Config>(CreateDefaultConfig(), yaml); }

processor::Settings Settings() { return processortest::NewNopSettings(NewFactory()->Type()); }

TEST(Factory, TypeStabilityDefaultsValidation) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "resource");
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevelDevelopment);
  EXPECT_TRUE(confmap::ConfigAs<Config>(*f->CreateDefaultConfig()).AttributesActions.empty());

  // Decoding accepts the missing list; the error comes from Validate alone.
  auto empty = Decode("");
  ASSERT_OK(empty);
  Error err = empty->Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "missing required field \"attributes\"");
  auto given = Decode("attributes: [{key: a, value: 1, action: insert}]\n");
  ASSERT_OK(given);
  EXPECT_OK(given->Validate());
  // "actions" is not a key of this processor.
  auto wrong = Decode("actions: [{key: a, value: 1, action: insert}]\n");
  // An unknown key fails the decoding itself, and the message has to name it so that a user can
  // find it.
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Message().find("actions"), std::string::npos) << wrong.error().Message();
}

// The action list is not empty and decodes well, so the bad converted_type comes to light when a
// processor is created. Traces and profiles use helpers from different libraries and must report
// the same text.
TEST(Factory, ActionErrorsFailEveryCreate) {
  auto cfg = Decode("attributes: [{key: a, action: convert, converted_type: float}]\n");
  ASSERT_OK(cfg);
  auto shared = confmap::NewConfig(*cfg);
  // The action index in the message counts from 0, so the first action is the "0-th".
  const std::string want =
      "error with key \"a\" (0-th action): error creating AttrProc due to invalid value \"float\" in field "
      "\"converted_type\" for action \"convert\"";
  auto f = NewFactory();
  auto t = f->CreateTraces(Context(), Settings(), shared, *consumer::NewTraces([](auto&, auto&) { return Error(); }));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), want);
  auto p = f->CreateProfiles(Context(), Settings(), shared,
                             *xconsumer::NewProfiles([](auto&, auto&) { return Error(); }));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), want);
}

// Resources "one" and "two", each with host.name and a map attribute, and items whose own
// attributes hold host.name too.
void FillResource(pcommon::Resource r, std::string_view name) {
  r.Attributes().PutStr("service.name", name);
  r.Attributes().PutStr("host.name", "h");
  // A map value lets the tests cover actions on something other than a string; it renders as
  // labels={"a":"b"}.
  r.Attributes().PutEmptyMap("labels").PutStr("a", "b");
}

std::string Render(pcommon::Map m) {
  std::string out;
  // Attributes are visited in stored order, so the expected strings also fix where an added
  // attribute lands: at the end.
  m.Range([&](std::string_view k, pcommon::Value v) {
    if (!out.empty()) out += ",";
    out += std::string(k) + "=" + v.AsString();
    // Returning true keeps Range going to the next attribute.
    return true;
  });
  return out;
}

// The rendered resource attributes of every resource, "|" between resources, and those of the
// first item.
struct Seen {
  std::string resources;
  std::string item;
};

// Where the first item sits differs by signal, so the caller passes a function that digs it out of
// the first resource. There must be at least one resource, as At(0) is read without a check.
template <class Resources, class FirstItemAttrs>
Seen See(const Resources& rs, FirstItemAttrs first) {
  Seen s;
  for (int64_t i = 0; i < rs.Len(); ++i) {
    if (i > 0) s.resources += "|";
    s.resources += Render(rs.At(i).Resource().Attributes());
  }
  s.item = Render(first(rs.At(0)));
  return s;
}

// Runs every signal's processor of the configuration over two resources with one item each.
std::vector<Seen> RunAllSignals(std::string_view yaml, const Context& ctx) {
  std::vector<Seen> out;
  auto cfg = Decode(yaml);
  EXPECT_OK(cfg);
  // The empty result makes the caller's check for four entries fail with the name of the case.
  if (!cfg.ok()) return out;
  auto shared = confmap::NewConfig(*cfg);
  auto f = NewFactory();

  auto td = ptrace::NewTraces();
  auto md = pmetric::NewMetrics();
  auto ld = plog::NewLogs();
  auto pd = pprofile::NewProfiles();
  // Two resources show that the edit does not stop after the first one.
  for (const char* name : {"one", "two"}) {
    auto rs = td.ResourceSpans().AppendEmpty();
    FillResource(rs.Resource(), name);
    rs.ScopeSpans().AppendEmpty().Spans().AppendEmpty().Attributes().PutStr("host.name", "item");
    auto rm = md.ResourceMetrics().AppendEmpty();
    FillResource(rm.Resource(), name);
    rm.ScopeMetrics().AppendEmpty().Metrics().AppendEmpty().SetEmptyGauge().DataPoints().AppendEmpty().Attributes().PutStr(
        "host.name", "item");
    auto rl = ld.ResourceLogs().AppendEmpty();
    FillResource(rl.Resource(), name);
    rl.ScopeLogs().AppendEmpty().LogRecords().AppendEmpty().Attributes().PutStr("host.name", "item");
    auto rp = pd.ResourceProfiles().AppendEmpty();
    FillResource(rp.Resource(), name);
    // The profile gets no attributes of its own, so its rendered item is the empty string.
    rp.ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  }

  // The sink appends to out by reference while ConsumeTraces runs. The four calls are made in the
  // order traces, metrics, logs, profiles, which fixes the index of each signal in the result.
  auto traces = f->CreateTraces(Context(), Settings(), shared, *consumer::NewTraces([&](auto&, const ptrace::Traces& d) {
    out.push_back(See(d.ResourceSpans(), [](const ptrace::ResourceSpans& rs) {
      return rs.ScopeSpans().At(0).Spans().At(0).Attributes();
    }));
    return Error();
  }));
  EXPECT_OK(traces);
  // Without this capability the pipeline would not know that the processor writes to the batch it
  // is given.
  EXPECT_TRUE((*traces)->Capabilities().MutatesData);
  EXPECT_OK((*traces)->ConsumeTraces(ctx, td));

  auto metrics = f->CreateMetrics(Context(), Settings(), shared, *consumer::NewMetrics([&](auto&, const pmetric::Metrics& d) {
    out.push_back(See(d.ResourceMetrics(), [](const pmetric::ResourceMetrics& rm) {
      return rm.ScopeMetrics().At(0).Metrics().At(0).Gauge().DataPoints().At(0).Attributes();
    }));
    return Error();
  }));
  EXPECT_OK(metrics);
  EXPECT_TRUE((*metrics)->Capabilities().MutatesData);
  EXPECT_OK((*metrics)->ConsumeMetrics(ctx, md));

  auto logs = f->CreateLogs(Context(), Settings(), shared, *consumer::NewLogs([&](auto&, const plog::Logs& d) {
    out.push_back(See(d.ResourceLogs(), [](const plog::ResourceLogs& rl) {
      return rl.ScopeLogs().At(0).LogRecords().At(0).Attributes();
    }));
    return Error();
  }));
  EXPECT_OK(logs);
  EXPECT_TRUE((*logs)->Capabilities().MutatesData);
  EXPECT_OK((*logs)->ConsumeLogs(ctx, ld));

  auto profiles =
      f->CreateProfiles(Context(), Settings(), shared, *xconsumer::NewProfiles([&](auto&, const pprofile::Profiles& d) {
        // For profiles the scope's attributes stand in for the item's.
        out.push_back(See(d.ResourceProfiles(), [](const pprofile::ResourceProfiles& rp) {
          return rp.ScopeProfiles().At(0).Scope().Attributes();
        }));
        return Error();
      }));
  EXPECT_OK(profiles);
  EXPECT_TRUE((*profiles)->Capabilities().MutatesData);
  EXPECT_OK((*profiles)->ConsumeProfiles(ctx, pd));
  return out;
}

TEST(ResourceProcessor, EditsEveryResourceOfEverySignal) {
  // The tenant key has two values, which from_context joins with ";" into "acme;beta". The
  // metadata travels in the context passed to the Consume calls, not in the one used at creation.
  client::Info two;
  two.Metadata = client::NewMetadata({{"tenant", {"acme", "beta"}}});
  const Context with_tenant = client::NewContext(Context(), two);
  struct Case {
    std::string name, yaml;
    const Context* ctx;
    std::string resources;
  };
  const Context none;
  // An upsert of a new key adds it at the end, and a delete leaves the other attributes in their
  // order. When the metadata key is absent from the context, insert adds nothing and gives no
  // error. Hashing a map leaves an empty value under the key, which renders as "labels=".
  const Case cases[] = {
      {"upsert literal", "attributes: [{key: deployment.environment, value: prod, action: upsert}]\n", &none,
       "service.name=one,host.name=h,labels={\"a\":\"b\"},deployment.environment=prod|"
       "service.name=two,host.name=h,labels={\"a\":\"b\"},deployment.environment=prod"},
      {"delete host.name", "attributes: [{key: host.name, action: delete}]\n", &none,
       "service.name=one,labels={\"a\":\"b\"}|service.name=two,labels={\"a\":\"b\"}"},
      {"metadata absent", "attributes: [{key: tenant, from_context: metadata.tenant, action: insert}]\n", &none,
       "service.name=one,host.name=h,labels={\"a\":\"b\"}|service.name=two,host.name=h,labels={\"a\":\"b\"}"},
      {"metadata joined", "attributes: [{key: tenant, from_context: metadata.tenant, action: insert}]\n",
       &with_tenant,
       "service.name=one,host.name=h,labels={\"a\":\"b\"},tenant=acme;beta|"
       "service.name=two,host.name=h,labels={\"a\":\"b\"},tenant=acme;beta"},
      {"hash of a map", "attributes: [{key: labels, action: hash}]\n", &none,
       "service.name=one,host.name=h,labels=|service.name=two,host.name=h,labels="},
  };
  for (const auto& c : cases) {
    auto seen = RunAllSignals(c.yaml, *c.ctx);
    // One entry per signal; a missing one would mean that a consumer was not reached.
    ASSERT_EQ(seen.size(), 4u) << c.name;
    for (size_t s = 0; s < seen.size(); ++s) {
      EXPECT_EQ(seen[s].resources, c.resources) << c.name << " signal " << s;
      // Item attributes (and the profile's scope attributes) are not touched.
      EXPECT_EQ(seen[s].item, s == 3 ? "" : "host.name=item") << c.name << " signal " << s;
    }
  }
}

}  // namespace
}  // namespace kes::resourceprocessor
