// The database sanitiser of the redaction processor: which statement obfuscation applies to which
// value, chosen by the database system the telemetry names ("db.system.name", else "db.system")
// and by the attribute key.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/result.h"
#include "core/log/logger.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::redactionprocessor::db {

// One kind of database: whether it is on and the attribute keys (exact) whose values it
// obfuscates.
struct KindConfig {
  bool Enabled = false;
  std::vector<std::string> Attributes;

  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
    v("attributes", Attributes);
  }
};

// The db_sanitizer section. The attributes of opensearch and es are accepted and not used.
struct DBSanitizerConfig {
  KindConfig SQLConfig;
  KindConfig RedisConfig;
  KindConfig ValkeyConfig;
  KindConfig MemcachedConfig;
  KindConfig MongoConfig;
  KindConfig OpenSearchConfig;
  KindConfig ESConfig;
  // Unset counts as true.
  std::optional<bool> SanitizeSpanName;
  // Not a key: on only for logs, where values without a database system pass through every kind
  // that lists their key.
  bool AllowFallbackWithoutSystem = false;

  template <class V>
  void Visit(V& v) {
    v("sql", SQLConfig);
    v("redis", RedisConfig);
    v("valkey", ValkeyConfig);
    v("memcached", MemcachedConfig);
    v("mongo", MongoConfig);
    v("opensearch", OpenSearchConfig);
    v("es", ESConfig);
    // Not a kind: whether span names are obfuscated by their database system too.
    v("sanitize_span_name", SanitizeSpanName);
  }
};

// One kind's treatment of values (SQL, Redis, Valkey, Memcached, MongoDB, OpenSearch,
// Elasticsearch). Only SQL fails.
class DatabaseObfuscator {
 public:
  virtual ~DatabaseObfuscator() = default;
  // The whole-value treatment.
  virtual Result<std::string> Obfuscate(std::string_view text) const = 0;
  // The treatment for a value known to belong to that (lower-cased) system.
  virtual Result<std::string> ObfuscateWithSystem(std::string_view text, std::string_view system) const {
    return Obfuscate(text);
  }
  // The whole-value treatment when the key is in the kind's attribute set, else the text.
  Result<std::string> ObfuscateAttribute(std::string_view text, std::string_view key) const {
    if (!ShouldProcessAttribute(key)) return std::string(text);
    return Obfuscate(text);
  }
  bool ShouldProcessAttribute(std::string_view key) const { return attributes_.contains(std::string(key)); }
  bool SupportsSystem(std::string_view system) const {
    return !systems_.empty() && !system.empty() && systems_.contains(std::string(system));
  }

 protected:
  DatabaseObfuscator(const std::vector<std::string>& attributes, std::vector<std::string> systems);

 private:
  std::unordered_set<std::string> attributes_;
  std::unordered_set<std::string> systems_;
};

// One obfuscator per enabled kind, in the order sql, redis, valkey, memcached, mongo,
// opensearch, es.
using ObfuscatorSet = std::vector<std::unique_ptr<DatabaseObfuscator>>;

// Built once per processor; any number of threads may call it. Each call borrows a set from the
// pool (a new one when none is free) and gives it back on every way out.
class Obfuscator {
 public:
  // Never fails; without a logger, one that discards everything.
  static std::shared_ptr<const Obfuscator> New(log::Logger logger, const DBSanitizerConfig& config);
  ~Obfuscator();

  // At least one kind is enabled.
  bool HasObfuscators() const { return has_obfuscators_; }

  // Every enabled kind in order, each on the previous one's result; the first error ends it.
  Result<std::string> Obfuscate(std::string_view text) const;
  // The attribute step for a value under key in a map whose database system is system.
  Result<std::string> ObfuscateAttribute(std::string_view text, std::string_view key, std::string_view system) const;
  // The treatment of the first kind supporting system; the text when none does.
  Result<std::string> ObfuscateWithSystem(std::string_view text, std::string_view system) const;

  // Idle sets kept for reuse; more are built on demand and dropped when given back to a full pool.
  size_t IdleSets() const;

 private:
  class Lease;
  Obfuscator() = default;
  std::unique_ptr<ObfuscatorSet> Borrow() const;
  void GiveBack(std::unique_ptr<ObfuscatorSet> set) const;
  std::unique_ptr<ObfuscatorSet> NewSet() const;

  DBSanitizerConfig config_;
  log::Logger logger_;
  bool has_obfuscators_ = false;
  bool process_attributes_enabled_ = false;
  bool allow_fallback_without_system_ = false;
  size_t max_idle_ = 0;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<ObfuscatorSet>> idle_;
};

// The lower-cased string value of "db.system.name", or when that gives the empty text, of
// "db.system"; else the empty text.
std::string GetDBSystem(pcommon::Map attributes);

struct SpanNameChange {
  std::string name;
  bool changed = false;
};

// The database step for a span name: only internal, server and client spans with a database
// system; the name obfuscated for that system, changed when it differs. SQL errors are returned.
Result<SpanNameChange> SanitizeSpanName(ptrace::Span span, const Obfuscator* obfuscator);

}  // namespace kes::redactionprocessor::db
