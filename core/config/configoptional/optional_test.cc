/*
 * Checks how an Optional section changes flavour while it is decoded, encoded, validated and
 * switched on from code. Small records such as Owner and ProtocolsOf hold the sections; YAML text
 * is parsed by Y, wrapped in a Conf and unmarshalled into them, and the tests then read HasValue,
 * Get or the encoded tree. An Error converts to true when it carries a failure, so ASSERT_FALSE
 * around an Unmarshal call means that the decode succeeded. The tests share no changing state, so
 * they can run in any order.
 */
#include "core/config/configoptional/optional.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::configoptional {
namespace {

using confmap::Conf;
using confmap::Value;

// A parse failure is recorded with EXPECT and yields a null Value, because gtest's ASSERT macros
// return without a value and so cannot be used in a function that returns one.
Value Y(std::string_view text) {
  auto v = confmap::ParseYAML(text);
  EXPECT_OK(v) << v.error().Message();
  return v.ok() ? *v : Value();
}

// One static instance serves both Settings::Validate and the errors::Is check in the validation
// test, so both sides refer to the same error.
const Error& ErrBadEndpoint() {
  static const Error e = NewError("endpoint must not be empty");
  return e;
}

struct Settings {
  std::string Endpoint;
  int N = 0;
  template <class V>
  void Visit(V& v) {
    v("endpoint", Endpoint);
    v("n", N);
  }
  // Fails for zero settings, which lets a test tell whether an Optional passed validation on to
  // its held value or skipped it.
  Error Validate() const { return Endpoint.empty() ? ErrBadEndpoint() : Error(); }
};

Settings DefaultSettings() { return Settings{"localhost:4317", 7}; }

struct Owner {
  Optional<Settings> Section;
  Optional<Settings> Omitted;
  template <class V>
  void Visit(V& v) {
    v("section", Section);
    v("omitted", Omitted, confmap::kOmitEmpty);
  }
};

enum class Start { kNone, kDefault, kSome };

Optional<Settings> Make(Start s) {
  switch (s) {
    case Start::kNone:
      return None<Settings>();
    case Start::kDefault:
      return Default(DefaultSettings());
    case Start::kSome:
      return Some(Settings{"current:1", 1});
  }
  return {};
}

// The decode table: what the parent holds at the section's key, by starting flavour.
TEST(OptionalTest, DecodeTable) {
  // Expected state after one decode. From a default start, "section: {n: 3}" expects {true,
  // "localhost:4317", 3}: the key switches the section on, n is overwritten and the endpoint keeps
  // its prepared default.
  struct Want {
    bool has_value;
    std::string endpoint;  // of the held value (also checked when off)
    int n;
  };
  struct Case {
    const char* doc;  // the owner's section
    Want from_none, from_default, from_some;
    // Null when decoding must succeed; otherwise the whole message, the same for each starting
    // flavour, and the three Want entries are left unused.
    const char* err;
  } cases[] = {
      {"{}", {false, "", 0}, {false, "localhost:4317", 7}, {true, "current:1", 1}, nullptr},
      {"section: null", {false, "", 0}, {true, "localhost:4317", 7}, {true, "current:1", 1}, nullptr},
      {"section: {}", {true, "", 0}, {true, "localhost:4317", 7}, {true, "current:1", 1}, nullptr},
      {"section: {n: 3}", {true, "", 3}, {true, "localhost:4317", 3}, {true, "current:1", 3}, nullptr},
      {"section: {enabled: true, n: 3}", {true, "", 3}, {true, "localhost:4317", 3}, {true, "current:1", 3}, nullptr},
      {"section: {enabled: false, n: 3}", {false, "", 0}, {false, "", 0}, {false, "", 0}, nullptr},
      {"section: {enabled: 'yes'}", {}, {}, {},
       "decoding failed due to the following error(s):\n\n"
       "'section' unexpected type string for 'enabled': got 'yes' value expected 'true' or 'false'"},
      {"section: {enabled: null}", {}, {}, {},
       "decoding failed due to the following error(s):\n\n"
       "'section' unexpected type <nil> for 'enabled': got '<nil>' value expected 'true' or 'false'"},
      {"section: {enabled: false, bogus: 1}", {}, {}, {},
       "decoding failed due to the following error(s):\n\n'section' decoding failed due to the following "
       "error(s):\n\n'configoptional::(anonymous namespace)::Settings' has invalid keys: bogus"},
      {"section: true", {}, {}, {},
       "decoding failed due to the following error(s):\n\n'section' '' expected a map or struct, got \"bool\""},
      {"section: [1]", {}, {}, {},
       "decoding failed due to the following error(s):\n\n'section' '' expected a map or struct, got \"slice\""},
  };
  for (const auto& tc : cases) {
    int i = 0;
    for (Start s : {Start::kNone, Start::kDefault, Start::kSome}) {
      const Want& want = i == 0 ? tc.from_none : i == 1 ? tc.from_default : tc.from_some;
      ++i;
      Owner o;
      o.Section = Make(s);
      const Optional<Settings> before = o.Section;
      Conf conf = Conf::NewFromStringMap(Y(tc.doc));
      Error err = conf.Unmarshal(o);
      SCOPED_TRACE(std::string(tc.doc) + " from flavour " + std::to_string(i - 1));
      if (tc.err) {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), tc.err);
        // Unmarshal sets the flavour only after the "enabled" check and the held record's decoding
        // have both succeeded, so a failed decode must leave the section as on or off as it was.
        EXPECT_EQ(o.Section.HasValue(), before.HasValue());
        continue;
      }
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(o.Section.HasValue(), want.has_value);
      // The held value, whatever the flavour, read through a switched-on copy.
      Optional<Settings> copy = o.Section;
      const Settings* held = copy.HasValue() ? copy.Get() : nullptr;
      if (want.has_value) {
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->Endpoint, want.endpoint);
        EXPECT_EQ(held->N, want.n);
      } else {
        EXPECT_EQ(o.Section.Get(), nullptr);
      }
    }
  }
}

// Switching off resets the held record, so switching on again from code starts from zero settings
// and not from the earlier {"x", 1}.
TEST(OptionalTest, SwitchedOffSectionHoldsZeroValue) {
  Owner o;
  o.Section = Some(Settings{"x", 1});
  ASSERT_FALSE(Conf::NewFromStringMap(Y("section: {enabled: false}")).Unmarshal(o));
  EXPECT_FALSE(o.Section.HasValue());
  Settings* s = o.Section.GetOrInsertDefault();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Endpoint, "");
  EXPECT_EQ(s->N, 0);
}

// The first call decodes an empty map over the prepared defaults, which switches the section on
// and keeps them; later calls find it on and return the same held record, so N stays 99.
TEST(OptionalTest, GetOrInsertDefault) {
  Optional<Settings> d = Default(DefaultSettings());
  EXPECT_EQ(d.Get(), nullptr);
  Settings* s = d.GetOrInsertDefault();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Endpoint, "localhost:4317");
  s->N = 99;
  EXPECT_EQ(d.Get()->N, 99);
  EXPECT_EQ(d.GetOrInsertDefault()->N, 99);
  Optional<Settings> none;
  EXPECT_FALSE(none.HasValue());
  EXPECT_EQ(none.GetOrInsertDefault()->N, 0);
  EXPECT_TRUE(none.HasValue());
}

TEST(OptionalTest, Encoding) {
  Owner o;
  o.Section = Some(Settings{"e", 2});
  auto some = confmap::Encode(o);
  ASSERT_OK(some) << some.error().Message();
  EXPECT_EQ(some->AsMap().at("section"), Y("{endpoint: e, n: 2}"));
  EXPECT_FALSE(some->AsMap().count("omitted"));  // none under omitempty: left out

  // A default section is not on, so it is written as null; kOmitEmpty leaves out only a section
  // whose IsZero is true, which is the none flavour.
  o.Section = Default(DefaultSettings());
  o.Omitted = Default(DefaultSettings());
  auto def = confmap::Encode(o);
  ASSERT_OK(def);
  EXPECT_TRUE(def->AsMap().at("section").IsNull());
  EXPECT_TRUE(def->AsMap().at("omitted").IsNull());  // default is not wholly zero

  o.Section = None<Settings>();
  auto none = confmap::Encode(o);
  ASSERT_OK(none);
  EXPECT_TRUE(none->AsMap().at("section").IsNull());

  // Marshal into a tree: a some section writes its keys, the others nothing.
  Conf tree = Conf::Nil();
  ASSERT_FALSE(None<Settings>().Marshal(tree));
  EXPECT_TRUE(tree.IsNil());
  ASSERT_OK(Some(Settings{"e", 2}).Marshal(tree));
  EXPECT_EQ(tree.Get("endpoint"), Value("e"));
  EXPECT_FALSE(tree.IsSet("enabled"));
}

// A secret text: decoded as text, written "[REDACTED]" unless the encoding asks for clear text.
struct Secret {
  static constexpr bool kTextKind = true;
  std::string s;
  Error UnmarshalText(std::string_view t) {
    s = std::string(t);
    return Error();
  }
  std::string MarshalText() const { return "[REDACTED]"; }
  const std::string& RawText() const { return s; }
};

struct Credentials {
  Secret Key;
  Optional<Secret> Token;  // held as a scalar
  template <class V>
  void Visit(V& v) {
    v("key", Key);
    v("token", Token);
  }
};

// Two protocol sections, each with an optional TLS section of T.
template <class T>
struct NestedOf {
  Optional<T> TLS;
  template <class V>
  void Visit(V& v) {
    v("tls", TLS);
  }
};
template <class T>
struct ProtocolsOf {
  Optional<NestedOf<T>> GRPC;
  Optional<NestedOf<T>> HTTP;
  template <class V>
  void Visit(V& v) {
    v("grpc", GRPC);
    v("http", HTTP);
  }
};

// Secrets inside switched-on sections follow the encoding's choice like every other secret.
TEST(OptionalTest, SecretsInsideSectionsFollowTheEncodingOptions) {
  // The second token is none, so it must come out as null under both choices, while the first one
  // follows the redaction option.
  ProtocolsOf<Credentials> s{Some(NestedOf<Credentials>{Some(Credentials{Secret{"k1"}, Some(Secret{"t1"})})}),
                             Some(NestedOf<Credentials>{Some(Credentials{Secret{"k2"}, None<Secret>()})})};
  struct Case {
    std::string name;
    confmap::MarshalOptions opts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"redacted", {},
       "{grpc: {tls: {key: '[REDACTED]', token: '[REDACTED]'}}, http: {tls: {key: '[REDACTED]', token: null}}}"},
      {"unredacted", {.OpaqueUnredacted = true},
       "{grpc: {tls: {key: k1, token: t1}}, http: {tls: {key: k2, token: null}}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = confmap::Encode(s, c.opts);
    ASSERT_OK(enc) << enc.error().Message();
    EXPECT_EQ(*enc, Y(c.want));
    // The same through a tree, as print-config writes it.
    Conf tree;
    ASSERT_OK(tree.Marshal(s, confmap::MarshalOption{[&](confmap::MarshalOptions& o) { o = c.opts; }}));
    EXPECT_EQ(tree.Get("grpc::tls::key"), Y(c.want).AsMap().at("grpc").AsMap().at("tls").AsMap().at("key"));
  }
}

// The same empty Settings fails when the section is on and passes when it is only prepared; a none
// section passes too. The path "section: " is put before the message, yet errors::Is still finds
// the original error.
TEST(OptionalTest, Validation) {
  Owner o;
  o.Section = Some(Settings{});
  Error err = confmap::Validate(o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "section: endpoint must not be empty");
  EXPECT_TRUE(errors::Is(err, ErrBadEndpoint()));
  o.Section = Default(Settings{});
  EXPECT_FALSE(confmap::Validate(o));
  o.Section = None<Settings>();
  EXPECT_FALSE(confmap::Validate(o));
}

using Nested = NestedOf<Settings>;
using Protocols = ProtocolsOf<Settings>;

TEST(OptionalTest, ProtocolsWithOnlyOneKey) {
  Protocols p{Default(Nested{}), Default(Nested{})};
  // The bare key "grpc:" carries null, which switches a prepared section on; http has no key and
  // stays prepared.
  ASSERT_FALSE(Conf::NewFromStringMap(Y("grpc:")).Unmarshal(p));
  EXPECT_TRUE(p.GRPC.HasValue());
  EXPECT_FALSE(p.HTTP.HasValue());
  // A failure inside a switched-on section reads outer path, then the inner failures.
  ASSERT_OK(Conf::NewFromStringMap(Y("grpc: {tls: {n: 1}}")).Unmarshal(p));
  // Only n was given, so the TLS section, none until now, is on with an empty endpoint. HTTP is
  // still only prepared and adds no error.
  EXPECT_EQ(confmap::Validate(p).Message(), "grpc: tls: endpoint must not be empty");
}

struct WithEnabled {
  bool Enabled = false;
  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
  }
};
struct SquashesEnabled {
  WithEnabled Inner;
  int X = 0;
  template <class V>
  void Visit(V& v) {
    // The probe's Squash does nothing, so the inner "enabled" key is not seen by the field check.
    v.Squash("inner", Inner);
    v("x", X);
  }
};

TEST(OptionalTest, EnabledFieldCheck) {
  // The default constructor makes no field check, so the object can exist; Unmarshal makes the
  // check first and fails even for an empty map.
  Optional<WithEnabled> bad;
  Conf conf = Conf::NewFromStringMap(Y("{}"));
  EXPECT_EQ(bad.Unmarshal(conf).Message(),
            "configoptional: underlying type cannot have a field with mapstructure tag 'enabled'");
  EXPECT_DEATH(Some(WithEnabled{}), "underlying type cannot have a field with mapstructure tag 'enabled'");
  // A squashed record with an "enabled" field passes.
  Optional<SquashesEnabled> ok = Some(SquashesEnabled{});
  EXPECT_TRUE(ok.HasValue());
}

struct Holder {
  Optional<int> Level;
  template <class V>
  void Visit(V& v) {
    v("level", Level);
  }
};

TEST(OptionalTest, NonRecordHeldValue) {
  Holder h;
  ASSERT_FALSE(Conf::NewFromStringMap(Y("level: 3")).Unmarshal(h));
  ASSERT_TRUE(h.Level.HasValue());
  EXPECT_EQ(*h.Level.Get(), 3);
  // For a held value that is not a record, null switches the section off and resets the value,
  // unlike a switched-on record section, which null leaves on.
  ASSERT_FALSE(Conf::NewFromStringMap(Y("level: null")).Unmarshal(h));
  EXPECT_FALSE(h.Level.HasValue());
  auto enc = confmap::Encode(Holder{Some(5)});
  ASSERT_OK(enc);
  EXPECT_EQ(enc->AsMap().at("level"), Value(5));
}

}  // namespace
}  // namespace kes::configoptional
