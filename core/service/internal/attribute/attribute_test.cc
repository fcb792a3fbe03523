/*
 * Checks the node functions from three sides: fixed hash values for each kind of node, equality
 * and difference between IDs, and the contents of the attribute sets. The fixed hashes depend on
 * construction order, while the set checks expect key order, so a change to either order shows up.
 * A changed key text or separator breaks the fixed hashes too.
 */
#include "core/service/internal/attribute/attribute.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kes::service::attribute {
namespace {

using component::MustNewID;
using component::MustNewIDWithName;

// Without a name the pipeline's text is the signal alone; the fan-out check at the end expects
// "traces" with no slash.
pipeline::ID PID(pipeline::Signal s, std::string name = "") { return pipeline::NewIDWithName(s, std::move(name)); }

// Keeps the set's own iteration order, so comparing the result checks the order of the keys as
// well as their presence.
std::vector<std::string> Keys(const Attributes& a) {
  std::vector<std::string> out;
  for (const auto& kv : a.Set()) out.push_back(kv.Key);
  return out;
}

// The IDs are the FNV-1a hashes of the "(key|value)" texts in construction order, worked out
// independently of this code.
TEST(AttributeTest, NodeIDsAreFNVOfPairsInConstructionOrder) {
  // The expected ID is signed like the real one, so hashes with the top bit set appear as negative
  // numbers.
  struct Case {
    const char* name;
    Attributes attrs;
    int64_t want;
  };
  // The fan-out and capabilities rows share the pipeline logs/b and so differ in the kind text
  // alone.
  const std::vector<Case> cases = {
      // (kescol.component.kind|receiver)(kescol.signal|traces)(kescol.component.id|otlp)
      {"receiver", Receiver(pipeline::SignalTraces, MustNewID("otlp")), 2584910890921747424LL},
      // (kescol.component.kind|processor)(kescol.signal|traces)(kescol.pipeline.id|traces/a)(kescol.component.id|batch)
      {"processor", Processor(PID(pipeline::SignalTraces, "a"), MustNewID("batch")), -8200790600805339469LL},
      // (kescol.component.kind|connector)(kescol.signal|traces)(kescol.signal.output|metrics)(kescol.component.id|count/x)
      {"connector", Connector(pipeline::SignalTraces, pipeline::SignalMetrics, MustNewIDWithName("count", "x")),
       -5323499237086983007LL},
      // (kescol.component.kind|extension)(kescol.component.id|zpages)
      {"extension", Extension(MustNewID("zpages")), -6609226760404870115LL},
      // (kescol.component.kind|fanout)(kescol.pipeline.id|logs/b)
      {"fanout", Fanout(PID(pipeline::SignalLogs, "b")), 7043327409634956514LL},
      // (kescol.component.kind|capabilities)(kescol.pipeline.id|logs/b)
      {"capabilities", Capabilities(PID(pipeline::SignalLogs, "b")), -6368383878138933701LL},
      // (kescol.component.kind|exporter)(kescol.signal|metrics)(kescol.component.id|debug)
      {"exporter", Exporter(pipeline::SignalMetrics, MustNewID("debug")), 244613679094469755LL},
  };
  // A mismatch does not stop the loop, and the row name in the message tells which node kind
  // failed.
  for (const auto& c : cases) EXPECT_EQ(c.attrs.ID(), c.want) << c.name;
}

TEST(AttributeTest, SameRequestsShareIDsAndOthersDiffer) {
  const auto otlp = MustNewID("otlp");
  // The two calls build separate objects, so equal IDs show that the arguments alone decide the
  // ID.
  EXPECT_EQ(Receiver(pipeline::SignalTraces, otlp).ID(), Receiver(pipeline::SignalTraces, otlp).ID());
  EXPECT_EQ(Exporter(pipeline::SignalLogs, otlp).ID(), Exporter(pipeline::SignalLogs, otlp).ID());

  // Related entries differ in one part, such as the signal, the component name, the pipeline name
  // or the connector's output signal, so each part is shown to reach the hash.
  const std::vector<int64_t> ids = {
      Receiver(pipeline::SignalTraces, otlp).ID(),
      Receiver(pipeline::SignalMetrics, otlp).ID(),
      Receiver(pipeline::SignalTraces, MustNewIDWithName("otlp", "a")).ID(),
      Exporter(pipeline::SignalTraces, otlp).ID(),
      Processor(PID(pipeline::SignalTraces), MustNewID("batch")).ID(),
      Processor(PID(pipeline::SignalTraces, "a"), MustNewID("batch")).ID(),
      Connector(pipeline::SignalTraces, pipeline::SignalMetrics, MustNewID("count")).ID(),
      Connector(pipeline::SignalTraces, pipeline::SignalLogs, MustNewID("count")).ID(),
      Capabilities(PID(pipeline::SignalTraces)).ID(),
      Fanout(PID(pipeline::SignalTraces)).ID(),
      Extension(otlp).ID(),
  };
  // The set drops duplicates: of the 11 IDs, a single clash would leave 10 and fail the
  // comparison.
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(AttributeTest, SetsHoldTheIdentifyingPairsInKeyOrder) {
  const auto p = Processor(PID(pipeline::SignalMetrics, "m"), MustNewIDWithName("batch", "x"));
  // The processor's pairs are built as kind, signal, pipeline, component; here the component ID
  // comes first because "id" sorts before "kind".
  EXPECT_EQ(Keys(p), (std::vector<std::string>{"kescol.component.id", "kescol.component.kind", "kescol.pipeline.id",
                                               "kescol.signal"}));
  EXPECT_EQ(p.Set().Encoded(),
            "kescol.component.id=batch/x,kescol.component.kind=processor,kescol.pipeline.id=metrics/m,"
            "kescol.signal=metrics");

  const auto c = Connector(pipeline::SignalLogs, pipeline::SignalProfiles, MustNewID("routing"));
  // The key kescol.signal is a prefix of kescol.signal.output and so sorts ahead of it.
  EXPECT_EQ(c.Set().Encoded(),
            "kescol.component.id=routing,kescol.component.kind=connector,kescol.signal=logs,"
            "kescol.signal.output=profiles");
  EXPECT_EQ(Receiver(pipeline::SignalLogs, MustNewID("otlp")).Set().Encoded(),
            "kescol.component.id=otlp,kescol.component.kind=receiver,kescol.signal=logs");
  // An extension belongs to no pipeline and has no signal, which leaves two pairs.
  EXPECT_EQ(Extension(MustNewIDWithName("health_check", "1")).Set().Encoded(),
            "kescol.component.id=health_check/1,kescol.component.kind=extension");
  EXPECT_EQ(Fanout(PID(pipeline::SignalTraces)).Set().Encoded(),
            "kescol.component.kind=fanout,kescol.pipeline.id=traces");
}

}  // namespace
}  // namespace kes::service::attribute
