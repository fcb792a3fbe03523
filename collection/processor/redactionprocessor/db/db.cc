#include "collection/processor/redactionprocessor/db/db.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "collection/processor/redactionprocessor/db/statement_obfuscator.h"

namespace kes::redactionprocessor::db {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// through intact.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class SQLObfuscator final : public DatabaseObfuscator {
 public:
  explicit SQLObfuscator(const std::vector<std::string>& attributes)
      : DatabaseObfuscator(attributes, {"other_sql", "mysql", "postgresql", "mariadb", "sqlite"}) {}
  Result<std::string> Obfuscate(std::string_view text) const override {
    return ObfuscateSQL(text, SQLDialect::kDefault);
  }
  Result<std::string> ObfuscateWithSystem(std::string_view text, std::string_view system) const override {
    return ObfuscateSQL(text, DialectOf(system));
  }
};

// Serves both Redis and Valkey: the system passed by NewSet tells the two instances apart, and
// each keeps its own attribute list.
class RedisObfuscator final : public DatabaseObfuscator {
 public:
  RedisObfuscator(const std::vector<std::string>& attributes, std::string system)
      : DatabaseObfuscator(attributes, {std::move(system)}) {}
  Result<std::string> Obfuscate(std::string_view text) const override { return ObfuscateRedis(text); }
};

class MemcachedObfuscator final : public DatabaseObfuscator {
 public:
  explicit MemcachedObfuscator(const std::vector<std::string>& attributes)
      : DatabaseObfuscator(attributes, {"memcached"}) {}
  Result<std::string> Obfuscate(std::string_view text) const override { return ObfuscateMemcached(text); }
};

// MongoDB, OpenSearch and Elasticsearch: JSON queries; other text stays, with a debug entry.
class JSONObfuscator final : public DatabaseObfuscator {
 public:
  JSONObfuscator(const std::vector<std::string>& attributes, std::string system, std::string invalid_message,
                 const log::Logger& logger)
      : DatabaseObfuscator(attributes, {std::move(system)}),
        invalid_message_(std::move(invalid_message)),
        logger_(logger) {}
  Result<std::string> Obfuscate(std::string_view text) const override {
    if (!IsValidJSON(text)) {
      logger_.Debug(invalid_message_);
      return std::string(text);
    }
    return ObfuscateJSON(text);
  }

 private:
  std::string invalid_message_;
  log::Logger logger_;
};

}  // namespace

DatabaseObfuscator::DatabaseObfuscator(const std::vector<std::string>& attributes, std::vector<std::string> systems)
    : attributes_(attributes.begin(), attributes.end()) {
  // Stored in lower case because the lookups pass a system that has been through Lower.
  for (const auto& s : systems) systems_.insert(Lower(s));
}

// A borrowed set, given back when the lease ends.
class Obfuscator::Lease {
 public:
  // Borrowing in the constructor and returning in the destructor covers every exit, including
  // early error returns. The owner must outlive the lease.
  explicit Lease(const Obfuscator& o) : owner_(o), set_(o.Borrow()) {}
  ~Lease() { owner_.GiveBack(std::move(set_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  const ObfuscatorSet& set() const { return *set_; }

 private:
  const Obfuscator& owner_;
  std::unique_ptr<ObfuscatorSet> set_;
};

std::shared_ptr<const Obfuscator> Obfuscator::New(log::Logger logger, const DBSanitizerConfig& config) {
  std::shared_ptr<Obfuscator> o(new Obfuscator());
  o->config_ = config;
  o->logger_ = std::move(logger);
  const auto& c = config;
  // Being enabled is enough here, since span names are matched by system and need no attribute
  // list.
  o->has_obfuscators_ = c.SQLConfig.Enabled || c.RedisConfig.Enabled || c.ValkeyConfig.Enabled ||
                        c.MemcachedConfig.Enabled || c.MongoConfig.Enabled || c.OpenSearchConfig.Enabled ||
                        c.ESConfig.Enabled;
  auto processes = [](const KindConfig& k) { return k.Enabled && !k.Attributes.empty(); };
  o->process_attributes_enabled_ = processes(c.SQLConfig) || processes(c.RedisConfig) ||
                                   processes(c.ValkeyConfig) || processes(c.MemcachedConfig) ||
                                   processes(c.MongoConfig);
  o->allow_fallback_without_system_ = c.AllowFallbackWithoutSystem;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 2. With 8
  // hardware threads, up to 16 idle sets are kept.
  o->max_idle_ = std::max(2u, 2 * std::thread::hardware_concurrency());
  return o;
}

Obfuscator::~Obfuscator() = default;

std::unique_ptr<ObfuscatorSet> Obfuscator::NewSet() const {
  auto set = std::make_unique<ObfuscatorSet>();
  const auto& c = config_;
  static const std::vector<std::string> kNoAttributes;
  if (c.SQLConfig.Enabled) set->push_back(std::make_unique<SQLObfuscator>(c.SQLConfig.Attributes));
  if (c.RedisConfig.Enabled) set->push_back(std::make_unique<RedisObfuscator>(c.RedisConfig.Attributes, "redis"));
  if (c.ValkeyConfig.Enabled) set->push_back(std::make_unique<RedisObfuscator>(c.ValkeyConfig.Attributes, "valkey"));
  if (c.MemcachedConfig.Enabled) set->push_back(std::make_unique<MemcachedObfuscator>(c.MemcachedConfig.Attributes));
  if (c.MongoConfig.Enabled) {
    set->push_back(std::make_unique<JSONObfuscator>(c.MongoConfig.Attributes, "mongodb",
                                                    "mongo span name not obfuscated due to invalid JSON input", logger_));
  }
  if (c.OpenSearchConfig.Enabled) {
    set->push_back(std::make_unique<JSONObfuscator>(
        kNoAttributes, "opensearch", "opensearch span name not obfuscated due to invalid JSON input", logger_));
  }
  if (c.ESConfig.Enabled) {
    set->push_back(std::make_unique<JSONObfuscator>(
        kNoAttributes, "elasticsearch", "elasticsearch span name not obfuscated due to invalid JSON input", logger_));
  }
  return set;
}

std::unique_ptr<ObfuscatorSet> Obfuscator::Borrow() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto set = std::move(idle_.back());
      idle_.pop_back();
      return set;
    }
  }
  // The lock is already released here, so building a set does not hold up other threads. A caller
  // never waits for a set to come back, so more than max_idle_ may be in use at once.
  return NewSet();
}

void Obfuscator::GiveBack(std::unique_ptr<ObfuscatorSet> set) const {
  std::lock_guard lock(mu_);
  // The cap bounds the idle sets only; a surplus set is destroyed with the parameter.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(set));
}

size_t Obfuscator::IdleSets() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

Result<std::string> Obfuscator::Obfuscate(std::string_view text) const {
  if (!has_obfuscators_) return std::string(text);
  Lease lease(*this);
  std::string cur(text);
  for (const auto& o : lease.set()) {
    auto r = o->Obfuscate(cur);
    // The first failure drops the work so far, so the caller gets an error and not partly
    // processed text.
    if (!r.ok()) return r.error();
    cur = std::move(r).value();
  }
  return cur;
}

Result<std::string> Obfuscator::ObfuscateAttribute(std::string_view text, std::string_view key,
                                                   std::string_view system) const {
  if (!process_attributes_enabled_) return std::string(text);
  Lease lease(*this);
  if (!system.empty()) {
    const std::string sys = Lower(system);
    for (const auto& o : lease.set()) {
      if (o->SupportsSystem(sys) && o->ShouldProcessAttribute(key)) return o->ObfuscateWithSystem(text, sys);
    }
    // A system that is named but not matched ends here and does not reach the fallback below.
    return std::string(text);
  }
  if (!allow_fallback_without_system_) return std::string(text);
  std::string cur(text);
  for (const auto& o : lease.set()) {
    if (!o->ShouldProcessAttribute(key)) continue;
    auto r = o->Obfuscate(cur);
    if (!r.ok()) return r.error();
    cur = std::move(r).value();
  }
  return cur;
}

// Takes no attribute key, so it also works for kinds whose attribute list is empty. An empty
// system returns the text before any set is borrowed.
Result<std::string> Obfuscator::ObfuscateWithSystem(std::string_view text, std::string_view system) const {
  if (!has_obfuscators_ || system.empty()) return std::string(text);
  const std::string sys = Lower(system);
  Lease lease(*this);
  for (const auto& o : lease.set()) {
    if (o->SupportsSystem(sys)) return o->ObfuscateWithSystem(text, sys);
  }
  return std::string(text);
}

std::string GetDBSystem(pcommon::Map attributes) {
  auto lower_of = [&](std::string_view key) -> std::string {
    auto [v, ok] = attributes.Get(key);
    if (!ok || v.Type() != pcommon::ValueType::Str) return "";
    return Lower(v.Str());
  };
  // db.system.name takes precedence; db.system is read when the first is absent, not a string or
  // empty. An empty result means that the system is unknown.
  std::string s = lower_of("db.system.name");
  if (s.empty()) s = lower_of("db.system");
  return s;
}

Result<SpanNameChange> SanitizeSpanName(ptrace::Span span, const Obfuscator* obfuscator) {
  if (obfuscator == nullptr || !obfuscator->HasObfuscators()) return SpanNameChange{};
  const auto kind = span.Kind();
  // Producer, consumer and unspecified spans keep their names.
  if (kind != ptrace::SpanKindInternal && kind != ptrace::SpanKindServer && kind != ptrace::SpanKindClient) {
    return SpanNameChange{};
  }
  const std::string system = GetDBSystem(span.Attributes());
  // The fallback setting plays no part here: without a system the name stays as it is.
  if (system.empty()) return SpanNameChange{};
  auto r = obfuscator->ObfuscateWithSystem(span.Name(), system);
  if (!r.ok()) return r.error();
  // An identical result is reported as no change.
  if (*r == span.Name()) return SpanNameChange{};
  return SpanNameChange{std::move(r).value(), true};
}

}  // namespace kes::redactionprocessor::db
