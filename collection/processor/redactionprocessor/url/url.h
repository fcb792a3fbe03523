// The URL sanitiser of the redaction processor: URL paths in chosen attributes, and span names of
// server and client spans that look like URLs, have their variable segments replaced by "*".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/result.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::redactionprocessor::url {

// The url_sanitizer section.
struct URLSanitizationConfig {
  bool Enabled = false;
  // Attribute keys (exact) whose values are sanitised.
  std::vector<std::string> Attributes;
  // Unset counts as true.
  std::optional<bool> SanitizeSpanName;

  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
    v("attributes", Attributes);
    v("sanitize_span_name", SanitizeSpanName);
  }
};

// The attributes whose presence makes a span name a URL candidate.
inline constexpr std::string_view kURLAttributes[] = {
    "http.route", "http.request.method", "http.request.method_original", "http.response.status_code",
    "url.full",   "http.scheme",         "http.target",                  "http.method",
    "http.url",
};

// Immutable after creation; any number of threads may call it.
class URLSanitizer {
 public:
  // Fails with "unable to create cluster URL classifier: <cause>" (the classifier needs no
  // set-up, so it does not fail today).
  static Result<std::shared_ptr<const URLSanitizer>> New(const URLSanitizationConfig& config);

  // The classified value when the value is not empty and the key is one of the attributes.
  std::string SanitizeAttributeURL(std::string_view value, std::string_view key) const;
  // The classifier itself, for whole values (log bodies).
  std::string Classify(std::string_view text) const;

 private:
  URLSanitizer() = default;
  std::unordered_set<std::string> attributes_;
};

// A span name the URL step changed (changed false: keep the name).
struct SpanNameChange {
  std::string name;
  bool changed = false;
};

// Server and client spans that carry a URL attribute or whose name holds "/": the classified
// name, unless it equals the name or was fully redacted.
SpanNameChange SanitizeSpanName(ptrace::Span span, const URLSanitizer* sanitizer);

// Not empty, and split at "/" every non-empty segment is "*" and at least one is.
bool WasFullyRedacted(std::string_view path);

}  // namespace kes::redactionprocessor::url
