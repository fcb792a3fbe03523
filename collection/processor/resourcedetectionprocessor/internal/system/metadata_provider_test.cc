/*
 * Tests the system provider with its inputs replaced: the resolver by functions that answer from
 * maps, the host's files by temporary ones and the network interfaces by a list built in the test.
 * The parsers for os-release and processor information take their content as a string and are
 * called directly. The last test is the exception: it builds the provider with its default sources
 * and compares the answers with what the host's own commands print, skipping a comparison when the
 * command can't answer.
 */
#include "collection/processor/resourcedetectionprocessor/internal/system/metadata_provider.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <sstream>

#include "tools/testmain/command.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::system {
namespace {

// Command output ends in a newline that the provider's values don't have. Only the end is
// stripped, so a wrong leading blank would still show up as a difference.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A resolver that never reaches DNS: fixed answers per name and address.
NameInfoProvider FakeNames(std::string hostname, std::map<std::string, std::string> cnames,
                           std::map<std::string, std::vector<std::string>> hosts,
                           std::map<std::string, std::vector<std::string>> addrs) {
  // Each function captures its own copy of the data, so the returned provider stays usable after
  // the arguments are gone.
  NameInfoProvider n;
  n.os_hostname = [hostname]() -> Result<std::string> {
    // An empty host name stands for a failing system call, so a row of a case table can ask for
    // the failure without a separate flag.
    if (hostname.empty()) return NewError("no hostname");
    return hostname;
  };
  n.lookup_cname = [cnames](const std::string& name) -> Result<std::string> {
    auto it = cnames.find(name);
    if (it == cnames.end()) return NewError("lookup " + name + ": no such host");
    return it->second;
  };
  n.lookup_host = [hosts](const std::string& name) -> Result<std::vector<std::string>> {
    auto it = hosts.find(name);
    // A name that is not in the map is an error, not an empty list, which is how the provider gets
    // to see a failed lookup.
    if (it == hosts.end()) return NewError("lookup " + name + ": no such host");
    return it->second;
  };
  n.lookup_addr = [addrs](const std::string& addr) -> Result<std::vector<std::string>> {
    auto it = addrs.find(addr);
    if (it == addrs.end()) return NewError("lookup " + addr + ": no name");
    return it->second;
  };
  return n;
}

TEST(MetadataProviderTest, HostNamesThroughTheResolver) {
  testing::TempFile hosts("# comment\n127.0.0.1 localhost\n10.0.0.5 box.example.org box  # the host\n");
  testing::TempFile no_hosts("");
  // Each want field holds either the expected value or the beginning of the expected error text.
  struct Case {
    std::string name;
    std::string hosts_path;
    NameInfoProvider names;
    std::string want_fqdn, want_cname, want_reverse;
  };
  const Case cases[] = {
      {"hosts file alias wins", hosts.path(), FakeNames("box", {{"box", "dns.example.org."}}, {}, {}),
       "box.example.org", "dns.example.org", "hostnameToDomainName failed"},
      {"canonical name by DNS, one trailing dot removed", no_hosts.path(),
       FakeNames("box", {{"box", "box.dns.org."}}, {{"box", {"10.0.0.1"}}}, {{"10.0.0.1", {"rev.example.org."}}}),
       "box.dns.org", "box.dns.org", "rev.example.org"},
      {"reverse lookup of the first address that names one", no_hosts.path(),
       FakeNames("box", {}, {{"box", {"10.0.0.1", "10.0.0.2"}}}, {{"10.0.0.2", {"two.example.org.."}}}),
       "two.example.org.", "LookupCNAME failed to get CNAME", "two.example.org"},
      {"nothing found", no_hosts.path(), FakeNames("box", {}, {}, {}), "fqdn hostname not found",
       "LookupCNAME failed to get CNAME", "hostnameToDomainName failed"},
      {"no host name", no_hosts.path(), FakeNames("", {}, {}, {}), "could not get hostname: no hostname",
       "LookupCNAME failed to get hostname: no hostname", "ReverseLookupHost failed to get hostname: no hostname"},
  };
  // Folds value and error into one string, so that successful and failing rows share the same
  // three comparisons.
  auto text = [](const Result<std::string>& r) { return r.ok() ? *r : r.error().Message(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewProvider(c.names, SystemSources{.hosts = c.hosts_path});
    // Only as many characters as the wanted text has are compared, because some errors go on with
    // details of the lookup. A result shorter than the wanted text still fails.
    EXPECT_EQ(text(p->FQDN()).substr(0, c.want_fqdn.size()), c.want_fqdn);
    EXPECT_EQ(text(p->LookupCNAME()).substr(0, c.want_cname.size()), c.want_cname);
    EXPECT_EQ(text(p->ReverseLookupHost()).substr(0, c.want_reverse.size()), c.want_reverse);
  }
}

TEST(MetadataProviderTest, OSReleaseParsing) {
  EXPECT_EQ(ParseOSReleaseValue("NAME=x\nBUILD_ID=\"2024.1\"\n", "BUILD_ID"), "2024.1");
  EXPECT_EQ(ParseOSReleaseValue("NAME=x\n", "BUILD_ID"), "");
  // BUILD_IDX begins with the wanted key and comes first, so the key has to match right up to the
  // "=".
  EXPECT_EQ(ParseOSReleaseValue("BUILD_IDX=1\nBUILD_ID=2\n", "BUILD_ID"), "2");
  struct Case {
    std::string content, want;
  };
  // The rows cover, in order: NAME with VERSION taking precedence over PRETTY_NAME, VERSION_ID in
  // place of VERSION, escapes inside single quotes, a repeated key with blanks around a quoted
  // value, and NAME alone, which is not enough for a description.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nPRETTY_NAME=x\n", "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Foo\nVERSION_ID=3\n", "Foo 3"},
      {"# c\n\nPRETTY_NAME='Pretty \\\"One\\\"'\n", "Pretty \"One\""},
      {"NAME=a\nNAME=b\nVERSION= 'v' \n", "b v"},
      {"NAME=only\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(OSReleaseDescription(c.content), c.want);
  }
}

TEST(MetadataProviderTest, CPUInfoParsing) {
  // A blank line ends the first processor. The second has none after it, so the parser must also
  // deliver the record still open at the end of the content.
  const char* content =
      "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
      "model name\t: Intel(R) Xeon(R)\nstepping\t: 10\ncache size\t: 1024 KB\ncore id\t\t: 3\n\n"
      "processor\t: 1\nvendor_id\t: AuthenticAMD\nmodel\t\t: \n";
  auto cpus = ParseCPUInfo(content);
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].vendor_id, "GenuineIntel");
  EXPECT_EQ(cpus[0].family, "6");
  // "model" and "model name" are separate keys, so a match on the beginning of the key would mix
  // up 85 and the name.
  EXPECT_EQ(cpus[0].model, "85");
  EXPECT_EQ(cpus[0].model_name, "Intel(R) Xeon(R)");
  EXPECT_EQ(cpus[0].stepping, 10);
  // The file says "1024 KB"; the number is kept without its unit.
  EXPECT_EQ(cpus[0].cache_size_kb, 1024);
  EXPECT_EQ(cpus[0].core_id, "3");
  EXPECT_EQ(cpus[1].vendor_id, "AuthenticAMD");
  EXPECT_EQ(cpus[1].model, "");
}

TEST(MetadataProviderTest, FilesOfTheHost) {
  // VERSION_ID and BUILD_ID also end in "ID=", so looking up ID must match from the start of a
  // line to give "debian".
  testing::TempFile os_release("ID=debian\nVERSION_ID=\"12\"\nBUILD_ID=\"2024.1\"\nNAME=Debian\nVERSION=\"12\"\n");
  testing::TempFile machine_id("  abc123\n");
  // The first machine-id path does not exist, so the identifier must come from the second, without
  // the blanks and newline around it.
  auto p = NewProvider(FakeNames("box", {}, {}, {}),
                       SystemSources{.os_release = {os_release.path()}, .machine_id = {"/nonexistent", machine_id.path()}});
  Context ctx;
  EXPECT_EQ(*p->OSName(ctx), "debian");
  EXPECT_EQ(*p->OSVersion(), "12");
  EXPECT_EQ(*p->OSBuildID(ctx), "2024.1");
  EXPECT_EQ(*p->HostID(ctx), "abc123");
  // Eleven characters reach just past the opening parenthesis; what follows differs from host to
  // host.
  EXPECT_EQ(p->OSDescription(ctx)->substr(0, 11), "Debian 12 (");

  testing::TempFile plain("ID=x\n");
  auto q = NewProvider(FakeNames("box", {}, {}, {}), SystemSources{.os_release = {plain.path()}, .machine_id = {"/nonexistent/a", "/nonexistent/b"}});
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(*q->OSBuildID(ctx), u.release);  // no BUILD_ID: the kernel version
  auto id = q->HostID(ctx);
  ASSERT_FALSE(id.ok());
  // With no readable file the error names both paths that were tried.
  EXPECT_EQ(id.error().Message(), "failed to obtain \"host.id\": host id not found in: /nonexistent/a or /nonexistent/b");
}

TEST(MetadataProviderTest, AddressesOfUpNonLoopbackInterfaces) {
  std::vector<NetInterface> ifaces = {
      {.index = 1, .name = "lo", .hardware_addr = {}, .up = true, .loopback = true, .addrs = {"127.0.0.1/8", "::1/128"}},
      {.index = 2, .name = "eth0", .hardware_addr = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, .up = true,
       .addrs = {"192.0.2.7/24", "2001:0db8:0:0::1/64", "127.0.0.5/8"}},
      {.index = 3, .name = "down0", .hardware_addr = {1, 2, 3, 4, 5, 6}, .up = false, .addrs = {"198.51.100.1/24"}},
      {.index = 4, .name = "tun0", .hardware_addr = {}, .up = true, .addrs = {"10.8.0.1/32"}},
  };
  auto p = NewProvider(FakeNames("box", {}, {}, {}), SystemSources{.interfaces = [ifaces] { return Result(ifaces); }});
  EXPECT_EQ(*p->HostIPs(), (std::vector<std::string>{"192.0.2.7", "2001:db8::1", "10.8.0.1"}));
  auto macs = p->HostMACs();
  ASSERT_OK(macs);
  // The two entries are eth0 and tun0. An interface without a hardware address keeps its place as
  // an empty entry.
  ASSERT_EQ(macs->size(), 2u);
  EXPECT_EQ((*macs)[0].size(), 6u);
  EXPECT_TRUE((*macs)[1].empty());

  // The function given to p holds a copy of the list, so these changes take effect only through
  // the new provider q.
  ifaces[1].addrs = {"bogus"};
  ifaces[1].mtu = 1500;
  ifaces[1].flags = "up|broadcast";
  auto q = NewProvider(FakeNames("box", {}, {}, {}), SystemSources{.interfaces = [ifaces] { return Result(ifaces); }});
  auto bad = q->HostIPs();
  ASSERT_FALSE(bad.ok());
  // One address that can't be parsed fails the whole call, and the error prints the interface as
  // index, mtu, name, hardware address and flags.
  EXPECT_EQ(bad.error().Message(),
            "failed to parse address \"bogus\" from interface {2 1500 eth0 0a:1b:2c:3d:4e:5f up|broadcast}: invalid "
            "CIDR address: bogus");
}

// The system provider on this host agrees with the host's own tools.
TEST(MetadataProviderTest, ThisHostAgreesWithItsTools) {
  auto p = NewProvider();
  Context ctx;
  EXPECT_EQ(*p->Hostname(), Trimmed(testing::RunCommand("hostname").out));
  auto fqdn_cmd = testing::RunCommand("hostname -f 2>/dev/null");
  auto fqdn = p->FQDN();
  // A host whose name does not resolve can make either side fail, so the names are compared only
  // when both have one.
  if (fqdn_cmd.exit_code == 0 && fqdn.ok()) {
    EXPECT_EQ(*fqdn, Trimmed(fqdn_cmd.out));
  }
  const std::string uname = Trimmed(testing::RunCommand("uname -s -n -r -v -m").out);
  auto desc = p->OSDescription(ctx);
  ASSERT_OK(desc);
  EXPECT_NE(desc->find(uname), std::string::npos) << *desc << " vs " << uname;
  // Sourcing the file leaves the unquoting to the shell, which gives a check independent of the
  // parser. The printf adds no newline, so nothing needs trimming.
  auto id = testing::RunCommand(". /etc/os-release && printf '%s' \"$ID\"");
  if (id.exit_code == 0) {
    EXPECT_EQ(*p->OSName(ctx), id.out);
  }
  auto version = testing::RunCommand(". /etc/os-release && printf '%s' \"$VERSION_ID\"");
  if (version.exit_code == 0) {
    EXPECT_EQ(*p->OSVersion(), version.out);
  }
  // `ip -o link` lists every interface by index: "<index>: <name>[@<peer>]: ...".
  auto link = testing::RunCommand("ip -o link 2>/dev/null | awk -F': ' '{split($2, n, \"@\"); print n[1]}'");
  // The exit code of a pipeline is that of awk, so a missing ip command shows up as empty output
  // and not as a failure.
  if (link.exit_code == 0 && !link.out.empty()) {
    std::vector<std::string> want;
    std::istringstream in(link.out);
    for (std::string line; std::getline(in, line);) want.push_back(line);
    auto ifaces = p->HostInterfaces();
    ASSERT_OK(ifaces);
    std::vector<std::string> got;
    for (const auto& i : *ifaces) got.push_back(i.name);
    // Comparing the vectors checks the order by index as well as the names.
    EXPECT_EQ(got, want);
  }
  auto cpus = p->CPUInfos(ctx);
  ASSERT_OK(cpus);
  EXPECT_FALSE(cpus->empty());
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::system
