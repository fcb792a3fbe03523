/*
 * Tests the detector over a provider of fixed facts, so that the emitted attributes depend only on
 * the configuration and on the failures a test switches on. Configurations come from YAML text or
 * are built in code, and results are compared as maps from attribute name to text. The last test
 * uses the real provider and checks only what holds on a Linux host.
 */
#include "collection/processor/resourcedetectionprocessor/internal/system/system_detector.h"

#include <gtest/gtest.h>

#include "collection/processor/resourcedetectionprocessor/internal/detectortest/detectortest.h"
#include "core/confmap/validate.h"
#include "core/log/observer.h"
#include "core/processor/processortest/processortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::system {
namespace {

// A provider of fixed facts; a fact set to fail returns its error.
class FakeProvider final : public Provider {
 public:
  // The two names differ, so the value of host.name tells which source answered.
  std::string hostname = "box", fqdn = "box.example.org";
  // The flags are read at each call, so a test can set them through its pointer at any time before
  // Detect.
  bool fail_fqdn = false, fail_hostname = false, fail_description = false, fail_host_id = false;
  std::vector<CPUInfo> cpus = {CPUInfo{.core_id = "0",
                                       .vendor_id = "GenuineIntel",
                                       .family = "6",
                                       .model = "85",
                                       .model_name = "Xeon",
                                       .stepping = 10,
                                       .cache_size_kb = 1024}};
  std::vector<NetInterface> ifaces;

  // Hands out a copy of the list, so a test can edit cpus beforehand to shape what the detector
  // sees.
  Result<std::vector<CPUInfo>> CPUInfos(const Context&) override { return cpus; }
  Result<std::string> FQDN() override {
    if (fail_fqdn) return NewError("no fqdn");
    return fqdn;
  }
  Result<std::string> HostArch() override { return std::string("amd64"); }
  Result<std::string> HostID(const Context&) override {
    if (fail_host_id) return NewError("no machine id");
    return std::string("id-1");
  }
  Result<std::vector<std::string>> HostIPs() override { return std::vector<std::string>{"192.0.2.1"}; }
  Result<std::vector<NetInterface>> HostInterfaces() override { return ifaces; }
  // Applies the rule for up and non-loopback interfaces, while HostInterfaces returns the whole
  // list. An empty hardware address is passed on as an empty entry.
  Result<std::vector<std::vector<uint8_t>>> HostMACs() override {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& i : ifaces) {
      if (i.up && !i.loopback) out.push_back(i.hardware_addr);
    }
    return out;
  }
  Result<std::string> Hostname() override {
    if (fail_hostname) return NewError("no hostname");
    return hostname;
  }
  // This source and the reverse lookup fail in every test, so a chain that begins with them has to
  // move on to a later source.
  Result<std::string> LookupCNAME() override { return NewError("no cname"); }
  Result<std::string> OSBuildID(const Context&) override { return std::string("2024.1"); }
  Result<std::string> OSDescription(const Context&) override {
    if (fail_description) return NewError("no uname");
    return std::string("Debian 12 (Linux box 6.1)");
  }
  Result<std::string> OSName(const Context&) override { return std::string("debian"); }
  Result<std::string> OSType() override { return std::string("linux"); }
  Result<std::string> OSVersion() override { return std::string("12"); }
  Result<std::string> ReverseLookupHost() override { return NewError("no reverse"); }
};

using Attrs = std::map<std::string, std::string>;

// Validation is left to the caller, which lets a test decode a configuration with a bad source
// name and then look at the error from Validate. Settings absent from the YAML keep the values of
// a default Config.
Result<Config> Decode(std::string_view yaml) {
  Config cfg;
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  if (Error err = confmap::Conf::NewFromStringMap(*v).Unmarshal(cfg)) return err;
  return cfg;
}

TEST(SystemDetectorTest, Configurations) {
  struct Case {
    std::string name, yaml;
    Attrs want;
  };
  // The wanted map is the complete set of attributes, so one that is reported while switched off
  // fails the row. In the stepping row os.type is turned off and disappears, although the detector
  // still reads it. The addresses and interfaces are lists and have a test of their own.
  const Case cases[] = {
      {"defaults: the FQDN and os.type", "{}", {{"host.name", "box.example.org"}, {"os.type", "linux"}}},
      {"empty source list as default",
       "hostname_sources: []\n",
       {{"host.name", "box.example.org"}, {"os.type", "linux"}}},
      {"os source only", "hostname_sources: [os]\n", {{"host.name", "box"}, {"os.type", "linux"}}},
      {"failing sources move on",
       "hostname_sources: [cname, lookup, os]\n",
       {{"host.name", "box"}, {"os.type", "linux"}}},
      {"only the stepping of the processor",
       "resource_attributes:\n  host.cpu.stepping: {enabled: true}\n  os.type: {enabled: false}\n",
       {{"host.name", "box.example.org"}, {"host.cpu.stepping", "10"}}},
      {"everything",
       "resource_attributes:\n"
       "  host.arch: {enabled: true}\n  host.cpu.cache.l2.size: {enabled: true}\n  host.cpu.family: {enabled: true}\n"
       "  host.cpu.model.id: {enabled: true}\n  host.cpu.model.name: {enabled: true}\n"
       "  host.cpu.vendor.id: {enabled: true}\n  host.id: {enabled: true}\n  os.build.id: {enabled: true}\n"
       "  os.description: {enabled: true}\n  os.name: {enabled: true}\n  os.version: {enabled: true}\n",
       {{"host.name", "box.example.org"},
        {"os.type", "linux"},
        {"host.arch", "amd64"},
        {"host.cpu.cache.l2.size", "1024"},
        {"host.cpu.family", "6"},
        {"host.cpu.model.id", "85"},
        {"host.cpu.model.name", "Xeon"},
        {"host.cpu.vendor.id", "GenuineIntel"},
        {"host.id", "id-1"},
        {"os.build.id", "2024.1"},
        {"os.description", "Debian 12 (Linux box 6.1)"},
        {"os.name", "debian"},
        {"os.version", "12"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Decode(c.yaml);
    ASSERT_OK(cfg);
    // Each row gets a new provider and a new detector, so nothing carries over from the row
    // before.
    auto det = NewDetectorWithProvider(log::Logger(), *cfg, std::make_shared<FakeProvider>());
    auto got = det->Detect(Context());
    ASSERT_OK(got);
    EXPECT_EQ(detectortest::Attrs(got->resource), c.want);
    // The schema URL is expected whichever attributes are on.
    EXPECT_EQ(got->schema_url, kSemConvSchemaURL);
  }
}

TEST(SystemDetectorTest, Validation) {
  auto cfg = Decode("hostname_sources: [dns, bogus]\n");
  // Decoding accepts the unknown name; it is Validate that refuses it.
  ASSERT_OK(cfg);
  Error err = cfg->Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "hostname_sources contains invalid value: \"bogus\"");
  // These are the four names in the detector's source table, so each of them must pass.
  auto ok = Decode("hostname_sources: [os, dns, cname, lookup]\n");
  ASSERT_OK(ok);
  EXPECT_OK(ok->Validate());
}

TEST(SystemDetectorTest, Failures) {
  {
    // A failing description fails the detection even with os.description off.
    auto p = std::make_shared<FakeProvider>();
    p->fail_description = true;
    auto got = NewDetectorWithProvider(log::Logger(), Config{}, p)->Detect(Context());
    ASSERT_FALSE(got.ok());
    // The detector's own text comes first and the provider's error follows the colon.
    EXPECT_EQ(got.error().Message(), "failed getting OS description: no uname");
  }
  {
    auto p = std::make_shared<FakeProvider>();
    // A default Config tries dns and then os, so both have to fail for the chain to run out. The
    // final error is general; the individual causes go to the debug log.
    p->fail_fqdn = p->fail_hostname = true;
    auto got = NewDetectorWithProvider(log::Logger(), Config{}, p)->Detect(Context());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "all hostname sources failed to get hostname");
  }
  {
    // A missing machine id is a warning; the rest is reported.
    auto [core, logs] = log::NewObserver(log::Level::kDebug);
    auto p = std::make_shared<FakeProvider>();
    p->fail_host_id = true;
    Config cfg;
    // The identifier is read only when its attribute is on; without this line the failure would go
    // unnoticed.
    cfg.ResourceAttributes.HostID.Enabled = true;
    auto got = NewDetectorWithProvider(log::Logger(core), cfg, p)->Detect(Context());
    ASSERT_OK(got);
    // host.id is absent altogether, not present with an empty value.
    EXPECT_EQ(detectortest::Attrs(got->resource), (Attrs{{"host.name", "box.example.org"}, {"os.type", "linux"}}));
    EXPECT_EQ(logs->FilterMessage("failed to get host ID").size(), 1u);
  }
}

TEST(SystemDetectorTest, NetworkLists) {
  auto p = std::make_shared<FakeProvider>();
  // lo is up but loopback, eth0 has a hardware address and tun0 has none, which separates the
  // filtered address list from the unfiltered list of names.
  p->ifaces = {
      {.index = 1, .name = "lo", .up = true, .loopback = true},
      {.index = 2, .name = "eth0", .hardware_addr = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, .up = true},
      {.index = 3, .name = "tun0", .up = true},
  };
  Config cfg;
  cfg.ResourceAttributes.HostMac.Enabled = true;
  cfg.ResourceAttributes.HostIP.Enabled = true;
  cfg.ResourceAttributes.HostInterface.Enabled = true;
  auto got = NewDetectorWithProvider(log::Logger(), cfg, p)->Detect(Context());
  ASSERT_OK(got);
  auto list = [&](std::string_view key) {
    std::vector<std::string> out;
    auto [v, found] = got->resource.Attributes().Get(key);
    EXPECT_TRUE(found) << key;
    // EXPECT_TRUE records a failure but carries on, and ASSERT can't be used in a function that
    // returns a value, so the missing attribute has to be handled here.
    if (!found) return out;
    for (int64_t i = 0; i < v.Slice().Len(); ++i) out.push_back(v.Slice().At(i).AsString());
    return out;
  };
  // lo is dropped by the provider, and tun0 keeps its place as an empty string.
  EXPECT_EQ(list("host.mac"), (std::vector<std::string>{"0A-1B-2C-3D-4E-5F", ""}));
  EXPECT_EQ(list("host.ip"), (std::vector<std::string>{"192.0.2.1"}));
  // Interface names are not filtered, so lo is listed too.
  EXPECT_EQ(list("host.interface"), (std::vector<std::string>{"lo", "eth0", "tun0"}));
  EXPECT_EQ(ToIEEERA({}), "");
  // 0xff needs the upper-case digits and 0x01 the leading zero.
  EXPECT_EQ(ToIEEERA({0xff, 0x01}), "FF-01");
}

TEST(SystemDetectorTest, ModelLeftOutWhenEmpty) {
  auto p = std::make_shared<FakeProvider>();
  // Stands for a processor record whose model line has no value, with the other fields still
  // filled.
  p->cpus[0].model = "";
  Config cfg;
  cfg.ResourceAttributes.HostCPUModelID.Enabled = true;
  cfg.ResourceAttributes.HostCPUVendorID.Enabled = true;
  auto got = NewDetectorWithProvider(log::Logger(), cfg, p)->Detect(Context());
  ASSERT_OK(got);
  auto attrs = detectortest::Attrs(got->resource);
  // count is used because operator[] would insert an empty entry and so could not show that the
  // attribute is absent.
  EXPECT_EQ(attrs.count("host.cpu.model.id"), 0u);
  // The vendor shows that the processor was reported, so the missing model is due to its empty
  // value alone.
  EXPECT_EQ(attrs["host.cpu.vendor.id"], "GenuineIntel");
}

// On this host, with the system's provider: host.name is what `hostname -f` says (or the OS host
// name when it cannot say), os.type linux.
TEST(SystemDetectorTest, ThisHost) {
  // Goes through the public constructor, which brings in the system resolver, the default file
  // paths and the real interfaces.
  auto det = NewDetector(processortest::NewNopSettings(component::StaticType<"resource_detection">()), Config{}, false);
  ASSERT_OK(det);
  auto got = (*det)->Detect(Context());
  ASSERT_OK(got);
  auto attrs = detectortest::Attrs(got->resource);
  EXPECT_EQ(attrs["os.type"], "linux");
  // The name depends on the machine, so it is only required to be non-empty. A missing attribute
  // also fails here, since operator[] then gives an empty string.
  EXPECT_FALSE(attrs["host.name"].empty());
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::system
