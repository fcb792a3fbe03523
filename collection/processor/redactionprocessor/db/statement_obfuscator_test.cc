#include "collection/processor/redactionprocessor/db/statement_obfuscator.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/testmain/status_matchers.h"

namespace kes::redactionprocessor::db {
namespace {

// The cases pin what counts as part of a literal. A minus sign is not, so -7 becomes -?, while the
// prefix in x'ff' or N'text' is swallowed with the string. Dropping a comment leaves the blanks
// and the newline around it, which is why some expected texts hold two spaces or a trailing one.
TEST(SQL, LiteralsReplacedShapeKept) {
  struct Case {
    SQLDialect dialect;
    std::string in, want;
  };
  const Case cases[] = {
      {SQLDialect::kDefault, "SELECT * FROM users WHERE id = 42", "SELECT * FROM users WHERE id = ?"},
      {SQLDialect::kDefault, "select name from t where a='x' and b=3.5e-2 and c = -7",
       "select name from t where a=? and b=? and c = -?"},
      {SQLDialect::kDefault, "SELECT u.name AS n FROM users_2024 u", "SELECT u.name AS n FROM users_? u"},
      {SQLDialect::kDefault, "INSERT INTO t (a, b) VALUES ('it''s', 0xFF)", "INSERT INTO t (a, b) VALUES (?, ?)"},
      {SQLDialect::kDefault, "SELECT 'a\\'b' FROM t", "SELECT ? FROM t"},
      {SQLDialect::kDefault, "SELECT 1 -- secret 'x'\nFROM t /* 'y' 7 */ WHERE b = ?",
       "SELECT ? \nFROM t  WHERE b = ?"},
      {SQLDialect::kDefault, "SELECT $1, :name, ? FROM t", "SELECT $?, :name, ? FROM t"},
      {SQLDialect::kDefault, "SELECT .5, 1.", "SELECT ?, ?"},
      {SQLDialect::kDefault, "SELECT \"Col1\" FROM \"T\"", "SELECT \"Col?\" FROM \"T\""},
      {SQLDialect::kDefault, "SELECT x'ff', N'text', b'01', E'a\\'b'", "SELECT ?, ?, ?, ?"},
      {SQLDialect::kDefault, "", ""},
      {SQLDialect::kMySQL, "SELECT \"secret\" FROM `tbl1` # note 'x'", "SELECT ? FROM `tbl?` "},
      {SQLDialect::kMySQL, "SELECT 'a\\'b'", "SELECT ?"},
      {SQLDialect::kPostgres, "SELECT 'a\\', \"id\" FROM t", "SELECT ?, \"id\" FROM t"},
      {SQLDialect::kPostgres,
       "CREATE FUNCTION f() RETURNS int AS $body$ SELECT 'x' || 42 $body$ LANGUAGE sql",
       "CREATE FUNCTION f() RETURNS int AS $body$ SELECT ? || ? $body$ LANGUAGE sql"},
      {SQLDialect::kPostgres, "SELECT $$a 'b' 3$$", "SELECT $$a ? ?$$"},
      {SQLDialect::kPostgres, "SELECT s3$$x 1$$", "SELECT s?$$x ?$$"},
      {SQLDialect::kSQLite, "SELECT 'a\\' FROM t", "SELECT ? FROM t"},
  };
  // The trace names the failing input, since all cases share the same assertions. ASSERT_OK ends
  // the whole test at the first failure, because *got may be read only on success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ObfuscateSQL(c.in, c.dialect);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
    // Zero proves two things: the output holds no literal, and it still lexes, as a text that does
    // not would give -1.
    EXPECT_EQ(internal::SQLLiteralCount(*got, c.dialect), 0);
  }
}

// Offsets count bytes from the start of the whole statement, also for errors inside a
// dollar-quoted body. In "SELECT $a$ 'x $a$" the body starts at 10 and its open quote is reported
// at 11. The body ends at the closing tag, so that quote cannot run on past it.
TEST(SQL, UnterminatedQuotesFail) {
  struct Case {
    SQLDialect dialect;
    std::string in, error;
  };
  const Case cases[] = {
      {SQLDialect::kDefault, "SELECT 'abc", "unterminated string literal at offset 7"},
      {SQLDialect::kDefault, "SELECT \"abc", "unterminated quoted identifier at offset 7"},
      {SQLDialect::kDefault, "SELECT `abc", "unterminated quoted identifier at offset 7"},
      {SQLDialect::kPostgres, "SELECT $t$ abc", "unterminated dollar-quoted string at offset 7"},
      {SQLDialect::kPostgres, "SELECT $a$ 'x $a$", "unterminated string literal at offset 11"},
      // Found by the fuzz target: "$$" after an identifier opens a dollar quote, even when the
      // identifier ends in a digit.
      {SQLDialect::kDefault, "SELECT S3$$/x", "unterminated dollar-quoted string at offset 9"},
      // A backslash escapes the closing quote under MySQL rules, not under SQLite's.
      {SQLDialect::kMySQL, "SELECT 'a\\'", "unterminated string literal at offset 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ObfuscateSQL(c.in, c.dialect);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // The same text as the last MySQL case: here the backslash is an ordinary character, so 'a\' is
  // a complete string.
  EXPECT_OK(ObfuscateSQL("SELECT 'a\\'", SQLDialect::kSQLite));
}

// Goes past the nesting limit of eight with twelve levels. The exact output is left open; what
// must hold is that no literal survives at any depth and that something was replaced.
TEST(SQL, DeepDollarNestingBecomesOneLiteral) {
  std::string q = "x";
  for (int i = 0; i < 12; ++i) {
    // Every level needs a tag of its own length, $a$ inside $aa$ inside $aaa$. With a repeated tag
    // the inner opening would close the outer body and nothing would nest.
    const std::string tag = "$" + std::string(i + 1, 'a') + "$";
    // Wraps the previous text, so the highest number ends up outermost: after two rounds q is $aa$
    // '1' $a$ '0' x $a$ $aa$.
    q = tag + " '" + std::to_string(i) + "' " + q + " " + tag;
  }
  auto got = ObfuscateSQL("SELECT " + q, SQLDialect::kPostgres);
  ASSERT_OK(got);
  EXPECT_EQ(internal::SQLLiteralCount(*got, SQLDialect::kPostgres), 0);
  EXPECT_NE(got->find('?'), std::string::npos);
}

TEST(SQL, Dialects) {
  EXPECT_EQ(DialectOf("mysql"), SQLDialect::kMySQL);
  EXPECT_EQ(DialectOf("mariadb"), SQLDialect::kMySQL);
  EXPECT_EQ(DialectOf("postgresql"), SQLDialect::kPostgres);
  EXPECT_EQ(DialectOf("sqlite"), SQLDialect::kSQLite);
  EXPECT_EQ(DialectOf("other_sql"), SQLDialect::kDefault);
}

// Shows where one ? stands for several arguments and where each value gets its own. LPUSH and EVAL
// collapse the whole tail, while HSET, MSET and ZADD alternate, keeping fields, keys and scores.
// Lines are separate commands and keep their own \n or \r\n. An unclosed quote in the key position
// leaves the text as it is, but in the value position everything from the quote on becomes one ?.
TEST(Redis, ValuesHiddenKeysKept) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"AUTH my-password", "AUTH ?"},
      {"auth user pass", "auth ?"},
      {"SET key value EX 10", "SET key ? EX 10"},
      {"SET \"my key\" \"secret value\"", "SET \"my key\" ?"},
      {"GET key", "GET key"},
      {"HSET h f1 v1 f2 v2", "HSET h f1 ? f2 ?"},
      {"MSET a 1 b 2", "MSET a ? b ?"},
      {"LPUSH list a b c", "LPUSH list ?"},
      {"LSET list 0 value", "LSET list 0 ?"},
      {"SETEX k 10 v", "SETEX k 10 ?"},
      {"LINSERT l BEFORE pivot value", "LINSERT l BEFORE ?"},
      {"ZADD z NX 1 m1 2 m2", "ZADD z NX 1 ? 2 ?"},
      {"CONFIG SET requirepass s3cret", "CONFIG SET requirepass ?"},
      {"CONFIG GET maxmemory", "CONFIG GET maxmemory"},
      {"EVAL \"return 1\" 1 key arg1 arg2", "EVAL \"return 1\" 1 key ?"},
      {"HELLO 3 AUTH user pass SETNAME c", "HELLO 3 AUTH ? ? SETNAME c"},
      {"SET k v\nAUTH p\r\nGET k", "SET k ?\nAUTH ?\r\nGET k"},
      {"SET 'unterminated value", "SET 'unterminated value"},
      {"SET k 'unterminated value", "SET k ?"},
      {"", ""},
      {"   ", "   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ObfuscateRedis(c.in), c.want);
  }
}

// The cut falls before the first line break, so the \r\n that ends the command line goes too; a
// command without a data block comes back whole.
TEST(Memcached, CommandLineKeptDataDropped) {
  EXPECT_EQ(ObfuscateMemcached("set mykey 0 60 5\r\nhello\r\n"), "set mykey 0 60 5");
  EXPECT_EQ(ObfuscateMemcached("get mykey"), "get mykey");
  EXPECT_EQ(ObfuscateMemcached(""), "");
}

// Numbers, booleans and null turn into the quoted string "?", since a bare ? would not be valid
// JSON. The escaped quotes in k\"ey and v\"al check that a string does not end early, and the
// original spacing is kept.
TEST(JSON, ValuesHiddenKeysKept) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"find": "users", "filter": {"age": {"$gt": 30}, "name": "bob"}})",
       R"({"find": "?", "filter": {"age": {"$gt": "?"}, "name": "?"}})"},
      {R"({"query":{"match":{"title":"secret"}},"size":10,"ok":true,"n":null})",
       R"({"query":{"match":{"title":"?"}},"size":"?","ok":"?","n":"?"})"},
      {R"(["a", 1, {"k\"ey": "v\"al"}])", R"(["?", "?", {"k\"ey": "?"}])"},
      {R"(-1.5e3)", R"("?")"},
      {"not json", "not json"},
      {"  ", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ObfuscateJSON(c.in), c.want);
  }
}

// A bare scalar counts as a document and white space around it is fine, but a second value after
// the first is not.
TEST(JSON, Validity) {
  EXPECT_TRUE(IsValidJSON(" {\"a\": 1} "));
  EXPECT_TRUE(IsValidJSON("1"));
  EXPECT_FALSE(IsValidJSON(""));
  EXPECT_FALSE(IsValidJSON(" \n\t"));
  EXPECT_FALSE(IsValidJSON("{\"a\": 1"));
  EXPECT_FALSE(IsValidJSON("{} {}"));
  // Besides being unclosed, this nests deeply enough to overflow the stack of a parser that
  // recurses once per bracket without a limit.
  EXPECT_FALSE(IsValidJSON(std::string(100000, '[')));
}

}  // namespace
}  // namespace kes::redactionprocessor::db
