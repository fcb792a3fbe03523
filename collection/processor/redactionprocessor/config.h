// The redaction processor's configuration. The defaults are those of an all-empty record: no key
// is allowed (so every attribute but the summary keys is removed), nothing is hashed, no summary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collection/processor/redactionprocessor/db/db.h"
#include "collection/processor/redactionprocessor/url/url.h"
#include "core/base/error.h"
#include "core/config/configopaque/opaque.h"

namespace kes::redactionprocessor {

// "md5", "sha1", "sha3", "hmac-sha256", "hmac-sha512" or the empty text (none). Decoding
// lower-cases the text first.
class HashFunction {
 public:
  static constexpr bool kTextKind = true;

  HashFunction() = default;
  HashFunction(std::string name) : name_(std::move(name)) {}  // NOLINT: implicit like the text it holds
  HashFunction(const char* name) : name_(name) {}             // NOLINT

  // Fails with "unknown HashFunction <text>, allowed functions are sha1, sha3, md5, hmac-sha256
  // and hmac-sha512" (the lower-cased text).
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return name_; }
  const std::string& RawText() const { return name_; }
  const std::string& Name() const { return name_; }
  bool IsHMAC() const { return name_ == "hmac-sha256" || name_ == "hmac-sha512"; }

  friend bool operator==(const HashFunction&, const HashFunction&) = default;

 private:
  std::string name_;
};

struct Config {
  bool AllowAllKeys = false;
  std::vector<std::string> AllowedKeys;
  std::vector<std::string> IgnoredKeys;
  std::vector<std::string> IgnoredKeyPatterns;
  std::vector<std::string> BlockedKeyPatterns;
  std::vector<std::string> BlockedValues;
  std::vector<std::string> AllowedValues;
  bool RedactAllTypes = false;
  HashFunction HashFunctionName;
  // The key of the two HMAC functions; never logged or printed.
  configopaque::String HMACKey;
  // "debug": keys and counts; "info": counts; anything else: none.
  std::string Summary;
  db::DBSanitizerConfig DBSanitizer;
  url::URLSanitizationConfig URLSanitizer;

  template <class V>
  void Visit(V& v) {
    v("allow_all_keys", AllowAllKeys);
    v("allowed_keys", AllowedKeys);
    v("ignored_keys", IgnoredKeys);
    v("ignored_key_patterns", IgnoredKeyPatterns);
    v("blocked_key_patterns", BlockedKeyPatterns);
    v("blocked_values", BlockedValues);
    v("allowed_values", AllowedValues);
    v("redact_all_types", RedactAllTypes);
    v("hash_function", HashFunctionName);
    v("hmac_key", HMACKey);
    v("summary", Summary);
    v("db_sanitizer", DBSanitizer);
    v("url_sanitizer", URLSanitizer);
  }

  // For the HMAC functions only: "hmac_key must not be empty when hash_function is \"<f>\"", or
  // "hmac_key must be at least <32|64> bytes long for \"<f>\", got <n> bytes".
  Error Validate() const;
};

}  // namespace kes::redactionprocessor
