/*
 * Checks the action engine from YAML to finished map. Decode and Build turn an action list into an
 * AttrProc; Apply fills a new map, runs Process on it and renders the result as one line of text,
 * which the tests compare whole, so that order, type and content of the entries count together.
 * Configuration errors are compared by their full message. Client information comes from hand-made
 * contexts, with FakeAuth standing in for authentication data. The last tests cover debug entries,
 * the order of actions and use from several threads.
 */
#include "collection/internal/coreinternal/attraction/attraction.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection/internal/filter/filtermatcher/filtermatcher.h"
#include "core/client/addr.h"
#include "core/client/client.h"
#include "core/client/metadata.h"
#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::attraction {
namespace {

// The settings of an "actions:" list written in YAML.
Result<Settings> Decode(std::string_view actions_yaml) {
  // The list is placed under an "actions" key because that is the name Settings visits.
  Settings s;
  auto v = confmap::ParseYAML("actions: " + std::string(actions_yaml));
  // Parse and decoding errors are returned rather than asserted, so Build can hand them to its
  // caller.
  if (!v.ok()) return v.error();
  if (Error err = confmap::Conf::NewFromStringMap(*v).Unmarshal(s)) return err;
  return s;
}

// A fault in the YAML and one in the configuration come back the same way, so a test expecting a
// failure should also compare the message. The lower-cased settings are lost with s; a test that
// needs them calls Decode itself.
Result<AttrProc> Build(std::string_view actions_yaml) {
  auto s = Decode(actions_yaml);
  if (!s.ok()) return s.error();
  return NewAttrProc(*s);
}

// A map from a YAML mapping (keys in ascending order).
void Fill(pcommon::Map m, std::string_view yaml) {
  // A failed assertion leaves only this function, which is why it returns void. The calling test
  // goes on with whatever the map holds.
  auto v = confmap::ParseYAML(yaml);
  ASSERT_OK(v);
  // The same conversion the engine uses for its literals, so 1, 2.5 and true arrive as Int, Double
  // and Bool.
  auto raw = filter::filtermatcher::ToRawValue(*v);
  // Null when the YAML is something other than a mapping, such as a list.
  auto* rm = std::get_if<pcommon::RawMap>(&raw);
  ASSERT_NE(rm, nullptr);
  ASSERT_OK(m.FromRaw(*rm));
}

// The entries in order as "key=Type(text)", separated by ", ".
std::string Render(pcommon::Map m) {
  std::string out;
  // Walks the entries in stored order, so a changed position shows up in the comparison as well as
  // a changed value.
  m.Range([&](std::string_view k, pcommon::Value v) {
    if (!out.empty()) out += ", ";
    // The type name keeps Int(1) and Str(1) apart, which the text alone would not.
    out += std::string(k) + "=" + std::string(pcommon::String(v.Type())) + "(" + v.AsString() + ")";
    return true;
  });
  return out;
}

// Each call works on a map of its own, so one AttrProc can serve many rows. The default context
// carries no client information, and log entries are dropped.
std::string Apply(const AttrProc& proc, std::string_view input, const Context& ctx = Context()) {
  auto m = pcommon::NewMap();
  Fill(m, input);
  proc.Process(ctx, log::NewNop(), m);
  return Render(m);
}

TEST(NewAttrProc, ConfigurationErrors) {
  // The start shared by errors about a sole action with key "k". Rows about a missing key spell
  // out their whole message, as that error has no key to quote.
  const std::string kPrefix = "error with key \"k\" (0-th action): error creating AttrProc";
  struct Case {
    std::string name, actions, want;
  };
  // Several rows also fix which check comes first. "unknown action without key" puts the bogus
  // entry second, so it reports position 1 and the missing key rather than the unsupported action.
  // "update value and attribute" adds a default to show that a default does not excuse two
  // sources. "unsupported" is written "Bogus" and reported as "bogus", since the text is lowered
  // before the message is made.
  const Case cases[] = {
      {"upsert without key", "[{action: Upsert}]",
       "error creating AttrProc due to missing required field \"key\" at the 0-th action"},
      {"unknown action without key", "[{key: a, value: 1, action: insert}, {action: bogus}]",
       "error creating AttrProc due to missing required field \"key\" at the 1-th action"},
      {"delete without key and pattern", "[{action: delete}]",
       "error creating AttrProc due to missing required field (at least one of \"key\" and \"pattern\" have to be "
       "used) at the 0-th action"},
      {"hash without key and pattern", "[{action: HASH}]",
       "error creating AttrProc due to missing required field (at least one of \"key\" and \"pattern\" have to be "
       "used) at the 0-th action"},
      {"unsupported", "[{key: k, action: Bogus}]", kPrefix + " due to unsupported action \"bogus\""},
      {"delete with value", "[{key: k, action: delete, value: 1}]",
       kPrefix + ". Action \"delete\" does not use \"value\" or \"from_attribute\" field. These must not be specified"},
      {"hash with from_attribute", "[{key: k, action: hash, from_attribute: x}]",
       kPrefix + ". Action \"hash\" does not use \"value\" or \"from_attribute\" field. These must not be specified"},
      {"delete bad pattern", "[{key: k, action: delete, pattern: '('}]",
       kPrefix + ". Field \"pattern\" has invalid pattern: \"(\""},
      {"hash converted_type", "[{key: k, action: hash, converted_type: int}]",
       kPrefix + ". Action \"hash\" does not use the \"converted_type\" field. This must not be specified"},
      {"insert without source", "[{key: k, action: insert}]",
       kPrefix + ". Either field \"value\", \"from_attribute\", \"from_context\", or \"default_value\" must be "
                 "specified"},
      {"upsert two sources", "[{key: k, action: upsert, value: a, from_context: b}]",
       kPrefix + " due to multiple value sources being set"},
      {"update value and attribute", "[{key: k, action: update, value: a, from_attribute: b, default_value: c}]",
       kPrefix + " due to multiple value sources being set"},
      {"update with pattern", "[{key: k, action: update, value: a, pattern: x}]",
       kPrefix + ". Action \"update\" does not use the \"pattern\" field. This must not be specified"},
      {"insert converted_type", "[{key: k, action: insert, value: a, converted_type: int}]",
       kPrefix + ". Action \"insert\" does not use the \"converted_type\" field. This must not be specified"},
      {"convert with value", "[{key: k, action: convert, value: 1, converted_type: int}]",
       kPrefix + ". Action \"convert\" does not use value sources or \"pattern\" field. These must not be specified"},
      {"convert with pattern", "[{key: k, action: convert, pattern: x, converted_type: int}]",
       kPrefix + ". Action \"convert\" does not use value sources or \"pattern\" field. These must not be specified"},
      {"convert without type", "[{key: k, action: convert}]",
       kPrefix + " due to missing required field \"converted_type\" for action \"convert\""},
      {"convert type case", "[{key: k, action: convert, converted_type: Int}]",
       kPrefix + " due to invalid value \"Int\" in field \"converted_type\" for action \"convert\""},
      {"extract with source", "[{key: k, action: extract, from_context: x, pattern: '(?P<a>.)'}]",
       kPrefix + ". Action \"extract\" does not use a value source field. These must not be specified"},
      {"extract without pattern", "[{key: k, action: extract}]",
       kPrefix + " due to missing required field \"pattern\" for action \"extract\""},
      {"extract converted_type", "[{key: k, action: extract, pattern: '(?P<a>.)', converted_type: int}]",
       kPrefix + ". Action \"extract\" does not use the \"converted_type\" field. This must not be specified"},
      {"extract bad pattern", "[{key: k, action: extract, pattern: '(?P<a>'}]",
       kPrefix + ". Field \"pattern\" has invalid pattern: \"(?P<a>\""},
      {"extract without groups", "[{key: k, action: extract, pattern: 'abc'}]",
       kPrefix + ". Field \"pattern\" contains no named matcher groups"},
      {"extract unnamed group", "[{key: k, action: extract, pattern: '(?P<a>x)(y)'}]",
       kPrefix + ". Field \"pattern\" contains at least one unnamed matcher group"},
  };
  for (const auto& c : cases) {
    auto p = Build(c.actions);
    // An entry that compiles ends the test here, because there would be no error to read below.
    ASSERT_FALSE(p.ok()) << c.name;
    // Compared whole, so a change to the wording of a message has to be made here too.
    EXPECT_EQ(p.error().Message(), c.want) << c.name;
  }
}

TEST(NewAttrProc, AcceptsAndLowersActions) {
  // Apart from the first, each entry carries a setting that its action accepts but does not read:
  // from_context and default_value on delete, default_value on extract and on convert. The extract
  // pattern also shows that the group form '(?<x>' is taken without the P.
  auto s = Decode(
      "[{key: a, action: UPSERT, value: 1}, {key: b, action: Delete, from_context: ignored, default_value: x},"
      " {key: c, action: extract, pattern: '(?<x>.)', default_value: ignored},"
      " {key: d, action: convert, converted_type: double, default_value: 1}]");
  ASSERT_OK(s);
  // Called directly instead of through Build, so that s can be inspected afterwards for the
  // lowered text.
  auto p = NewAttrProc(*s);
  ASSERT_OK(p);
  EXPECT_EQ(p->Len(), 4u);
  EXPECT_EQ(s->Actions[0].Action, "upsert");
  EXPECT_EQ(s->Actions[1].Action, "delete");
  // An empty list compiles to nothing and changes nothing.
  Settings none;
  // Yields an AttrProc with an empty vector, so Process loops zero times.
  auto empty = NewAttrProc(none);
  ASSERT_OK(empty);
  EXPECT_EQ(Apply(*empty, "{a: 1}"), "a=Int(1)");
}

// The context of a request with client information.
Context WithClient(client::Info info) { return client::NewContext(Context(), std::move(info)); }

// Authentication data answering from a fixed table.
class FakeAuth final : public client::AuthData {
 public:
  // Both slices are built once and kept as members, because GetAttribute hands out views that need
  // the storage behind them. groups_ holds strings only; mixed_ adds an integer, which makes
  // AuthText refuse the whole list.
  FakeAuth() : groups_(pcommon::NewValueSlice()), mixed_(pcommon::NewValueSlice()) {
    groups_.Slice().AppendEmpty().SetStr("dev");
    groups_.Slice().AppendEmpty().SetStr("ops");
    mixed_.Slice().AppendEmpty().SetStr("dev");
    mixed_.Slice().AppendEmpty().SetInt(1);
  }
  // Each name leads AuthText down another path: plain string, empty string, vector of strings,
  // slice of strings, mixed slice and an unsupported type. An unknown name gives no attribute at
  // all.
  std::optional<std::any> GetAttribute(std::string_view name) const override {
    if (name == "subject") return std::any(std::string("alice"));
    if (name == "empty") return std::any(std::string());
    if (name == "list") return std::any(std::vector<std::string>{"a", "b"});
    // The any holds the view, not the owning value, since AuthText casts to pcommon::Value.
    if (name == "groups") return std::any(groups_.view());
    if (name == "mixed") return std::any(mixed_.view());
    // An int64_t is none of the types AuthText tries, so the attribute exists but yields no text.
    if (name == "number") return std::any(int64_t{7});
    return std::nullopt;
  }
  std::vector<std::string> GetAttributeNames() const override { return {"subject", "empty", "list", "groups"}; }

 private:
  pcommon::OwnedValue groups_;
  pcommon::OwnedValue mixed_;
};

// Covers insert, update and upsert with every kind of source: literal, default, attribute, client
// address, metadata and authentication data. Each row names the context it runs in.
TEST(AttrProc, WritesValues) {
  client::Info full;
  // The length is passed along because the second of the four raw bytes is zero and would end a C
  // string. The port does not show up in the expected text.
  full.Addr = std::make_shared<const client::Addr>(client::Addr::TCP(std::string("\xc0\x00\x02\x07", 4), 4317));
  // Two values under one key test the joining with ";". The key with an empty list shows that a
  // known name without values still falls to the default.
  full.Metadata = client::NewMetadata({{"x-tenant", {"acme", "beta"}}, {"single", {"one"}}, {"none", {}}});
  full.Auth = std::make_shared<FakeAuth>();
  const Context rich = WithClient(full);
  // A context without client information: metadata and authentication lookups yield nothing, while
  // client.address gives an empty text.
  const Context bare;

  struct Case {
    std::string name, actions, input;
    // Points at one of the two contexts above, which outlive the table.
    const Context* ctx;
    // The rendered map, or the word "multiple" for a row whose actions must be refused at
    // construction.
    std::string want;
  };
  // "insert copies through growth" copies a to c, c to d and d to e within one map, so each source
  // has to survive the append it causes. "update from itself" has the same entry as source and
  // destination. "auth empty string" expects an empty text although a default is given, while
  // "auth mixed slice" does fall to its default. "update in place" keeps a in first position with
  // its new value.
  const Case cases[] = {
      {"insert literal", "[{key: b, action: insert, value: x}]", "{a: 1}", &bare, "a=Int(1), b=Str(x)"},
      {"insert keeps present", "[{key: a, action: insert, value: x}]", "{a: 1}", &bare, "a=Int(1)"},
      {"insert map literal", "[{key: b, action: insert, value: {n: [1, true]}}]", "{a: 1}", &bare,
       "a=Int(1), b=Map({\"n\":[1,true]})"},
      {"insert absent attribute default", "[{key: b, action: insert, from_attribute: zz, default_value: 2.5}]",
       "{a: 1}", &bare, "a=Int(1), b=Double(2.5)"},
      {"insert absent attribute no default", "[{key: b, action: insert, from_attribute: zz}]", "{a: 1}", &bare,
       "a=Int(1)"},
      {"insert copies attribute", "[{key: c, action: insert, from_attribute: a}]", "{a: {x: y}, b: 2}", &bare,
       "a=Map({\"x\":\"y\"}), b=Int(2), c=Map({\"x\":\"y\"})"},
      {"insert copies through growth",
       "[{key: c, action: insert, from_attribute: a}, {key: d, action: insert, from_attribute: c},"
       " {key: e, action: insert, from_attribute: d}]",
       "{a: abc}", &bare, "a=Str(abc), c=Str(abc), d=Str(abc), e=Str(abc)"},
      {"insert default only", "[{key: b, action: insert, default_value: d}]", "{}", &bare, "b=Str(d)"},
      {"update absent with default", "[{key: b, action: update, value: x, default_value: d}]", "{a: 1}", &bare,
       "a=Int(1)"},
      {"update in place", "[{key: a, action: update, from_attribute: c}]", "{a: 1, b: 2, c: three}", &bare,
       "a=Str(three), b=Int(2), c=Str(three)"},
      {"update from itself", "[{key: a, action: update, from_attribute: a}]", "{a: 1}", &bare, "a=Int(1)"},
      {"upsert absent", "[{key: b, action: upsert, value: true}]", "{a: 1}", &bare, "a=Int(1), b=Bool(true)"},
      {"upsert present", "[{key: a, action: upsert, value: [x]}]", "{a: 1, b: 2}", &bare,
       "a=Slice([\"x\"]), b=Int(2)"},
      {"upsert attribute absent", "[{key: z, action: upsert, from_attribute: a}]", "{a: 1}", &bare,
       "a=Int(1), z=Int(1)"},
      {"client address without address", "[{key: ip, action: upsert, from_context: client.address}]", "{}", &bare,
       "ip=Str()"},
      {"client address", "[{key: ip, action: upsert, from_context: client.address}]", "{}", &rich,
       "ip=Str(192.0.2.7)"},
      {"metadata any case, joined", "[{key: t, action: insert, from_context: metadata.X-Tenant}]", "{}", &rich,
       "t=Str(acme;beta)"},
      {"metadata without prefix", "[{key: t, action: insert, from_context: Single}]", "{}", &rich, "t=Str(one)"},
      {"metadata absent", "[{key: t, action: insert, from_context: metadata.tenant}]", "{}", &bare, ""},
      {"metadata empty list falls to default", "[{key: t, action: insert, from_context: none, default_value: d}]",
       "{}", &rich, "t=Str(d)"},
      {"context before attribute", "[{key: t, action: upsert, from_context: single, from_attribute: a}]", "{a: 1}",
       &bare, "multiple"},
      {"auth string", "[{key: s, action: insert, from_context: auth.subject}]", "{}", &rich, "s=Str(alice)"},
      {"auth empty string", "[{key: s, action: insert, from_context: auth.empty, default_value: d}]", "{}", &rich,
       "s=Str()"},
      {"auth list", "[{key: s, action: insert, from_context: auth.list}]", "{}", &rich, "s=Str(a;b)"},
      {"auth slice of strings", "[{key: s, action: insert, from_context: auth.groups}]", "{}", &rich,
       "s=Str(dev;ops)"},
      {"auth mixed slice", "[{key: s, action: insert, from_context: auth.mixed, default_value: d}]", "{}", &rich,
       "s=Str(d)"},
      {"auth other type", "[{key: s, action: insert, from_context: auth.number, default_value: d}]", "{}", &rich,
       "s=Str(d)"},
      {"auth missing attribute", "[{key: s, action: insert, from_context: auth.nope}]", "{}", &rich, ""},
      {"no auth data", "[{key: s, action: insert, from_context: auth.subject, default_value: d}]", "{}", &bare,
       "s=Str(d)"},
  };
  for (const auto& c : cases) {
    auto p = Build(c.actions);
    // Two sources in one action cannot be built, so there is nothing to apply. Only the refusal is
    // checked here; the message belongs to the configuration test.
    if (c.want == "multiple") {
      ASSERT_FALSE(p.ok()) << c.name;
      continue;
    }
    ASSERT_OK(p) << c.name;
    EXPECT_EQ(Apply(*p, c.input, *c.ctx), c.want) << c.name;
  }
}

// Hashing and deleting share one table, as both take a key, a pattern or the two together.
TEST(AttrProc, DeletesAndHashes) {
  // The expected digest of the string "abc", used by the row that hashes by key and by the one
  // that hashes by pattern.
  constexpr std::string_view kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string name, actions, input, want;
  };
  // The number rows fix the byte layout of the digest: the integer 1 is hashed as 01 and seven
  // zero bytes, 1.5 as six zero bytes, f8 and 3f, and true as the single byte 01. "delete pattern
  // searches" finds "secret" in the middle of a key. In "hash key and pattern twice" the key is
  // reached both ways, so the expected text is the digest of a digest.
  const Case cases[] = {
      {"delete by key moves the last entry", "[{key: a, action: delete}]", "{a: 1, b: 2, c: 3}",
       "c=Int(3), b=Int(2)"},
      {"delete absent key", "[{key: z, action: delete}]", "{a: 1}", "a=Int(1)"},
      // The lookup of the empty key removes it (the last entry takes its place); the pattern's
      // removals keep the order.
      {"delete by pattern, the empty key goes too", "[{action: delete, pattern: '^tmp\\.'}]",
       "{'': e, a: 1, tmp.x: 2, tmp.y: 3, z: 4}", "z=Int(4), a=Int(1)"},
      {"delete by pattern keeps order", "[{action: delete, pattern: '^tmp\\.'}]", "{a: 1, tmp.x: 2, m: 3, tmp.y: 4, z: 5}",
       "a=Int(1), m=Int(3), z=Int(5)"},
      {"delete pattern searches", "[{action: delete, pattern: 'secret'}]", "{my_secret_key: 1, other: 2}",
       "other=Int(2)"},
      {"hash string", "[{key: a, action: hash}]", "{a: abc}", "a=Str(" + std::string(kAbc) + ")"},
      {"hash empty string", "[{key: a, action: hash}]", "{a: ''}",
       "a=Str(e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)"},
      {"hash int", "[{key: a, action: hash}]", "{a: 1}",
       "a=Str(7c9fa136d4413fa6173637e883b6998d32e1d675f88cddff9dcbcf331820f4b8)"},
      {"hash double", "[{key: a, action: hash}]", "{a: 1.5}",
       "a=Str(e163f8cb0f7067a7fc78ca859a77f849aea3214f38fb75b884e4a16be725c905)"},
      {"hash bool", "[{key: a, action: hash}]", "{a: true}",
       "a=Str(4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a)"},
      {"hash map and slice", "[{key: a, action: hash}, {key: b, action: hash}]", "{a: {x: 1}, b: [1]}",
       "a=Str(), b=Str()"},
      {"hash key and pattern twice", "[{key: user, action: hash, pattern: user}]", "{user: x}",
       "user=Str(a57b5956dbc6e02127bbb40c87cb8244196d6d18e0e141936ffcd8cffad457ad)"},
      {"hash by pattern", "[{action: hash, pattern: '^p_'}]", "{a: abc, p_1: abc, p_2: abc}",
       "a=Str(abc), p_1=Str(" + std::string(kAbc) + "), p_2=Str(" + std::string(kAbc) + ")"},
  };
  for (const auto& c : cases) {
    auto p = Build(c.actions);
    ASSERT_OK(p) << c.name;
    EXPECT_EQ(Apply(*p, c.input), c.want) << c.name;
  }
}

// Writes the named groups of a match as attributes and leaves the source attribute as it was.
TEST(AttrProc, Extracts) {
  // The outer '(?:' group does not capture, so the pattern has two capturing groups and two names,
  // as CompileExtract demands. It makes the "-<digits>" part optional. The two spellings of a
  // named group are mixed on purpose.
  const std::string kPattern = "[{key: url, action: extract, pattern: '^(?P<first>[a-z]+)(?:-(?<second>[0-9]+))?$'}]";
  struct Case {
    std::string name, input, want;
  };
  // "optional group absent" still writes second, as an empty string. In "replaces in place" first
  // is already in the map and keeps its position, while second is appended at the end. The last
  // three rows leave the map as it was.
  const Case cases[] = {
      {"both groups", "{url: abc-12}", "url=Str(abc-12), first=Str(abc), second=Str(12)"},
      {"optional group absent", "{url: abc}", "url=Str(abc), first=Str(abc), second=Str()"},
      {"replaces in place", "{first: old, url: abc-1}", "first=Str(abc), url=Str(abc-1), second=Str(1)"},
      {"no match", "{url: ABC}", "url=Str(ABC)"},
      {"not a string", "{url: 12}", "url=Int(12)"},
      {"absent key", "{other: abc}", "other=Str(abc)"},
  };
  // One AttrProc serves all rows, so a row would also fail if something were carried over from an
  // earlier one.
  auto p = Build(kPattern);
  ASSERT_OK(p);
  for (const auto& c : cases) EXPECT_EQ(Apply(*p, c.input), c.want) << c.name;

  // Only the first, leftmost match counts; the pattern searches.
  auto first = Build("[{key: k, action: extract, pattern: '(?P<n>[0-9]+)'}]");
  ASSERT_OK(first);
  // The later "22" is ignored: extraction takes one match, not all of them.
  EXPECT_EQ(Apply(*first, "{k: a1b22}"), "k=Str(a1b22), n=Str(1)");
}

// Each row converts k to one type. A result that still has its old type means that the conversion
// was refused.
TEST(AttrProc, Converts) {
  struct Case {
    std::string name, type, input, want;
  };
  // Hex floats are accepted: 0x1p-2 is 1 times 2 to the power -2, or 0.25. Text that overflows a
  // double stays text, whereas a double too large for an integer becomes the smallest int64, as
  // NaN does. "string from map" expects the JSON form of the nested value.
  const Case cases[] = {
      // To int.
      {"int from text", "int", "{k: '-42'}", "k=Int(-42)"},
      {"int from signed text", "int", "{k: '+7'}", "k=Int(7)"},
      {"int from padded text", "int", "{k: ' 12'}", "k=Str( 12)"},
      {"int from decimal text", "int", "{k: '1.5'}", "k=Str(1.5)"},
      {"int from double", "int", "{k: 2.9}", "k=Int(2)"},
      {"int from negative double", "int", "{k: -2.9}", "k=Int(-2)"},
      {"int from huge double", "int", "{k: 1.0e300}", "k=Int(-9223372036854775808)"},
      {"int from NaN", "int", "{k: .nan}", "k=Int(-9223372036854775808)"},
      {"int from bool", "int", "{k: true}", "k=Int(1)"},
      {"int from int", "int", "{k: 5}", "k=Int(5)"},
      {"int from map", "int", "{k: {a: 1}}", "k=Map({\"a\":1})"},
      // To double.
      {"double from text", "double", "{k: '2.5'}", "k=Double(2.5)"},
      {"double from hex text", "double", "{k: '0x1p-2'}", "k=Double(0.25)"},
      {"double from Infinity text", "double", "{k: '-infinity'}", "k=Double(-Infinity)"},
      {"double out of range", "double", "{k: '1e400'}", "k=Str(1e400)"},
      {"double from bad text", "double", "{k: abc}", "k=Str(abc)"},
      {"double from int", "double", "{k: 3}", "k=Double(3)"},
      {"double from bool", "double", "{k: false}", "k=Double(0)"},
      {"double from slice", "double", "{k: [1]}", "k=Slice([1])"},
      // To string.
      {"string from bool", "string", "{k: true}", "k=Str(true)"},
      {"string from double", "string", "{k: 1.5}", "k=Str(1.5)"},
      {"string from int", "string", "{k: 10}", "k=Str(10)"},
      {"string from map", "string", "{k: {b: [1, x]}}", "k=Str({\"b\":[1,\"x\"]})"},
      {"string from string", "string", "{k: x}", "k=Str(x)"},
      {"absent key", "int", "{j: '1'}", "j=Str(1)"},
  };
  for (const auto& c : cases) {
    // The target type is the only part of the action that varies.
    auto p = Build("[{key: k, action: convert, converted_type: " + c.type + "}]");
    ASSERT_OK(p) << c.name;
    EXPECT_EQ(Apply(*p, c.input), c.want) << c.name;
  }

  // Bytes and empty values have text forms too.
  auto to_string = Build("[{key: b, action: convert, converted_type: string}, {key: e, action: convert, "
                         "converted_type: string}]");
  ASSERT_OK(to_string);
  // Filled by hand, because this case needs a bytes value and an empty one.
  auto m = pcommon::NewMap();
  const std::vector<uint8_t> bytes{0x01, 0xff};
  // Bytes are rendered as base64: 01 ff becomes "Af8=", with one padding sign for the missing
  // third byte.
  m.PutEmptyBytes("b").FromRaw(bytes);
  m.PutEmpty("e");
  to_string->Process(Context(), log::NewNop(), m);
  // The empty value turns into an empty string, so its type changes although there is no text to
  // show.
  EXPECT_EQ(Render(m), "b=Str(Af8=), e=Str()");
}

// A value that cannot be converted leaves a trace at debug level only.
TEST(AttrProc, ConversionFailuresAreDebugEntries) {
  // The observer has to accept debug entries; at a higher level it would record nothing.
  auto [core, observed] = log::NewObserver(log::Level::kDebug);
  const log::Logger logger(core);
  // One action for each of three log calls: text that is no integer, text that is no double, and a
  // map, which has no integer form.
  auto p = Build(
      "[{key: a, action: convert, converted_type: int}, {key: b, action: convert, converted_type: double},"
      " {key: c, action: convert, converted_type: int}]");
  ASSERT_OK(p);
  auto m = pcommon::NewMap();
  m.PutStr("a", "x1");
  m.PutStr("b", "nope");
  m.PutEmptyMap("c");
  p->Process(Context(), logger, m);

  // Entries are picked by message, so the check does not depend on the order in which the actions
  // logged.
  auto ints = observed->FilterMessage("String could not be converted to int");
  ASSERT_EQ(ints.size(), 1u);
  EXPECT_EQ(ints[0].entry.level, log::Level::kDebug);
  auto f = ints[0].ContextMap();
  // Asserted before the fields are read by index.
  ASSERT_EQ(f.size(), 3u);
  // Fields are compared by position, which fixes their order as key, value, error.
  EXPECT_EQ(f[0], (std::pair<std::string, log::Value>("key", "a")));
  EXPECT_EQ(f[1], (std::pair<std::string, log::Value>("value", "x1")));
  EXPECT_EQ(f[2], (std::pair<std::string, log::Value>("error", "parsing \"x1\": invalid syntax")));
  EXPECT_EQ(observed->FilterMessage("String could not be converted to double").size(), 1u);
  auto kinds = observed->FilterMessage("Unable to convert type");
  ASSERT_EQ(kinds.size(), 1u);
  auto g = kinds[0].ContextMap();
  ASSERT_EQ(g.size(), 3u);
  // For an unsupported kind the entry carries type names in place of the value.
  EXPECT_EQ(g[1], (std::pair<std::string, log::Value>("from", "Map")));
  EXPECT_EQ(g[2], (std::pair<std::string, log::Value>("to", "int")));
}

// The actions run in order, each seeing what the earlier ones left.
TEST(AttrProc, ActionsRunInOrder) {
  // The insert copies "42" into id before user is hashed, so the later convert still finds digits
  // and yields Int(42). With the first two actions swapped, id would receive the digest text,
  // which is no integer.
  auto p = Build(
      "[{key: id, action: insert, from_attribute: user}, {key: user, action: hash},"
      " {key: id, action: convert, converted_type: int}, {key: tmp, action: delete}]");
  ASSERT_OK(p);
  // The delete by key moves the last entry (id) into the first place.
  EXPECT_EQ(Apply(*p, "{tmp: 1, user: '42'}"),
            "id=Int(42), user=Str(73475cb40a568e8da8a045ced110137e159f890ac4da883b6b17dc651b3a8049)");
}

// One AttrProc on many threads at once, each with maps of its own; the shared literals are only read.
TEST(AttrProc, ConcurrentProcess) {
  // Mixes a nested literal and a default, both read by all threads, with a hash and an extract, so
  // shared values and a shared expression are in use at the same time.
  auto p = Build(
      "[{key: lit, action: upsert, value: {nested: [1, 2, {x: y}]}}, {key: h, action: hash},"
      " {key: e, action: extract, pattern: '(?P<part>[a-z]+)'}, {key: d, action: insert, default_value: 1.5}]");
  ASSERT_OK(p);
  // Counted atomically and checked once at the end, so the threads themselves make no test
  // assertions.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads with 200 rounds each give 1600 runs of the same AttrProc.
  for (int t = 0; t < 8; ++t) {
    // Captures by reference, which holds because p and wrong outlive the joins below.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // A new map each round; p is the only engine state the threads share.
        auto m = pcommon::NewMap();
        m.PutStr("h", "abc");
        m.PutStr("e", "12abc34");
        p->Process(Context(), log::NewNop(), m);
        // h and e come first as the entries already present. The appended ones follow in action
        // order: lit from the upsert, part from the extract, d from the insert.
        if (Render(m) !=
            "h=Str(ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad), e=Str(12abc34), "
            "lit=Map({\"nested\":[1,2,{\"x\":\"y\"}]}), part=Str(abc), d=Double(1.5)") {
          ++wrong;
        }
      }
    });
  }
  // All threads must have ended before the counter is read and the captured locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kes::attraction
