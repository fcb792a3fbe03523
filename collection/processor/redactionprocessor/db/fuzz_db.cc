// libFuzzer target: the statement obfuscation over arbitrary text. The first byte picks the SQL
// dialect. An obfuscated SQL statement holds no literal at all (re-lexed, it has no string,
// number or dollar-quoted literal); a failure is only ever the unterminated-quote error. Redis,
// Memcached and JSON obfuscation never fail; obfuscated JSON is valid JSON again and obfuscating
// it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collection/processor/redactionprocessor/db/statement_obfuscator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace db = kes::redactionprocessor::db;
  if (size == 0) return 0;
  const auto dialect = static_cast<db::SQLDialect>(data[0] % 4);
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  auto sql = db::ObfuscateSQL(in, dialect);
  if (sql.ok()) {
    if (db::internal::SQLLiteralCount(*sql, dialect) != 0) __builtin_trap();
    auto again = db::ObfuscateSQL(*sql, dialect);
    if (!again.ok() || *again != *sql) __builtin_trap();
  } else if (sql.error().Message().find("unterminated") != 0) {
    __builtin_trap();
  }

  (void)db::ObfuscateRedis(in);
  const std::string mc = db::ObfuscateMemcached(in);
  if (mc.find('\n') != std::string::npos) __builtin_trap();

  if (db::IsValidJSON(in)) {
    const std::string json = db::ObfuscateJSON(in);
    if (!db::IsValidJSON(json) || db::ObfuscateJSON(json) != json) __builtin_trap();
  }
  return 0;
}
