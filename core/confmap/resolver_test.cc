/*
 * Exercises the resolver from NewResolver to Shutdown, mostly with the real env, file and yaml
 * providers next to an in-memory one. A test fills a MockState with documents, names one of them
 * as the source and compares the resolved tree or the exact error text. The same MockState then
 * shows which URIs were asked for and how many close functions ran. The last test checks the
 * Retrieved values that expansion relies on, without a resolver.
 */
#include "core/confmap/resolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/confmap/decode.h"
#include "core/confmap/provider/envprovider/provider.h"
#include "core/confmap/provider/fileprovider/provider.h"
#include "core/confmap/provider/yamlprovider/provider.h"
#include "core/confmap/yaml.h"
#include "tools/testmain/status_matchers.h"

namespace kes::confmap {
namespace {

// Invalid YAML marks the test as failed but lets it go on with a null value.
Value Y(std::string_view text) {
  auto v = ParseYAML(text);
  EXPECT_OK(v) << v.error().Message();
  return v.ok() ? *v : Value();
}

// A provider under a scheme of its choice that serves fixed documents, records what it was asked
// and counts closes.
struct MockState {
  // Keyed by the whole URI, such as "mock:doc". A URI that is not found gets the YAML document "k:
  // v", which does have a text form.
  std::map<std::string, Value> raw;  // served with NewRetrieved (no text form)
  std::vector<std::string> asked;
  int closed = 0;
  Error close_err;
  // Overwritten by each Retrieve, so a test can report a change through the latest callback as a
  // provider would.
  WatcherFunc watcher;
};

class MockProvider final : public Provider {
 public:
  MockProvider(std::string scheme, MockState* st) : scheme_(std::move(scheme)), st_(st) {}
  Result<Retrieved> Retrieve(const Context&, std::string_view uri, const WatcherFunc& w) override {
    st_->asked.emplace_back(uri);
    st_->watcher = w;
    // The close function captures the state pointer instead of the provider, and reads close_err
    // when it is called, so a test can make closes fail after retrieval. The MockState must
    // outlive both.
    std::vector<RetrievedOption> opts{WithRetrievedClose([st = st_](const Context&) {
      ++st->closed;
      return st->close_err;
    })};
    auto it = st_->raw.find(std::string(uri));
    if (it != st_->raw.end()) return NewRetrieved(it->second, opts);
    return NewRetrievedFromYAML("k: v", opts);
  }
  std::string Scheme() const override { return scheme_; }
  Error Shutdown(const Context&) override { return Error(); }

 private:
  std::string scheme_;
  MockState* st_;
};

ProviderFactory Mock(std::string scheme, MockState* st) {
  return NewProviderFactory([=](const ProviderSettings&) { return std::make_unique<MockProvider>(scheme, st); });
}

std::unique_ptr<Resolver> MustResolver(std::vector<std::string> uris, std::string default_scheme = "env",
                                       MockState* mock = nullptr) {
  ResolverSettings s;
  s.URIs = std::move(uris);
  s.ProviderFactories = {envprovider::NewFactory(), fileprovider::NewFactory(), yamlprovider::NewFactory()};
  if (mock) s.ProviderFactories.push_back(Mock("mock", mock));
  s.DefaultScheme = std::move(default_scheme);
  auto r = NewResolver(s);
  EXPECT_OK(r) << r.error().Message();
  return r.ok() ? std::move(*r) : nullptr;
}

// Removes its variables from the environment at the end of the test, even when an assertion
// returns early. Only the name pointers are kept, so names must be literals or live as long as
// this object.
class EnvVars {
 public:
  void Set(const char* k, const char* v) {
    ::setenv(k, v, 1);
    names_.push_back(k);
  }
  ~EnvVars() {
    for (auto* n : names_) ::unsetenv(n);
  }

 private:
  std::vector<const char*> names_;
};

TEST(ResolverTest, ExpansionTable) {
  EnvVars env;
  env.Set("KES_T_PORT", "8080");
  env.Set("KES_T_A", "x: 1");
  env.Set("KES_T_B", "bee");
  env.Set("KES_T_WHICH", "KES_T_B");
  // The second round gives the same value and text pair as the first, so its hash is already in
  // the set and the run stops as a cycle.
  env.Set("KES_T_SELF", "${env:KES_T_SELF}");
  env.Set("KES_T_P1", "${env:KES_T_P2}");
  env.Set("KES_T_P2", "${env:KES_T_P1}");
  // Each round doubles the number of references. The reference is 17 bytes long, so round 16 would
  // hold 65536 of them, 1114112 bytes, which is over the limit of 1048576.
  env.Set("KES_T_GROW", "${env:KES_T_GROW}${env:KES_T_GROW}");
  // Gains one "y" in each round, so no state repeats and the size stays far below the limit; the
  // cap of 1000 rounds ends it.
  env.Set("KES_T_TAIL", "y${env:KES_T_TAIL}");
  env.Set("KES_T_QUOTED", "'quoted'");
  // The rows with dollar signs show both halves of escaping. "$$${env:KES_T_B}" has two before the
  // reference, expands to "$$bee" and is unescaped to "$bee". "$$$${env:KES_T_B}" has three, so
  // nothing is expanded and its four dollar signs become two.
  struct Case {
    const char* in;  // the value, as text
    Value want;      // the resolved value (sanitized)
    const char* err;
  } cases[] = {
      {"${KES_T_B}", Value("bee"), nullptr},
      {"${env:KES_T_PORT}", Value(8080), nullptr},
      {"host:${env:KES_T_PORT}", Value("host:8080"), nullptr},
      {"${env:KES_T_A}", Y("x: 1"), nullptr},
      {"pre ${env:KES_T_A}", Value("pre x: 1"), nullptr},
      {"$${env:KES_T_A}", Value("${env:KES_T_A}"), nullptr},
      {"$$${env:KES_T_B}", Value("$bee"), nullptr},
      {"$$$${env:KES_T_B}", Value("$${env:KES_T_B}"), nullptr},
      // An escaped reference is never expanded and does not stop later ones.
      {"${env:KES_T_B} $${env:KES_T_B}", Value("bee ${env:KES_T_B}"), nullptr},
      {"$${env:KES_T_B} ${env:KES_T_PORT}", Value("${env:KES_T_B} 8080"), nullptr},
      {"${env:${env:KES_T_WHICH}}", Value("bee"), nullptr},
      {"a$$b", Value("a$b"), nullptr},
      {"${env:KES_T_QUOTED}", Value("'quoted'"), nullptr},
      {"${env:KES_T_UNSET_X}", Value(), nullptr},
      {"a-${env:KES_T_UNSET_X}-b", Value("a--b"), nullptr},
      {"${env:KES_T_UNSET_X:-8080}", Value(8080), nullptr},
      {"${yaml:[1, 2]}", Y("[1, 2]"), nullptr},
      {"no ref } here ${", Value("no ref } here ${"), nullptr},
      {"${env:KES_T_SELF}", Value(), "too many recursive expansions"},
      {"${env:KES_T_P1}", Value(), "too many recursive expansions"},
      {"${env:KES_T_GROW}", Value(), "expanding references makes a value larger than 1048576 bytes"},
      {"${env:KES_T_TAIL}", Value(), "too many recursive expansions"},
      {"${x:abc}", Value(), "invalid uri: \"x:abc\""},
      {"${foo:abc}", Value(), "scheme \"foo\" is not supported for uri \"foo:abc\""},
      {"${NAME:-x}", Value(), "scheme \"NAME\" is not supported for uri \"NAME:-x\""},
  };
  for (const auto& tc : cases) {
    MockState st;
    Map doc;
    // The text goes into the tree directly instead of through the YAML parser, so quoting and
    // comment rules cannot alter the input.
    doc["v"] = Value(tc.in);
    st.raw["mock:doc"] = Value(std::move(doc));
    auto r = MustResolver({"mock:doc"}, "env", &st);
    auto got = r->Resolve(Context());
    if (tc.err) {
      ASSERT_FALSE(got.ok()) << tc.in;
      EXPECT_EQ(got.error().Message(), tc.err) << tc.in;
      continue;
    }
    ASSERT_OK(got) << tc.in << ": " << got.error().Message();
    EXPECT_EQ(got->Get("v"), tc.want) << tc.in;
  }
}

// Typed and AsText bind the same key to a number and to a string, so one resolved tree can be
// decoded both ways.
struct Typed {
  int v = 0;
  template <class V>
  void Visit(V& vis) {
    vis("v", v);
  }
};
struct AsText {
  std::string v;
  template <class V>
  void Visit(V& vis) {
    vis("v", v);
  }
};

// A reference that fills the value keeps 8080 together with "8080", and the target field decides
// which is used. The second list element has a "p" in front, so it is plain text.
TEST(ResolverTest, WholeValueReferenceKeepsTextForm) {
  EnvVars env;
  env.Set("KES_T_PORT", "8080");
  MockState st;
  st.raw["mock:doc"] = Y("v: '${env:KES_T_PORT}'\nlist: ['${env:KES_T_PORT}', 'p${env:KES_T_PORT}']\n");
  auto r = MustResolver({"mock:doc"}, "env", &st);
  auto got = r->Resolve(Context());
  ASSERT_OK(got) << got.error().Message();
  Value raw = got->UnsanitizedGet("v");
  ASSERT_TRUE(raw.IsExpanded());
  EXPECT_EQ(raw.AsExpanded().value, Value(8080));
  EXPECT_EQ(raw.AsExpanded().original, "8080");
  EXPECT_EQ(got->Get("list"), Y("[8080, p8080]"));
  Typed typed;
  ASSERT_OK(got->Unmarshal(typed, WithIgnoreUnused()));
  EXPECT_EQ(typed.v, 8080);
  AsText as_text;
  ASSERT_OK(got->Unmarshal(as_text, WithIgnoreUnused()));
  EXPECT_EQ(as_text.v, "8080");
}

// The document reference has no colon and there is no default scheme to add, so FindURI passes
// over it.
TEST(ResolverTest, EmptyDefaultSchemeLeavesBareNames) {
  MockState st;
  st.raw["mock:doc"] = Y("v: '${NAME}'");
  auto r = MustResolver({"mock:doc"}, "", &st);
  auto got = r->Resolve(Context());
  ASSERT_OK(got) << got.error().Message();
  EXPECT_EQ(got->Get("v"), Value("${NAME}"));
}

// A list from NewRetrieved has no text to put after "a ". The same reference alone in a value
// would not need one.
TEST(ResolverTest, EmbeddedReferenceWithoutTextForm) {
  MockState st;
  st.raw["mock:doc"] = Y("v: 'a ${mock:list}'");
  st.raw["mock:list"] = Y("[1, 2]");
  auto r = MustResolver({"mock:doc"}, "env", &st);
  auto got = r->Resolve(Context());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "expanding ${mock:list}: retrieved value does not have unambiguous string representation: [1 2]");
}

// The dollar sign is not followed by a brace, so the whole "${mock:a$b}" is taken as one reference
// and then refused for its opaque part "a$b".
TEST(ResolverTest, DollarInReferenceIsRefused) {
  MockState st;
  st.raw["mock:doc"] = Y("v: '${mock:a$b}'");
  auto r = MustResolver({"mock:doc"}, "env", &st);
  auto got = r->Resolve(Context());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "the uri \"mock:a$b\" contains unsupported characters ('$')");
}

// The key keeps both dollar signs, since neither expansion nor unescaping touches keys, while its
// value becomes 1.
TEST(ResolverTest, KeysAreNeverExpanded) {
  MockState st;
  st.raw["mock:doc"] = Y("'$${k}': '${yaml:1}'");
  auto r = MustResolver({"mock:doc"}, "env", &st);
  auto got = r->Resolve(Context());
  ASSERT_OK(got) << got.error().Message();
  EXPECT_EQ(got->Get("$${k}"), Value(1));
}

// Each case gets past the checks before the one it names. "1" has no letter followed by a scheme
// character, and "1x:y" fails as a URI before its scheme is looked up.
TEST(ResolverTest, NewResolverErrors) {
  MockState st;
  struct Case {
    std::vector<std::string> uris;
    std::vector<ProviderFactory> providers;
    std::string default_scheme;
    const char* want;
  } cases[] = {
      {{}, {Mock("mock", &st)}, "", "invalid 'confmap.ResolverSettings' configuration: no URIs"},
      {{"mock:x"}, {}, "", "invalid 'confmap.ResolverSettings' configuration: no Providers"},
      {{"mock:x"}, {Mock("1", &st)}, "", "invalid 'confmap.Provider' scheme \"1\""},
      {{"mock:x"}, {Mock("mock", &st), Mock("mock", &st)}, "", "duplicate 'confmap.Provider' scheme \"mock\""},
      {{"mock:x"}, {Mock("mock", &st)}, "env",
       "invalid 'confmap.ResolverSettings' configuration: DefaultScheme not found in providers list"},
      {{"other:x"}, {Mock("mock", &st)}, "", "unsupported scheme on URI \"other:x\""},
      {{"1x:y"}, {Mock("mock", &st)}, "", "invalid uri: \"1x:y\""},
  };
  for (const auto& tc : cases) {
    ResolverSettings s;
    s.URIs = tc.uris;
    s.ProviderFactories = tc.providers;
    s.DefaultScheme = tc.default_scheme;
    auto r = NewResolver(s);
    ASSERT_FALSE(r.ok()) << tc.want;
    EXPECT_EQ(r.error().Message(), tc.want);
  }
  // A scheme that only contains a valid run passes.
  ResolverSettings ok;
  // "1ab" passes because of the run "ab". The bare path needs no scheme of its own and is stored
  // under "file".
  ok.URIs = {"x.yaml"};
  ok.ProviderFactories = {Mock("1ab", &st), Mock("file", &st)};
  EXPECT_OK(NewResolver(ok));
}

// The drive letter's colon does not make "C" a scheme: both paths reach the provider with "file:"
// in front and in the order given.
TEST(ResolverTest, BarePathsAreFiles) {
  MockState st;
  ResolverSettings s;
  s.URIs = {"relative/path.yaml", "C:/dir/file.yaml"};
  s.ProviderFactories = {Mock("file", &st)};
  auto r = NewResolver(s);
  ASSERT_OK(r) << r.error().Message();
  ASSERT_OK((*r)->Resolve(Context()));
  EXPECT_EQ(st.asked, (std::vector<std::string>{"file:relative/path.yaml", "file:C:/dir/file.yaml"}));
}

// In the first case b is 3 because the later source wins. An empty document counts as an empty
// tree, but a number or unparsable text is refused as a source. Only the failed retrieval gets the
// "cannot retrieve" prefix, because errors from AsConf are returned as they are.
TEST(ResolverTest, TopLevelSources) {
  struct Case {
    std::vector<std::string> uris;
    const char* want_yaml;
    const char* err;
  } cases[] = {
      {{"yaml:a: 1\nb: 2", "yaml:b: 3\nc: 4"}, "{a: 1, b: 3, c: 4}", nullptr},
      {{"yaml:"}, "{}", nullptr},
      {{"yaml:5"}, nullptr, "retrieved value (type=int) cannot be used as a Conf"},
      {{"yaml:a: [1"}, nullptr,
       "retrieved value (type=string) cannot be used as a Conf: assuming string type since contents are not valid "
       "YAML: yaml: line 1: end of sequence flow not found"},
      {{"env:KES_T_NOPE_NAME-X"}, nullptr,
       "cannot retrieve the configuration: environment variable \"KES_T_NOPE_NAME-X\" has invalid name: must match "
       "regex ^[a-zA-Z_][a-zA-Z0-9_]*$"},
  };
  for (const auto& tc : cases) {
    auto r = MustResolver(tc.uris);
    auto got = r->Resolve(Context());
    if (tc.err) {
      ASSERT_FALSE(got.ok()) << tc.uris[0];
      EXPECT_EQ(got.error().Message(), tc.err);
      continue;
    }
    ASSERT_OK(got) << got.error().Message();
    EXPECT_EQ(got->ToStringMap(), Y(tc.want_yaml));
  }
}

// Changes the tree in place by merging in one key, or fails, so a test can see that converters ran
// and how their errors are wrapped.
class Upper final : public Converter {
 public:
  explicit Upper(bool fail) : fail_(fail) {}
  Error Convert(const Context&, Conf& conf) override {
    if (fail_) return NewError("boom");
    return conf.Merge(Conf::NewFromStringMap(Y("converted: true")));
  }

 private:
  bool fail_;
};

// Follows one resolver through repeated Resolve calls to Shutdown. The value mixes an env and a
// mock reference, so each Resolve leaves two mock retrievals to close: the document and
// "mock:other".
TEST(ResolverTest, LifecycleClosesConvertersAndWatch) {
  EnvVars env;
  env.Set("KES_T_B", "bee");
  MockState st;
  st.raw["mock:doc"] = Y("v: '${env:KES_T_B} ${mock:other}'");
  st.raw["mock:other"] = Value("o");
  for (bool fail : {false, true}) {
    ResolverSettings s;
    s.URIs = {"mock:doc"};
    s.ProviderFactories = {envprovider::NewFactory(), Mock("mock", &st)};
    s.DefaultScheme = "env";
    s.ConverterFactories = {NewConverterFactory([fail](const ConverterSettings&) { return std::make_unique<Upper>(fail); })};
    auto r = NewResolver(s);
    ASSERT_OK(r);
    Resolver& res = **r;
    EXPECT_FALSE(res.UnexpandedConf().has_value());
    auto got = res.Resolve(Context());
    if (fail) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "cannot convert the confmap.Conf: boom");
      continue;
    }
    ASSERT_OK(got) << got.error().Message();
    EXPECT_EQ(got->Get("v"), Value("bee o"));
    EXPECT_EQ(got->Get("converted"), Value(true));
    ASSERT_TRUE(res.UnexpandedConf().has_value());
    EXPECT_EQ(res.UnexpandedConf()->Get("v"), Value("${env:KES_T_B} ${mock:other}"));

    // The next Resolve closes what the previous one retrieved (the document and the reference).
    st.closed = 0;
    ASSERT_OK(res.Resolve(Context()));
    EXPECT_EQ(st.closed, 2);
    st.close_err = NewError("close failed");
    // Both closes run and both messages appear, although the first one already failed.
    auto again = res.Resolve(Context());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(), "cannot close previous watch: close failed; close failed");

    // Watch: a provider's change report arrives; Shutdown closes the channel.
    st.close_err = Error();
    // The failed call above emptied the list of close functions, so this one has none to run and
    // retrieves both mock URIs again.
    ASSERT_OK(res.Resolve(Context()));
    // The slot is empty, so this returns at once. A second report before Receive would block this
    // single thread.
    st.watcher(ChangeEvent{NewError("changed badly")});
    Error e;
    ASSERT_TRUE(res.Watch().Receive(&e));
    EXPECT_EQ(e.Message(), "changed badly");
    st.closed = 0;
    EXPECT_OK(res.Shutdown(Context()));
    EXPECT_EQ(st.closed, 2);
    // The channel is now closed and empty, so Receive returns false instead of waiting.
    EXPECT_FALSE(res.Watch().Receive(&e));
  }
}

TEST(ResolverTest, FileSourcesAndReferences) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char dir_tmpl[] = "/tmp/kes_resolver_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_tmpl), nullptr);
  std::string dir = dir_tmpl;
  {
    // Each stream is a temporary that is flushed and closed at the end of its statement, so both
    // files are complete before Resolve. The same file is referenced alone, giving a map, and
    // inside text, giving its raw content with the line break.
    std::ofstream(dir + "/main.yaml") << "a: 1\nnested: ${file:" << dir << "/part.yaml}\nline: 'x ${file:" << dir
                                      << "/part.yaml}'\n";
    std::ofstream(dir + "/part.yaml") << "k: v\n";
  }
  auto r = MustResolver({dir + "/main.yaml"});
  auto got = r->Resolve(Context());
  ASSERT_OK(got) << got.error().Message();
  EXPECT_EQ(got->Get("nested"), Y("k: v"));
  EXPECT_EQ(got->Get("line"), Value("x k: v\n"));
  // rmdir removes only an empty directory, so the files go first.
  std::remove((dir + "/main.yaml").c_str());
  std::remove((dir + "/part.yaml").c_str());
  ::rmdir(dir.c_str());
}

// A string result keeps the source text with its quotes and comments, while other types are parsed
// and carry that text beside them. An empty document is null with empty text, and invalid YAML
// falls back to a string.
TEST(RetrievedTest, FromYAML) {
  struct Case {
    const char* bytes;
    Value raw;
    const char* str;
  } cases[] = {
      {"'abc'", Value("'abc'"), "'abc'"},
      {"abc # comment", Value("abc # comment"), "abc # comment"},
      {"8080", Value(8080), "8080"},
      {"", Value(), ""},
      {"[1, 2]", Y("[1, 2]"), "[1, 2]"},
      {"a: [1", Value("a: [1"), "a: [1"},
  };
  for (const auto& tc : cases) {
    auto r = NewRetrievedFromYAML(tc.bytes);
    ASSERT_OK(r);
    EXPECT_EQ(r->AsRaw(), tc.raw) << tc.bytes;
    EXPECT_EQ(*r->AsString(), tc.str) << tc.bytes;
  }
  auto no_text = NewRetrieved(Value(true));
  ASSERT_OK(no_text);
  EXPECT_EQ(no_text->AsString().error().Message(),
            "retrieved value does not have unambiguous string representation: true");
  EXPECT_OK(NewRetrieved(Value())->AsConf());
  // A duration is refused when the Retrieved is made, before any conversion is asked for.
  auto bad = NewRetrieved(Value(Duration(1)));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "unsupported type=duration for retrieved config, ensure that values are wrapped in quotes");
}

}  // namespace
}  // namespace kes::confmap
