/*
 * Checks severity parsing from YAML configuration to the resulting entry. BuildFrom decodes a
 * document and builds the parser, and ParseValue runs that parser on a fresh entry whose body is
 * the value under test. The cases cover the default table, the presets with a user mapping, and
 * the errors from Build and Parse.
 */
#include <gtest/gtest.h>

#include "collection/pkg/tramlet/operator/helper/severity.h"
#include "core/confmap/conf.h"
#include "core/confmap/decode.h"
#include "core/confmap/yaml.h"
#include "tools/testmain/status_matchers.h"

namespace kes::tramlet::helper {
namespace {

// Errors from reading, decoding and building all come back through the same result, so a test that
// expects a failure has to compare the message to know which step refused the document.
Result<SeverityParser> BuildFrom(std::string_view yaml) {
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf conf = confmap::Conf::NewFromStringMap(v.value());
  SeverityConfig cfg;
  if (Error err = conf.Unmarshal(cfg)) return err;
  return cfg.Build();
}

struct Parsed {
  entry::Severity sev;
  std::string text;
  std::string err;
};

// The entry starts at severity 5, so a failed parse can be told from an unmatched value: the first
// leaves 5, the second sets 0. The configured parse_from must be the body, as nothing else in the
// entry is filled.
Parsed ParseValue(const SeverityParser& p, entry::Value v) {
  entry::Entry e;
  e.Severity = 5;  // an earlier severity is always replaced
  e.Body = std::move(v);
  Error err = p.Parse(&e);
  return Parsed{e.Severity, e.SeverityText, err ? err.Message() : ""};
}

TEST(Severity, DefaultTable) {
  auto p = BuildFrom("parse_from: body\n");
  ASSERT_OK(p);
  struct Case {
    entry::Value v;
    Parsed want;
  };
  // Matching ignores case but the text keeps it: "WARNING" gives 13 with the text "WARNING".
  // Numbers become decimal text, so 9.0 gives "9". Of the integer kinds, int64 is accepted and
  // int32 is refused.
  const std::vector<Case> cases = {
      {entry::Value::String("WARNING"), {13, "WARNING", ""}},
      {entry::Value::String("Err"), {17, "Err", ""}},
      {entry::Value::String("14"), {14, "14", ""}},
      {entry::Value::Int64(21), {21, "21", ""}},
      {entry::Value::String("notice"), {0, "notice", ""}},
      {entry::Value::OfBytes("debug"), {5, "debug", ""}},
      {entry::Value::Float64(9.0), {9, "9", ""}},
      {entry::Value::Float64(9.5), {5, "", "parse: type float64 cannot be a severity unless it is a whole number"}},
      {entry::Value::Bool(true), {5, "", "parse: type bool cannot be a severity"}},
      {entry::Value::Int32(3), {5, "", "parse: type int32 cannot be a severity"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(entry::FormatValue(c.v));
    Parsed got = ParseValue(p.value(), c.v);
    EXPECT_EQ(got.err, c.want.err);
    EXPECT_EQ(got.sev, c.want.sev);
    // Text is compared only for rows that expect success; the error rows are judged by message and
    // severity.
    if (c.want.err.empty()) {
      EXPECT_EQ(got.text, c.want.text);
    }
  }
}

// With preset "none" the table contains just the keys listed in this mapping. The name '13' is
// itself an alias, so "thirteen" maps to 13, and the reversed bounds 399 and 300 still cover both
// ends.
TEST(Severity, MappingsAndPresets) {
  auto p = BuildFrom("parse_from: body\npreset: none\nmapping:\n  error: 5xx\n  warn:\n    min: 399\n    max: 300\n"
                     "  info: [ok, Success, 200]\n  warning: custom\n  '13': thirteen\n  debug: 2XX\n");
  ASSERT_OK(p);
  EXPECT_EQ(ParseValue(p.value(), entry::Value::String("503")).sev, 17);
  EXPECT_EQ(ParseValue(p.value(), entry::Value::Int64(503)).sev, 17);
  // String, integer and whole float all reduce to the key "503", which came from expanding 5xx.
  EXPECT_EQ(ParseValue(p.value(), entry::Value::Float64(503.0)).sev, 17);
  EXPECT_EQ(ParseValue(p.value(), entry::Value::Float64(503.5)).err,
            "parse: type float64 cannot be a severity unless it is a whole number");
  EXPECT_EQ(ParseValue(p.value(), entry::Value::Int64(300)).sev, 13);
  EXPECT_EQ(ParseValue(p.value(), entry::Value::Int64(399)).sev, 13);
  EXPECT_EQ(ParseValue(p.value(), entry::Value::String("OK")).sev, 9);
  EXPECT_EQ(ParseValue(p.value(), entry::Value::String("success")).sev, 9);
  EXPECT_EQ(ParseValue(p.value(), entry::Value::Int64(200)).sev, 9);
  EXPECT_EQ(ParseValue(p.value(), entry::Value::String("custom")).sev, 0);  // "warning" is no alias
  EXPECT_EQ(ParseValue(p.value(), entry::Value::String("thirteen")).sev, 13);
  EXPECT_EQ(ParseValue(p.value(), entry::Value::String("2xx")).sev, 5);  // upper case is one key
  // "2XX" was not expanded, so 250 has no key although the literal text "2xx" has one.
  EXPECT_EQ(ParseValue(p.value(), entry::Value::Int64(250)).sev, 0);
  EXPECT_EQ(ParseValue(p.value(), entry::Value::String("warn")).sev, 0);  // preset none

  // The preset name is case-sensitive: "None" is not "none" and falls through to the full table,
  // which knows "warning". The "aliases" preset leaves that spelling out.
  auto unlisted = BuildFrom("parse_from: body\npreset: None\n");
  ASSERT_OK(unlisted);
  EXPECT_EQ(ParseValue(unlisted.value(), entry::Value::String("warning")).sev, 13);
  auto aliases = BuildFrom("parse_from: body\npreset: aliases\n");
  ASSERT_OK(aliases);
  EXPECT_EQ(ParseValue(aliases.value(), entry::Value::String("warning")).sev, 0);

  auto overwrite = BuildFrom("parse_from: body\noverwrite_text: true\n");
  ASSERT_OK(overwrite);
  Parsed w = ParseValue(overwrite.value(), entry::Value::String("warning"));
  EXPECT_EQ(w.sev, 13);
  // Severity 13 is found through "warning", and the text is then replaced by the standard name.
  // The unmatched "odd" below has severity 0 and keeps its own text.
  EXPECT_EQ(w.text, "WARN");
  Parsed u = ParseValue(overwrite.value(), entry::Value::String("odd"));
  EXPECT_EQ(u.sev, 0);
  EXPECT_EQ(u.text, "odd");
}

TEST(Severity, BuildErrors) {
  // parse_from is missing here as well, so this also fixes that mapping errors are reported before
  // the missing field.
  EXPECT_EQ(BuildFrom("mapping:\n  info: true\n").error().Message(), "type bool cannot be parsed as a severity");
  // The outer list is unpacked into its elements; the inner one is then a single element of a type
  // that cannot be a key.
  EXPECT_EQ(BuildFrom("parse_from: body\nmapping:\n  info: [[1]]\n").error().Message(),
            "type []interface {} cannot be parsed as a severity");
  EXPECT_EQ(BuildFrom("parse_from: body\nmapping:\n  info: 1.5\n").error().Message(),
            "type float64 cannot be parsed as a severity");
  EXPECT_EQ(BuildFrom("preset: none\n").error().Message(), "missing required field 'parse_from'");
  auto p = BuildFrom("parse_from: attributes.level\n");
  ASSERT_OK(p);
  // An entry with no attributes at all, so the lookup of attributes.level fails and the message
  // carries the path as a detail.
  entry::Entry e;
  Error err = p.value().Parse(&e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(log entry does not have the expected parse_from field: {"parse_from":"attributes.level"})");
}

}  // namespace
}  // namespace kes::tramlet::helper
