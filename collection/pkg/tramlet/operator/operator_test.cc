/*
 * Checks how an operator configuration finds its builder through the type key, and how a scoped
 * persister rewrites keys. A small builder is registered under its type name at load time, so the
 * Config objects decoded here reach it through the process-wide registry. Configurations enter as
 * a decoded tree, as JSON text or as YAML text, and the tests pin where these ways agree and where
 * they differ. The persister test puts an in-memory store below the scope to see which keys arrive
 * there.
 */
#include <gtest/gtest.h>

#include <map>

#include "collection/pkg/tramlet/entry/field.h"
#include "collection/pkg/tramlet/operator/config.h"
#include "collection/pkg/tramlet/operator/persister.h"
#include "core/confmap/yaml.h"
#include "tools/testmain/status_matchers.h"

namespace kes::tramlet::operators {
namespace {

// A builder with a few keys of the kinds operator configurations use.
class TestBuilder final : public VisitedBuilder<TestBuilder> {
 public:
  std::string OperatorID;
  // Equal to the name it is registered under; ID() falls back to it when no id is set.
  std::string OperatorType = "test_parser";
  entry::Field ParseFrom = entry::NewBodyField();
  // A decode without a size key must leave this 7 in place.
  int64_t Size = 7;

  template <class V>
  void Visit(V& v) {
    v("id", OperatorID);
    v("type", OperatorType);
    v("parse_from", ParseFrom);
    v("size", Size);
  }
  Result<std::shared_ptr<Operator>> Build(const component::TelemetrySettings&) const override {
    return NewError("not built here");
  }
  std::string ID() const override { return OperatorID.empty() ? OperatorType : OperatorID; }
  void SetID(std::string id) override { OperatorID = std::move(id); }
  std::string Type() const override { return OperatorType; }
};

// A namespace-scope object, so its constructor registers the type before the tests run.
struct Registered {
  Registered() {
    Register("test_parser", [] { return std::make_unique<TestBuilder>(); });
  }
} registered;

Error DecodeYAMLTree(std::string_view yaml, Config* c) {
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf conf = confmap::Conf::NewFromStringMap(v.value());
  return c->Unmarshal(conf);
}

TEST(OperatorConfig, DecodesByTypeAndIgnoresUnknownKeys) {
  Config c;
  // The misspeled key causes no error, because VisitedBuilder decodes with WithIgnoreUnused.
  ASSERT_OK(DecodeYAMLTree("type: test_parser\nid: p1\nparse_from: body.message\nsize: 3\nmisspeled: 1\n", &c));
  EXPECT_EQ(c.ID(), "p1");
  EXPECT_EQ(c.Type(), "test_parser");
  auto* b = dynamic_cast<TestBuilder*>(c.builder().get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ParseFrom.String(), "body.message");
  EXPECT_EQ(b->Size, 3);
  c.SetID("p2");
  EXPECT_EQ(c.ID(), "p2");
  // Each decode makes a fresh builder holding the type's defaults.
  Config d;
  ASSERT_OK(DecodeYAMLTree("type: test_parser\n", &d));
  EXPECT_EQ(dynamic_cast<TestBuilder*>(d.builder().get())->Size, 7);
  EXPECT_EQ(d.ID(), "test_parser");
}

TEST(OperatorConfig, DecodeErrors) {
  struct Case {
    std::string yaml;
    std::string err;
  };
  // An empty type is still a string, so it gets as far as the registry lookup and is unsupported
  // rather than missing. Numbers fail earlier, with a message that names the decoded type.
  const std::vector<Case> cases = {
      {"id: x\n", "missing required field 'type'"},
      {"type: 12\n", "non-string type int for field 'type'"},
      {"type: 1.5\n", "non-string type float64 for field 'type'"},
      {"type: nope\n", "unsupported type 'nope'"},
      {"type: \"\"\n", "unsupported type ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config cfg;
    Error err = DecodeYAMLTree(c.yaml, &cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.err);
    Config y;
    err = y.UnmarshalYAML(c.yaml);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.err);
  }
  Config bad;
  Error err = DecodeYAMLTree("type: test_parser\nparse_from: log.x\n", &bad);
  ASSERT_TRUE(err);
  // An error in the keys of a known type is wrapped with the type name, so only the prefix and the
  // cause are compared.
  EXPECT_EQ(err.Message().rfind("unmarshal to test_parser: ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("unrecognized prefix"), std::string::npos) << err.Message();
}

TEST(OperatorConfig, JSONAndYAML) {
  Config j;
  // The JSON path accepts the type key in another letter case and, unlike the tree and YAML paths,
  // reports an empty type as missing.
  ASSERT_OK(j.UnmarshalJSON(R"({"TYPE": "test_parser", "id": "j", "parse_from": "attributes.a", "x": true})"));
  EXPECT_EQ(j.ID(), "j");
  EXPECT_EQ(dynamic_cast<TestBuilder*>(j.builder().get())->ParseFrom.String(), "attributes.a");
  EXPECT_EQ(Config().UnmarshalJSON(R"({"id": "j"})").Message(), "missing required field 'type'");
  EXPECT_EQ(Config().UnmarshalJSON(R"({"type": ""})").Message(), "missing required field 'type'");
  EXPECT_EQ(Config().UnmarshalJSON(R"({"type": "zz"})").Message(), "unsupported type 'zz'");
  Config y;
  ASSERT_OK(y.UnmarshalYAML("type: test_parser\nsize: 9\n"));
  EXPECT_EQ(dynamic_cast<TestBuilder*>(y.builder().get())->Size, 9);
  EXPECT_EQ(Config().UnmarshalYAML("[1, 2]").Message().rfind("failed to unmarshal yaml to base config: ", 0), 0u);
}

class MemoryPersister final : public Persister {
 public:
  Error Batch(const Context&, std::span<storage::Operation> ops) override {
    // Records the keys and applies nothing, so a Batch leaves data as it was.
    for (auto& op : ops) batch_keys.push_back(op.Key);
    return Error();
  }
  Error Delete(const Context&, std::string_view key) override {
    data.erase(std::string(key));
    return Error();
  }
  Result<std::optional<storage::Bytes>> Get(const Context&, std::string_view key) override {
    auto it = data.find(std::string(key));
    // An absent key is a success with an empty optional, which a caller can tell from a storage
    // error.
    if (it == data.end()) return std::optional<storage::Bytes>();
    return std::optional<storage::Bytes>(it->second);
  }
  Error Set(const Context&, std::string_view key, storage::Bytes value) override {
    data[std::string(key)] = std::move(value);
    return Error();
  }
  std::map<std::string, std::string> data;
  std::vector<std::string> batch_keys;
};

TEST(ScopedPersister, KeysCarryTheScope) {
  auto mem = std::make_shared<MemoryPersister>();
  auto p = NewScopedPersister("file_input", mem);
  Context ctx;
  ASSERT_OK(p->Set(ctx, "knownFiles", "v"));
  EXPECT_EQ(mem->data.count("file_input.knownFiles"), 1u);
  auto got = p->Get(ctx, "knownFiles");
  ASSERT_OK(got);
  EXPECT_EQ(got.value(), std::optional<storage::Bytes>("v"));
  std::vector<storage::Operation> ops{storage::SetOperation("a", "1"), storage::GetOperation("b")};
  ASSERT_OK(p->Batch(ctx, ops));
  EXPECT_EQ(mem->batch_keys, (std::vector<std::string>{"file_input.a", "file_input.b"}));
  EXPECT_EQ(ops[0].Key, "file_input.a");  // the caller's records keep the scoped keys
  ASSERT_OK(p->Delete(ctx, "knownFiles"));
  EXPECT_TRUE(mem->data.empty());
  // Scopes are not escaped.
  ASSERT_OK(NewScopedPersister("a.b", mem)->Set(ctx, "c", "1"));
  auto same = NewScopedPersister("a", mem)->Get(ctx, "b.c");
  ASSERT_OK(same);
  EXPECT_EQ(same.value(), std::optional<storage::Bytes>("1"));
}

}  // namespace
}  // namespace kes::tramlet::operators
