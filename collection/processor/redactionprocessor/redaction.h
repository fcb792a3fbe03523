// The behaviour of the redaction processor: in every attribute map it visits it removes the keys
// that are not allowed, masks or hashes what blocked patterns match, leaves ignored keys and
// allowed values alone, runs the URL and database sanitisers, and records what it did in summary
// attributes; log bodies are redacted recursively and span names sanitised. Edits in place.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collection/internal/common/digest/digest.h"
#include "collection/internal/common/regex/regex.h"
#include "collection/processor/redactionprocessor/config.h"
#include "collection/processor/redactionprocessor/db/db.h"
#include "collection/processor/redactionprocessor/url/url.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/log/logger.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::redactionprocessor {

// The summary attributes.
inline constexpr std::string_view kRedactedKeys = "redaction.redacted.keys";
inline constexpr std::string_view kRedactedCount = "redaction.redacted.count";
inline constexpr std::string_view kMaskedKeys = "redaction.masked.keys";
inline constexpr std::string_view kMaskedCount = "redaction.masked.count";
inline constexpr std::string_view kAllowedKeys = "redaction.allowed.keys";
inline constexpr std::string_view kAllowedCount = "redaction.allowed.count";
inline constexpr std::string_view kIgnoredCount = "redaction.ignored.count";
inline constexpr std::string_view kBodyRedactedKeys = "redaction.body.redacted.keys";
inline constexpr std::string_view kBodyRedactedCount = "redaction.body.redacted.count";
inline constexpr std::string_view kBodyMaskedKeys = "redaction.body.masked.keys";
inline constexpr std::string_view kBodyMaskedCount = "redaction.body.masked.count";
inline constexpr std::string_view kBodyAllowedKeys = "redaction.body.allowed.keys";
inline constexpr std::string_view kBodyAllowedCount = "redaction.body.allowed.count";
inline constexpr std::string_view kBodyIgnoredCount = "redaction.body.ignored.count";

// Body values nested deeper than this are masked whole instead of being walked.
inline constexpr int kMaxBodyDepth = 64;

// Fixed after creation; any number of pipeline threads may call it at once.
class Redaction {
 public:
  // Fails with "failed to process ignore keys list: ...", "failed to process block list: ...",
  // "failed to process block keys list: ...", "failed to process allow list: ..." (each wrapping
  // "error compiling regex in list: <cause>") or "failed to create URL sanitizer: <cause>".
  // Logs a warning for the unkeyed digests md5, sha1 and sha3.
  static Result<std::shared_ptr<const Redaction>> New(const Context& ctx, const Config& config, log::Logger logger);

  // Redact in place and return the same container; never fail.
  Result<ptrace::Traces> ProcessTraces(const Context& ctx, const ptrace::Traces& td) const;
  Result<plog::Logs> ProcessLogs(const Context& ctx, const plog::Logs& ld) const;
  Result<pmetric::Metrics> ProcessMetrics(const Context& ctx, const pmetric::Metrics& md) const;

  // One attribute map, with its summaries.
  void ProcessAttrs(pcommon::Map attrs) const;
  // A log body; its summaries go to the record's attributes.
  void ProcessLogBody(pcommon::Value body, pcommon::Map record_attributes) const;
  // The span name, after the span's attributes were processed.
  void SanitizeSpanName(ptrace::Span span) const;

  // Every match of re in text replaced by "****" or the configured digest of the matched text.
  std::string MaskValue(std::string_view text, const RE2& re) const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using KeySet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
  // The names one pass collected for its summaries.
  struct Names {
    std::vector<std::string> redacted, masked, allowed, ignored;
  };

  Redaction() = default;

  bool ShouldIgnoreKey(std::string_view key) const;
  bool IsAllowedKey(std::string_view key) const;
  bool ShouldMaskKey(std::string_view key) const;
  bool ShouldAllowValue(std::string_view text) const;
  std::string Replacement(std::string_view matched) const;
  std::string MaskBlockedValues(std::string_view text) const;
  std::string ProcessStringValueForAttribute(std::string_view value, std::string_view key,
                                             std::string_view db_system) const;
  std::string ProcessStringValueForLogBody(std::string_view value) const;
  void RedactBody(pcommon::Value v, const std::string& path, int depth, Names& names) const;
  void RedactBodyMap(pcommon::Map m, const std::string& path, int depth, Names& names) const;
  void AddMetaAttrs(std::vector<std::string>& names, pcommon::Map attrs, std::string_view keys_attr,
                    std::string_view count_attr) const;

  Config config_;
  log::Logger logger_;
  KeySet allow_list_;
  KeySet ignore_list_;
  std::vector<regex::Regexp> ignore_key_regex_list_;
  std::vector<regex::Regexp> block_regex_list_;
  std::vector<regex::Regexp> allow_regex_list_;
  std::vector<regex::Regexp> block_key_regex_list_;
  regex::Regexp whole_value_;
  const EVP_MD* digest_ = nullptr;
  bool hmac_ = false;
  bool summary_debug_ = false;
  bool summary_counts_ = false;
  std::shared_ptr<const url::URLSanitizer> url_sanitizer_;
  std::shared_ptr<const db::Obfuscator> db_obfuscator_;
};

}  // namespace kes::redactionprocessor
