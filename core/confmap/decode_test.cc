// Decoding, encoding and validation of typed configuration records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "core/confmap/confmap.h"
#include "tools/testmain/status_matchers.h"

namespace kes::confmap::decodetest {
namespace {

using namespace std::chrono_literals;

// A parse failure is recorded as a non-fatal test failure with the parser's message, and the
// caller goes on with a null Value.
Value Y(std::string_view text) {
  auto v = ParseYAML(text);
  EXPECT_OK(v) << v.error().Message();
  return v.ok() ? *v : Value();
}

Conf C(std::string_view text) { return Conf::NewFromStringMap(Y(text)); }

// Each call returns the same static object, so ValidateTest can look for this error with
// errors::Is after it has been joined with others and given a path.
const Error& ErrEndpoint() {
  static const Error e = NewError("endpoint required");
  return e;
}

// A default-constructed Inner fails Validate because its endpoint is empty. The validation tests
// use Inner{} as their invalid record for that reason.
struct Inner {
  std::string endpoint;
  Duration timeout{};
  template <class V>
  void Visit(V& v) {
    v("endpoint", endpoint);
    v("timeout", timeout);
  }
  Error Validate() const { return endpoint.empty() ? ErrEndpoint() : Error(); }
};

struct Client {
  std::string host;
  int port = 0;
  template <class V>
  void Visit(V& v) {
    v("host", host);
    v("port", port);
  }
};

// A secret text: decoded as text, written "[REDACTED]" unless asked otherwise.
struct Secret {
  static constexpr bool kTextKind = true;
  std::string s;
  Error UnmarshalText(std::string_view t) {
    s = std::string(t);
    return Error();
  }
  std::string MarshalText() const { return "[REDACTED]"; }
  // Supplies the clear text when OpaqueUnredacted is set. IsZeroValue also looks at this text, so
  // an empty secret under kOmitEmpty is left out instead of being written as "[REDACTED]".
  const std::string& RawText() const { return s; }
};

// Has a field for each kind of target the tests decode into, so one record can show how scalars,
// lists, maps, optionals, nested records and raw values differ.
struct Config {
  Client client;
  std::string name;
  int32_t count = 0;
  uint8_t small = 0;
  double ratio = 0;
  bool flag = false;
  Duration interval{};
  std::vector<std::string> tags;
  std::map<std::string, int> weights;
  std::optional<std::string> maybe;
  std::optional<Inner> inner_ptr;
  Inner inner;
  std::vector<Inner> list;
  std::map<std::string, std::optional<Inner>> by_name;
  Value any;
  Secret secret;
  template <class V>
  void Visit(V& v) {
    // Squash places the client's keys beside the record's own: "host: example" at the top level
    // sets client.host, and no "client" key is involved.
    v.Squash("client", client);
    v("name", name);
    v("count", count);
    v("small", small);
    v("ratio", ratio);
    v("flag", flag);
    v("interval", interval);
    v("tags", tags);
    v("weights", weights);
    // The flag matters when encoding: an unset optional then leaves no key at all, where without
    // the flag it would be written as null.
    v("maybe", maybe, kOmitEmpty);
    v("inner_ptr", inner_ptr, kOmitEmpty);
    v("inner", inner);
    v("list", list);
    v("by_name", by_name);
    v("any", any, kOmitEmpty);
    v("secret", secret, kOmitEmpty);
  }
};

// Gives the lists, maps and nested record non-empty starting values, so that a test can tell a
// kept default from a merged, replaced or zeroed one.
Config Defaults() {
  Config c;
  c.client = {"localhost", 80};
  c.name = "default";
  c.tags = {"x", "y", "z"};
  c.weights = {{"a", 1}, {"b", 2}};
  c.inner = {"in", 1s};
  return c;
}

// Decodes into cfg in place. What cfg held before the call takes part in the result, and it may be
// partly changed even when an error comes back.
Error DecodeYAML(std::string_view text, Config& cfg, bool ignore_unused = false) {
  Conf conf = C(text);
  return ignore_unused ? conf.Unmarshal(cfg, WithIgnoreUnused()) : conf.Unmarshal(cfg);
}

// Keys missing from the text leave their fields alone: port stays 80 and tags stay x, y, z. The
// same holds one level down, where inner gets a new endpoint but keeps its timeout of 1s.
TEST(DecodeTest, OverDefaults) {
  Config cfg = Defaults();
  ASSERT_OK(DecodeYAML("host: example\nname: n\ncount: 3\nratio: 2\nflag: true\ninterval: 1h30m\n"
                          "weights: {b: 5, c: 6}\nmaybe: m\ninner: {endpoint: e}\nsecret: s3cr3t\n",
                          cfg));
  EXPECT_EQ(cfg.client.host, "example");
  EXPECT_EQ(cfg.client.port, 80);
  EXPECT_EQ(cfg.name, "n");
  EXPECT_EQ(cfg.count, 3);
  EXPECT_EQ(cfg.ratio, 2.0);
  EXPECT_TRUE(cfg.flag);
  EXPECT_EQ(cfg.interval, 90min);
  // Maps merge by key: {a: 1, b: 2} decoded with {b: 5, c: 6} keeps a, overwrites b and adds c.
  EXPECT_EQ(cfg.weights, (std::map<std::string, int>{{"a", 1}, {"b", 5}, {"c", 6}}));
  EXPECT_EQ(cfg.tags, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(cfg.maybe, "m");
  EXPECT_EQ(cfg.inner.endpoint, "e");
  EXPECT_EQ(cfg.inner.timeout, 1s);
  EXPECT_EQ(cfg.secret.s, "s3cr3t");
}

// Compares whole messages, so the heading, the quoting of paths and the order of the lines are all
// fixed here. Several failures of one decode are reported together, one per line. Paths join
// fields with a dot and put map keys and list indexes in brackets, as in 'weights[a]' and
// 'list[0].endpoint'.
TEST(DecodeTest, Failures) {
  struct Case {
    const char* yaml;
    // Unknown keys are listed in sorted order and not as written: "bogus" comes first in the text
    // but "Name" first in the message. Keys match by case, so "Name" does not set the field
    // "name". At the root the message names the C++ type, and below it the path. For the uint8_t
    // field, both 300 (above 255) and -1 (below 0) are errors and do not wrap.
    const char* want;
  } cases[] = {
      {"bogus: 1\nName: x", "decoding failed due to the following error(s):\n\n"
                            "'confmap::decodetest::(anonymous namespace)::Config' has invalid keys: Name, bogus"},
      {"inner: {x: 1}", "decoding failed due to the following error(s):\n\n'inner' has invalid keys: x"},
      {"count: x\nflag: 1", "decoding failed due to the following error(s):\n\n"
                            "'count' expected type 'int32', got unconvertible type 'string'\n"
                            "'flag' expected type 'bool', got unconvertible type 'int'"},
      {"small: 300", "decoding failed due to the following error(s):\n\n'small' 300 overflows uint8"},
      {"small: -1", "decoding failed due to the following error(s):\n\n'small' -1 overflows uint8"},
      {"interval: '10'", "decoding failed due to the following error(s):\n\n'interval' time: missing unit in duration"},
      {"interval: 5x", "decoding failed due to the following error(s):\n\n'interval' time: unknown unit"},
      {"interval: 1h.", "decoding failed due to the following error(s):\n\n'interval' time: invalid duration"},
      {"interval: true", "decoding failed due to the following error(s):\n\n"
                         "'interval' expected type 'duration', got unconvertible type 'bool'"},
      {"inner: 5", "decoding failed due to the following error(s):\n\n'inner' expected a map or struct, got \"int\""},
      {"list: 5", "decoding failed due to the following error(s):\n\n'list' source data must be an array or slice, got int"},
      {"weights: [1]", "decoding failed due to the following error(s):\n\n'weights' expected a map, got 'slice'"},
      {"weights: {a: x}\nlist: [{endpoint: 1}]",
       "decoding failed due to the following error(s):\n\n"
       "'weights[a]' expected type 'int32', got unconvertible type 'string'\n"
       "'list[0].endpoint' expected type 'string', got unconvertible type 'int'"},
  };
  for (const auto& tc : cases) {
    // Decoding writes into its target, so each case starts from new defaults and cannot see what
    // an earlier one left behind.
    Config cfg = Defaults();
    Error err = DecodeYAML(tc.yaml, cfg);
    // An Error is true when it holds a failure. The assertion stops the test here, before the
    // message of a missing error is compared.
    ASSERT_TRUE(err) << tc.yaml;
    EXPECT_EQ(err.Message(), tc.want) << tc.yaml;
  }
  // Decoding goes on after a failure.
  Config cfg = Defaults();
  EXPECT_TRUE(DecodeYAML("count: x\nname: later", cfg));
  EXPECT_EQ(cfg.name, "later");
  // With IgnoreUnused unknown keys pass.
  EXPECT_OK(DecodeYAML("bogus: 1\nName: x", cfg, true));
}

// When the root value itself has the wrong kind, the message is the bare error with an empty path,
// without the "decoding failed" heading that failures inside a record get.
TEST(DecodeTest, RootFailureHasNoHeading) {
  Config cfg;
  Error err = Decode(Value("text"), cfg, {}, false);
  EXPECT_EQ(err.Message(), "'' expected a map or struct, got \"string\"");
  int n = 0;
  EXPECT_EQ(Decode(Value("x"), n, {}, false).Message(), "'' expected type 'int32', got unconvertible type 'string'");
}

// Text given for a list is split at commas and nothing is trimmed: "a, b" gives "a" and " b", and
// "a,,b" keeps the empty middle item. Empty text gives an empty list, not a list with one empty
// item, while null leaves the default x, y, z in place.
TEST(DecodeTest, TextToList) {
  struct Case {
    const char* yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"tags: a,b", {"a", "b"}},
      {"tags: ''", {}},
      {"tags: a, b", {"a", " b"}},
      {"tags: a,,b", {"a", "", "b"}},
      {"tags: [q]", {"q"}},
      {"tags: null", {"x", "y", "z"}},
  };
  for (const auto& tc : cases) {
    Config cfg = Defaults();
    ASSERT_OK(DecodeYAML(tc.yaml, cfg)) << tc.yaml;
    EXPECT_EQ(cfg.tags, tc.want) << tc.yaml;
  }
}

// Null acts by kind of target. Text and numbers are set to zero values, while lists, maps, records
// and optionals keep what they had.
TEST(DecodeTest, NullValues) {
  Config cfg = Defaults();
  // Set beforehand so that a null that cleared the optional could be told from one that leaves it
  // alone.
  cfg.maybe = "kept";
  ASSERT_OK(DecodeYAML("name: null\ncount: ~\ntags: null\nweights: null\ninner: null\nmaybe: null\nany: null", cfg));
  EXPECT_EQ(cfg.name, "");
  EXPECT_EQ(cfg.count, 0);
  EXPECT_EQ(cfg.tags.size(), 3u);
  EXPECT_EQ(cfg.weights.size(), 2u);
  EXPECT_EQ(cfg.inner.endpoint, "in");
  EXPECT_EQ(cfg.maybe, "kept");
  // An empty map leaves every entry; a given list replaces a longer one.
  ASSERT_OK(DecodeYAML("weights: {}\ntags: [only]", cfg));
  // Still a and b from the defaults: neither the earlier null nor the empty map removed an entry,
  // since maps are merged.
  EXPECT_EQ(cfg.weights.size(), 2u);
  EXPECT_EQ(cfg.tags, std::vector<std::string>{"only"});
  // Null entries of a map of optional records become empty records (zero values).
  ASSERT_OK(DecodeYAML("by_name: {a: null, b: {endpoint: x}}", cfg));
  ASSERT_TRUE(cfg.by_name.at("a").has_value());
  EXPECT_EQ(cfg.by_name.at("a")->endpoint, "");
  EXPECT_EQ(cfg.by_name.at("b")->endpoint, "x");
}

// A bare number for a duration counts nanoseconds, so 10 is 10ns, while the quoted text '10' fails
// for lack of a unit. A fraction going into an integer loses its fractional part: 2.9 becomes 2,
// not 3.
TEST(DecodeTest, NumbersForDurationsAndFloats) {
  Config cfg;
  ASSERT_OK(DecodeYAML("interval: 10\nratio: 3\ncount: 2.9", cfg));
  EXPECT_EQ(cfg.interval, 10ns);
  EXPECT_EQ(cfg.ratio, 3.0);
  EXPECT_EQ(cfg.count, 2);
}

// An ExpandedValue carries a parsed value together with its text, and the target decides which one
// is used. The integer field takes the number 8080, the text fields take "8080", and the raw Value
// field takes the parsed number without the text. The secret gets "true" although the parsed value
// is a bool.
TEST(DecodeTest, ExpandedValues) {
  Map m;
  m["count"] = ExpandedValue{Value(8080), "8080"};
  m["name"] = ExpandedValue{Value(8080), "8080"};
  m["maybe"] = ExpandedValue{Value(8080), "8080"};
  m["any"] = ExpandedValue{Value(8080), "8080"};
  m["secret"] = ExpandedValue{Value(true), "true"};
  Config cfg;
  ASSERT_OK(Conf::NewFromStringMap(m).Unmarshal(cfg));
  EXPECT_EQ(cfg.count, 8080);
  EXPECT_EQ(cfg.name, "8080");
  EXPECT_EQ(cfg.maybe, "8080");
  EXPECT_EQ(cfg.any, Value(8080));
  EXPECT_EQ(cfg.secret.s, "true");

  // With a parsed null the kinds differ again. A text field takes the accompanying text, so name
  // becomes "orig" where a plain null would give "". An optional treats it as null and keeps its
  // old content.
  Map nulls;
  nulls["name"] = ExpandedValue{Value(), "orig"};
  nulls["maybe"] = ExpandedValue{Value(), ""};
  Config keep;
  keep.maybe = "kept";
  ASSERT_OK(Conf::NewFromStringMap(nulls).Unmarshal(keep));
  EXPECT_EQ(keep.name, "orig");
  EXPECT_EQ(keep.maybe, "kept");
}

// A map key type that parses itself from text (folds case).
struct FoldedKey {
  // Holds the folded form, which is also what operator< compares. Keys that differ only in case
  // are therefore equal to the map.
  std::string s;
  Error UnmarshalText(std::string_view t) {
    if (t.empty()) return NewError("empty key");
    s.clear();
    // The cast to unsigned char is needed because std::tolower has undefined behavior for negative
    // values other than EOF, which a plain char may hold.
    for (char c : t) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Error();
  }
  // Gives the text a key is written with when a map is encoded; EncodeTest.Record expects "k" from
  // it.
  std::string String() const { return s; }
  friend bool operator<(const FoldedKey& a, const FoldedKey& b) { return a.s < b.s; }
};

TEST(DecodeTest, ParsedMapKeys) {
  std::map<FoldedKey, int> m;
  ASSERT_OK(C("Alpha: 1\nbeta: 2").Unmarshal(m));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first.s, "alpha");
  // "A" folds to "a", so the second key lands on an entry that is already there. That is an error,
  // not an overwrite, and its path is empty because the map itself is the root.
  std::map<FoldedKey, int> dup;
  Error err = C("A: 1\na: 2").Unmarshal(dup);
  EXPECT_EQ(err.Message(), "decoding failed due to the following error(s):\n\n'' duplicate name \"a\" after unmarshaling a");
}

// A type with its own decoding step that calls back into the decoder for its fields.
struct SelfDecoding {
  std::string a;
  int calls = 0;
  bool extra = false;
  template <class V>
  void Visit(V& v) {
    v("a", a);
  }
  // "extra" is not in Visit, so it has to be read and then deleted before the tree goes back to
  // the decoder, which would otherwise report it as an invalid key. IsSet must come before Delete,
  // or it would see the key as missing.
  Error Unmarshal(Conf& conf) {
    ++calls;
    extra = conf.IsSet("extra");
    conf.Delete("extra");
    // Fills the fields through Visit and does not enter this method again; the tests check that by
    // expecting calls to be 1.
    return conf.Unmarshal(*this);
  }
};

struct HasSelfDecoding {
  SelfDecoding part;
  template <class V>
  void Visit(V& v) {
    v("part", part);
  }
};

TEST(DecodeTest, OwnUnmarshal) {
  HasSelfDecoding h;
  ASSERT_OK(C("part: {a: x, extra: 1}").Unmarshal(h));
  EXPECT_EQ(h.part.calls, 1);
  EXPECT_EQ(h.part.a, "x");
  EXPECT_TRUE(h.part.extra);
  // Null at the key: Unmarshal runs with a null tree.
  HasSelfDecoding n;
  ASSERT_OK(C("part: null").Unmarshal(n));
  EXPECT_EQ(n.part.calls, 1);

  // On a tree marked to skip, the top-level target's Unmarshal runs only when forced.
  SelfDecoding top;
  Conf marked = C("a: y");
  marked.SetSkipTopLevelUnmarshaler(true);
  ASSERT_OK(marked.Unmarshal(top));
  // Skipping the type's own step does not skip decoding: the field a is still filled from the
  // Visit list.
  EXPECT_EQ(top.calls, 0);
  EXPECT_EQ(top.a, "y");
  // The mark is still on the tree, so this shows that the option overrides it.
  ASSERT_OK(marked.Unmarshal(top, WithForceUnmarshaler()));
  EXPECT_EQ(top.calls, 1);
  // An unmarked tree calls it.
  SelfDecoding plain;
  ASSERT_OK(C("a: z").Unmarshal(plain));
  EXPECT_EQ(plain.calls, 1);
}

struct Embedded {
  std::string seen;
  // Keeps a printed copy of the tree it is handed, which lets the test see exactly which keys a
  // squashed part receives.
  Error Unmarshal(Conf& conf) {
    seen = FormatValue(conf.ToStringMap());
    return Error();
  }
};

struct WithEmbedded {
  Embedded base;
  std::string own;
  template <class V>
  void Visit(V& v) {
    v.Squash("base", base);
    v("own", own);
  }
};

// A squashed part with its own Unmarshal is given the whole enclosing map, including the sibling
// key "own". The key "anything" matches no field, yet it is not reported as invalid. The record's
// other fields are still decoded as usual.
TEST(DecodeTest, SquashedSelfDecodingPart) {
  WithEmbedded w;
  ASSERT_OK(C("own: o\nanything: 1").Unmarshal(w));
  EXPECT_EQ(w.base.seen, "map[anything:1 own:o]");
  EXPECT_EQ(w.own, "o");
  WithEmbedded bad;
  Error err = C("own: [1]").Unmarshal(bad);
  // The message with its heading is itself prefixed by the empty path '' here, unlike the plain
  // record failures above.
  EXPECT_EQ(err.Message(),
            "'' decoding failed due to the following error(s):\n\n"
            "'own' expected type 'string', got unconvertible type '[]any'");
}

// Decodes itself from scalars; declines everything but integers.
struct Scalarish {
  int64_t v = -1;
  Error UnmarshalScalar(const ScalarValue& s) {
    // Wrapping keeps ErrScalarNotApplicable findable with errors::Is, which is how a refusal is
    // told from a real failure.
    if (!s.GetRaw().IsInt()) return Wrap(ErrScalarNotApplicable(), "declined");
    // The factor of ten shows which way a value came in: 4 through this method gives 40, while 3
    // through Visit stays 3.
    v = s.GetRaw().AsInt() * 10;
    return Error();
  }
  template <class V>
  void Visit(V& v2) {
    v2("v", v);
  }
};

TEST(DecodeTest, ScalarUnmarshaler) {
  Scalarish s;
  ASSERT_OK(ScalarValue(Value(4)).Unmarshal(s));
  EXPECT_EQ(s.v, 40);
  // A map never reaches UnmarshalScalar; a declined value goes to the ordinary rules.
  ASSERT_OK(C("v: 3").Unmarshal(s));
  EXPECT_EQ(s.v, 3);
  // The text is declined first, and then the ordinary rule for records asks for a map, so the
  // error is about the map and "declined" does not appear.
  Error err = ScalarValue(Value("x")).Unmarshal(s);
  EXPECT_EQ(err.Message(), "'' expected a map or struct, got \"string\"");
}

struct WithRemain {
  std::string known;
  std::map<std::string, Value> rest;
  template <class V>
  void Visit(V& v) {
    v("known", known);
    v.Remain("rest", rest);
  }
};

// Keys that no field claims go into rest, with nested values intact, instead of being reported as
// invalid. Here x and y are collected and known is not.
TEST(DecodeTest, Remain) {
  WithRemain r;
  ASSERT_OK(C("known: k\nx: 1\ny: {z: 2}").Unmarshal(r));
  EXPECT_EQ(r.known, "k");
  EXPECT_EQ(r.rest.size(), 2u);
  EXPECT_EQ(r.rest.at("y"), Y("z: 2"));
}

// ---- Encoding ----

struct Writer {
  // Must stay the first member, because Writer{true} sets it by position.
  bool write = false;
  Error Marshal(Conf& conf) const {
    if (!write) return Error();
    // Does not recurse without end: Conf::Marshal makes this object the top value of a new
    // encoding, and the top value's own Marshal is skipped in favor of Visit.
    return conf.Marshal(*this);
  }
  std::string text = "t";
  template <class V>
  void Visit(V& v) {
    v("text", text);
  }
};

struct Printable {
  Config cfg;
  Writer nothing;
  Writer self{true};
  std::map<FoldedKey, int> keyed;
  template <class V>
  void Visit(V& v) {
    // The squash goes two levels deep, since Config squashes its client in turn, so "host" and
    // "port" end up at the top of the encoded map.
    v.Squash("cfg", cfg);
    v("nothing", nothing);
    v("self", self);
    v("keyed", keyed);
  }
};

TEST(EncodeTest, Record) {
  Printable p;
  p.cfg = Defaults();
  p.cfg.secret.s = "hunter2";
  p.cfg.interval = 5s;
  p.keyed[FoldedKey{"k"}] = 1;
  auto got = Encode(p);
  ASSERT_OK(got) << got.error().Message();
  const Map& m = got->AsMap();
  EXPECT_EQ(m.at("host"), Value("localhost"));
  EXPECT_EQ(m.at("port"), Value(80));
  // Durations stay typed values in the encoded tree and are not turned into text.
  EXPECT_EQ(m.at("interval"), Value(Duration(5s)));
  EXPECT_EQ(m.at("secret"), Value("[REDACTED]"));
  EXPECT_EQ(m.at("tags"), Y("[x, y, z]"));
  // An empty list without kOmitEmpty is written as an empty list, so the key is present.
  EXPECT_EQ(m.at("list"), Value(List{}));
  EXPECT_EQ(m.at("inner"), Value(Map{{"endpoint", Value("in")}, {"timeout", Value(Duration(1s))}}));
  EXPECT_FALSE(m.count("maybe"));      // omitempty and empty
  EXPECT_FALSE(m.count("inner_ptr"));  // omitempty and null
  EXPECT_FALSE(m.count("any"));
  // Its Marshal wrote nothing, which encodes as null, and without kOmitEmpty the key remains.
  EXPECT_TRUE(m.at("nothing").IsNull());
  EXPECT_EQ(m.at("self"), Y("text: t"));
  EXPECT_EQ(m.at("keyed"), Y("k: 1"));

  auto clear = Encode(p, MarshalOptions{.OpaqueUnredacted = true});
  ASSERT_OK(clear);
  EXPECT_EQ(clear->AsMap().at("secret"), Value("hunter2"));
  // Conf::Marshal merges the encoding into the tree.
  Conf conf;
  ASSERT_OK(conf.Marshal(p.cfg, WithUnredacted()));
  EXPECT_EQ(conf.Get("secret"), Value("hunter2"));
  // A round trip gives the same record.
  Config back;
  ASSERT_OK(conf.Unmarshal(back));
  EXPECT_EQ(back.interval, p.cfg.interval);
  EXPECT_EQ(back.inner.timeout, 1s);
  EXPECT_EQ(back.tags, p.cfg.tags);
}

// Two keys with the same text form.
struct SameText {
  int id;
  std::string String() const { return "same"; }
  friend bool operator<(const SameText& a, const SameText& b) { return a.id < b.id; }
};

TEST(EncodeTest, Failures) {
  std::map<std::string, std::map<SameText, int>> nested{{"outer", {{SameText{1}, 1}, {SameText{2}, 2}}}};
  auto got = Encode(nested);
  ASSERT_FALSE(got.ok());
  // Each enclosing map adds its key in front, so the message reads from the outermost value to the
  // cause.
  EXPECT_EQ(got.error().Message(), "error encoding map value for key \"outer\": duplicate key \"same\" while encoding");

  Conf conf = C("a: 1");
  // Text encodes well but is not a map. It is refused before the merge, so the tree still holds a:
  // 1.
  Error err = conf.Marshal(std::string("text"));
  EXPECT_EQ(err.Message(), "invalid config encoding");
  EXPECT_EQ(conf.ToStringMap(), Y("a: 1"));
}

// Unlike a Conf, a ScalarValue accepts encodings that are not maps, null included. The seconds
// passed in are converted to Duration.
TEST(EncodeTest, ScalarValueMarshal) {
  ScalarValue s;
  ASSERT_OK(s.Marshal(Value()));
  EXPECT_TRUE(s.GetRaw().IsNull());
  ASSERT_OK(s.Marshal(5s));
  EXPECT_EQ(s.GetRaw(), Value(Duration(5s)));
}

// ---- Validation ----

const Error& ErrRecord() {
  static const Error e = NewError("record is bad");
  return e;
}

struct Validated {
  bool bad = false;
  Inner inner;
  Client client;
  std::vector<Inner> list;
  std::map<std::string, Inner> named;
  std::optional<Inner> maybe;
  template <class V>
  void Visit(V& v) {
    v("inner", inner);
    v.Squash("clientconfig", client);
    v("list", list);
    v("named", named);
    v("maybe", maybe);
  }
  Error Validate() const { return bad ? ErrRecord() : Error(); }
};

// The path goes in front of the joined message once, so its second line appears without a prefix.
struct MultiLine {
  Error Validate() const { return Join({NewError("first"), NewError("second")}, "\n"); }
};

struct Outer {
  Validated v;
  MultiLine multi;
  template <class V>
  void Visit(V& vis) {
    // Paths use the key given to Visit, here "exporters", and not the member's name.
    vis("exporters", v);
    vis("multi", multi);
  }
};

// A record's own error comes before those of its fields, which follow in Visit order. Path parts
// are joined by "::", with list indexes counted from 0: the first list item is valid, so the
// failure is at list::1. The unset optional adds nothing.
TEST(ValidateTest, Paths) {
  Outer o;
  o.v.bad = true;
  o.v.inner.endpoint = "ok";
  o.v.list = {Inner{"ok"}, Inner{}};
  o.v.named = {{"otlp", Inner{}}};
  Error err = Validate(o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "exporters: record is bad\n"
            "exporters::list::1: endpoint required\n"
            "exporters::named::otlp: endpoint required\n"
            "multi: first\nsecond");
  EXPECT_TRUE(errors::Is(err, ErrEndpoint()));
  EXPECT_TRUE(errors::Is(err, ErrRecord()));
  const auto* pe = errors::As<PathError>(err);
  ASSERT_NE(pe, nullptr);
  // The joined error holds several paths, and errors::As yields the first one.
  EXPECT_EQ(pe->path(), std::vector<std::string>{"exporters"});

  Validated top;
  top.inner.endpoint = "x";
  top.bad = true;
  // An error of the root record has no path and so gets no prefix.
  EXPECT_EQ(Validate(top).Message(), "record is bad");
  top.bad = false;
  EXPECT_OK(Validate(top));
  // Once set, the optional's content is checked, and its path has no extra part for the optional
  // itself.
  top.maybe = Inner{};
  EXPECT_EQ(Validate(top).Message(), "maybe: endpoint required");
}

// ---- The type-erased component configuration ----

TEST(ConfigInterfaceTest, Holder) {
  ConfigPtr cfg = NewConfig(Defaults());
  // Quoted empty text counts as a given value, so it replaces the default endpoint "in" and makes
  // the validation below fail.
  Conf conf = C("name: changed\ninner: {endpoint: ''}");
  ASSERT_OK(cfg->UnmarshalConfig(conf, {}));
  EXPECT_EQ(ConfigAs<Config>(*cfg).name, "changed");
  EXPECT_EQ(cfg->ValidateConfig().Message(), "inner: endpoint required");
  auto enc = cfg->MarshalConfig({});
  ASSERT_OK(enc);
  EXPECT_EQ(enc->AsMap().at("name"), Value("changed"));
  auto copy = cfg->CloneConfig();
  // Changing the original after cloning shows that the clone has its own record.
  ConfigAs<Config>(*cfg).name = "again";
  EXPECT_EQ(ConfigAs<Config>(*copy).name, "changed");
  // Asking for the wrong type yields a null pointer, so the result must be checked before use.
  EXPECT_EQ(TryConfigAs<Inner>(*cfg), nullptr);
  EXPECT_TRUE(cfg->ConfigType() == typeid(Config));
}

}  // namespace
}  // namespace kes::confmap::decodetest
