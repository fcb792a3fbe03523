/*
 * Decides where the path classifier is applied: to values under the configured attribute keys, to
 * whole texts, and to the names of server and client spans. The configured keys are copied into a
 * set when the sanitiser is created, and the methods only read it afterwards. The span-name step
 * calls the classifier directly and uses its sanitizer argument only as an on/off switch.
 */
#include "collection/processor/redactionprocessor/url/url.h"

#include "collection/processor/redactionprocessor/url/url_classifier.h"

namespace kes::redactionprocessor::url {

Result<std::shared_ptr<const URLSanitizer>> URLSanitizer::New(const URLSanitizationConfig& config) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<URLSanitizer> s(new URLSanitizer());
  s->attributes_.insert(config.Attributes.begin(), config.Attributes.end());
  return std::shared_ptr<const URLSanitizer>(std::move(s));
}

std::string URLSanitizer::SanitizeAttributeURL(std::string_view value, std::string_view key) const {
  if (value.empty() || !attributes_.contains(std::string(key))) return std::string(value);
  return ClassifyURL(value);
}

std::string URLSanitizer::Classify(std::string_view text) const { return ClassifyURL(text); }

bool WasFullyRedacted(std::string_view path) {
  if (path.empty()) return false;
  bool any = false;
  size_t i = 0;
  // After a trailing "/" i equals the size; find then yields npos and the segment is empty, which
  // ends the loop.
  while (i <= path.size()) {
    const size_t slash = path.find('/', i);
    const std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (!seg.empty()) {
      if (seg != "*") return false;
      any = true;
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return any;
}

SpanNameChange SanitizeSpanName(ptrace::Span span, const URLSanitizer* sanitizer) {
  if (sanitizer == nullptr) return {};
  if (span.Kind() != ptrace::SpanKindServer && span.Kind() != ptrace::SpanKindClient) return {};
  const std::string_view name = span.Name();
  bool candidate = name.find('/') != std::string_view::npos;
  for (auto key : kURLAttributes) {
    if (candidate) break;
    candidate = span.Attributes().Get(key).second;
  }
  if (!candidate) return {};
  std::string got = ClassifyURL(name);
  if (got == name || WasFullyRedacted(got)) return {};
  return {std::move(got), true};
}

}  // namespace kes::redactionprocessor::url
