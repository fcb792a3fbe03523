/*
 * Checks the two halves of a detector's attribute switches: reading them from YAML and obeying
 * them when a resource is built. Decode runs text through the parser and Unmarshal into
 * TwoAttributes, so the first test sees both the effective switch and whether the user set it. The
 * second test skips YAML, sets a switch by hand and drives Builder, whose setters pass the
 * matching switch along with the key and value.
 */
#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

#include <gtest/gtest.h>

#include "core/confmap/yaml.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal {
namespace {

// A detector's switches and builder as each detector's metadata writes them.
struct TwoAttributes {
  ResourceAttributeConfig HostID;
  ResourceAttributeConfig HostIP;
  // The one switch that starts enabled, so the tests can tell a default from a user's choice.
  ResourceAttributeConfig HostName = EnabledAttribute();
  template <class V>
  void Visit(V& v) {
    v("host.id", HostID);
    v("host.ip", HostIP);
    v("host.name", HostName);
  }
};

class Builder : public ResourceBuilderBase {
 public:
  explicit Builder(TwoAttributes c) : c_(c) {}
  void SetHostID(std::string_view v) { PutStr(c_.HostID, "host.id", v); }
  void SetHostIP(const std::vector<std::string>& v) { PutStrs(c_.HostIP, "host.ip", v); }
  void SetHostName(std::string_view v) { PutStr(c_.HostName, "host.name", v); }

 private:
  TwoAttributes c_;
};

Result<TwoAttributes> Decode(std::string_view yaml) {
  // Decoding starts from the defaults, so a key absent from the YAML keeps its initial switch.
  TwoAttributes cfg;
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  if (Error err = confmap::Conf::NewFromStringMap(*v).Unmarshal(cfg)) return err;
  return cfg;
}

TEST(ResourceAttributeConfigTest, Decoding) {
  auto on = Decode("host.id:\n  enabled: true\n");
  ASSERT_OK(on);
  EXPECT_TRUE(on->HostID.Enabled);
  EXPECT_TRUE(on->HostID.enabled_set_by_user);
  EXPECT_TRUE(on->HostName.Enabled);
  EXPECT_FALSE(on->HostName.enabled_set_by_user);

  // A section that is present but empty changes nothing: the switch keeps its default and does not
  // count as set by the user.
  auto empty = Decode("host.id: {}\n");
  ASSERT_OK(empty);
  EXPECT_FALSE(empty->HostID.Enabled);
  EXPECT_FALSE(empty->HostID.enabled_set_by_user);

  auto off = Decode("host.name:\n  enabled: false\n");
  ASSERT_OK(off);
  EXPECT_FALSE(off->HostName.Enabled);
  EXPECT_TRUE(off->HostName.enabled_set_by_user);

  // An unknown key fails the decoding, and the error must name that key.
  auto extra = Decode("host.id:\n  enabled: true\n  extra: 1\n");
  ASSERT_FALSE(extra.ok());
  EXPECT_NE(extra.error().Message().find("extra"), std::string::npos) << extra.error().Message();
}

TEST(ResourceBuilderTest, WritesOnlyEnabledAttributesAndEmitStartsAfresh) {
  TwoAttributes cfg;
  cfg.HostIP.Enabled = true;
  Builder b(cfg);
  b.SetHostID("never");
  b.SetHostName("h");
  // An enabled list attribute is written even when it has no elements, so the count below is 2:
  // host.name and an empty host.ip. host.id stays off by default and its value is dropped.
  b.SetHostIP({});
  auto res = b.Emit();
  EXPECT_EQ(res.Attributes().Len(), 2);
  EXPECT_FALSE(res.Attributes().Get("host.id").second);
  auto ip = res.Attributes().Get("host.ip");
  ASSERT_TRUE(ip.second);
  EXPECT_EQ(ip.first.Type(), pcommon::ValueType::Slice);
  EXPECT_EQ(ip.first.Slice().Len(), 0);
  EXPECT_EQ(b.Emit().Attributes().Len(), 0);
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal
