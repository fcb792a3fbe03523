// The statement-obfuscation engine behind the database sanitiser: literal values in SQL
// statements, Redis and Memcached commands and JSON queries are replaced so that no value given by
// an application survives, while the statement's shape stays readable.
//
// - SQL (obfuscation only, no normalisation): string, numeric, hex, bit and dollar-quoted
//   literals become "?"; digits inside identifiers become "?" (users_2024 -> users_?); a
//   dollar-quoted body is obfuscated as SQL itself (nested up to 8 levels, deeper ones become
//   "?"); comments are dropped (they may carry values); aliases, keywords, placeholders and white
//   space stay. The dialect decides whether backslashes escape in strings and whether "..." is a
//   string (MySQL) or an identifier. An unterminated quote fails; nothing else does.
// - Redis: per command line, the values of the commands that carry values become "?" (AUTH,
//   SET, HSET, LPUSH, MSET, ZADD, CONFIG SET, ...); keys, options and other commands stay.
// - Memcached: the command line stays, the data block after it is dropped.
// - JSON queries: every string value, number, true, false and null becomes "?"; keys and the
//   structure stay. Only for valid JSON (see IsValidJSON).
//
// Stateless: one engine may serve any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace kes::redactionprocessor::db {

enum class SQLDialect { kDefault, kMySQL, kPostgres, kSQLite };

// The dialect of a lower-cased database system name ("mysql" and "mariadb" are MySQL,
// "postgresql" Postgres, "sqlite" SQLite, anything else the default).
SQLDialect DialectOf(std::string_view system);

// Fails with "unterminated string literal", "unterminated quoted identifier" or "unterminated
// dollar-quoted string" (each followed by " at offset <n>").
Result<std::string> ObfuscateSQL(std::string_view query, SQLDialect dialect);
std::string ObfuscateRedis(std::string_view command);
std::string ObfuscateMemcached(std::string_view command);
// For a text that IsValidJSON accepts; any other text is returned unchanged.
std::string ObfuscateJSON(std::string_view json);

// Not empty after trimming white space, and the whole text is one well-formed JSON value.
bool IsValidJSON(std::string_view text);

namespace internal {
// The number of literal tokens (strings, numbers, dollar-quoted bodies) the SQL lexer finds in
// text, or -1 when the text does not lex. An obfuscated statement has none: the fuzz target checks
// that property on every statement it obfuscates.
int SQLLiteralCount(std::string_view text, SQLDialect dialect);
}  // namespace internal

}  // namespace kes::redactionprocessor::db
