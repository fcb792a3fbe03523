/*
 * Removes attributes whose keys are not allowed, masks blocked values, and records on the same
 * telemetry how much was touched. Redaction::New compiles the configuration once; after that the
 * methods are const and edit the data in place through pdata handles. The Process methods for
 * traces, logs and metrics walk their tree and call ProcessAttrs at the resource, scope and item
 * levels. Log bodies also go through RedactBody and RedactBodyMap, which call each other, and span
 * names through SanitizeSpanName. Key names are gathered during a walk and written by AddMetaAttrs
 * only after it.
 */
#include "collection/processor/redactionprocessor/redaction.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/log/field.h"

namespace kes::redactionprocessor {

namespace {

constexpr std::string_view kMask = "****";

// Stops at the first pattern that does not compile; the caller adds which list it came from.
Result<std::vector<regex::Regexp>> MakeRegexList(const std::vector<std::string>& patterns) {
  std::vector<regex::Regexp> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) {
    auto re = regex::Compile(p);
    if (!re.ok()) return Wrap(re.error(), "error compiling regex in list");
    out.push_back(std::move(re).value());
  }
  return out;
}

// The match is unanchored, so a key pattern id also hits width; patterns need ^ and $ to mean the
// whole text. An empty list matches nothing.
bool AnyMatch(const std::vector<regex::Regexp>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [&](const regex::Regexp& re) { return RE2::PartialMatch(text, *re); });
}

// The length of the UTF-8 sequence starting at s[i] (1 for a byte that starts none).
size_t RuneLength(std::string_view s, size_t i) {
  // The high bits of the first byte give the length: 0xC3 shifted right by 5 is 6, so two bytes
  // are expected. A sequence cut off by the end of the text, or one with a wrong continuation
  // byte, counts as 1, so the caller still moves forward.
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back(',');
    out += n;
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const Redaction>> Redaction::New(const Context& ctx, const Config& config, log::Logger logger) {
  std::shared_ptr<Redaction> r(new Redaction());
  r->config_ = config;
  r->logger_ = std::move(logger);
  r->allow_list_.insert(config.AllowedKeys.begin(), config.AllowedKeys.end());
  // These summary attributes must pass the allow list, or a second redaction processor further
  // down the pipeline would remove the ones the first had written.
  for (auto k : {kRedactedKeys, kRedactedCount, kMaskedKeys, kMaskedCount, kIgnoredCount}) {
    r->allow_list_.emplace(k);
  }
  r->ignore_list_.insert(config.IgnoredKeys.begin(), config.IgnoredKeys.end());

  struct List {
    const std::vector<std::string>& patterns;
    std::vector<regex::Regexp>& out;
    std::string_view context;
  };
  const List lists[] = {
      {config.IgnoredKeyPatterns, r->ignore_key_regex_list_, "failed to process ignore keys list"},
      {config.BlockedValues, r->block_regex_list_, "failed to process block list"},
      {config.BlockedKeyPatterns, r->block_key_regex_list_, "failed to process block keys list"},
      {config.AllowedValues, r->allow_regex_list_, "failed to process allow list"},
  };
  // The order of the array decides which error is reported when several lists hold a bad pattern.
  // Each compiled list is moved straight into its member through the reference in List.
  for (const auto& l : lists) {
    auto compiled = MakeRegexList(l.patterns);
    if (!compiled.ok()) return Wrap(compiled.error(), l.context);
    l.out = std::move(compiled).value();
  }
  // MaskValue takes a pattern, so masking a value because of its key runs it with this one.
  r->whole_value_ = regex::Compile(".*").value();

  const std::string& hash = config.HashFunctionName.Name();
  if (hash == "md5") r->digest_ = digest::MD5();
  if (hash == "sha1") r->digest_ = digest::SHA1();
  if (hash == "sha3") r->digest_ = digest::SHA3_256();
  if (hash == "hmac-sha256") r->digest_ = digest::SHA256();
  if (hash == "hmac-sha512") r->digest_ = digest::SHA512();
  // Must be set before the check below, which takes a named function that is not an HMAC to be an
  // unkeyed digest.
  r->hmac_ = config.HashFunctionName.IsHMAC();
  if (!hash.empty() && !r->hmac_) {
    r->logger_.Warn(
        "hash_function is an unkeyed digest: redacted values can be recovered by hashing guessed inputs; "
        "use hmac-sha256 or hmac-sha512 with an hmac_key",
        log::String("hash_function", hash));
  }
  // Debug includes the counts: it writes key names and counts, info writes counts only, and any
  // other value writes neither.
  r->summary_debug_ = config.Summary == "debug";
  r->summary_counts_ = r->summary_debug_ || config.Summary == "info";

  if (config.URLSanitizer.Enabled) {
    auto u = url::URLSanitizer::New(config.URLSanitizer);
    if (!u.ok()) return Wrap(u.error(), "failed to create URL sanitizer");
    r->url_sanitizer_ = std::move(u).value();
  }
  r->db_obfuscator_ = db::Obfuscator::New(r->logger_, config.DBSanitizer);
  return std::shared_ptr<const Redaction>(std::move(r));
}

bool Redaction::ShouldIgnoreKey(std::string_view key) const {
  return ignore_list_.find(key) != ignore_list_.end() || AnyMatch(ignore_key_regex_list_, key);
}
bool Redaction::IsAllowedKey(std::string_view key) const {
  return config_.AllowAllKeys || allow_list_.find(key) != allow_list_.end();
}
bool Redaction::ShouldMaskKey(std::string_view key) const { return AnyMatch(block_key_regex_list_, key); }
bool Redaction::ShouldAllowValue(std::string_view text) const { return AnyMatch(allow_regex_list_, text); }

// Depends on the matched text and the configuration alone, so equal matches get equal
// replacements. With a digest this lets values be correlated without being shown; with the plain
// mask they all look the same.
std::string Redaction::Replacement(std::string_view matched) const {
  if (digest_ == nullptr) return std::string(kMask);
  auto h = hmac_ ? digest::HexHMAC(digest_, config_.HMACKey.value(), matched) : digest::HexDigest(digest_, matched);
  // A digest the crypto provider cannot compute still hides the value.
  return h.ok() ? std::move(h).value() : std::string(kMask);
}

// Replaces every match and copies the text between matches. With \d{4}, "id 1234567" gives "id
// ****567": the match covers bytes 3 to 7 and 567 is too short for another. With .*, "ab" gives a
// single ****, as the empty match at the end touches the previous one. The loop also runs at pos
// == size, so even an empty text gets one replacement from .*.
std::string Redaction::MaskValue(std::string_view text, const RE2& re) const {
  std::string out;
  size_t copied = 0, pos = 0, last_end = 0;
  bool have_last = false;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    const size_t start = static_cast<size_t>(m.data() - text.data());
    const size_t end = start + m.size();
    // An empty match right after the previous match is not replaced.
    if (!(m.empty() && have_last && start == last_end)) {
      out.append(text.substr(copied, start - copied));
      out += Replacement(text.substr(start, m.size()));
      copied = end;
      last_end = end;
      have_last = true;
    }
    if (end > start) {
      pos = end;
    } else {
      // An empty match would be found again at the same place, so the search skips one whole
      // character; a single byte could land inside a UTF-8 sequence. The skipped character is not
      // lost, since copied has not moved past it.
      if (end >= text.size()) break;
      pos = end + RuneLength(text, end);
    }
  }
  out.append(text.substr(copied));
  return out;
}

// Each pattern works on the result of the one before, so the order in the configuration matters
// and a later pattern can also match replacement text.
std::string Redaction::MaskBlockedValues(std::string_view text) const {
  std::string cur(text);
  for (const auto& re : block_regex_list_) {
    if (RE2::PartialMatch(cur, *re)) cur = MaskValue(cur, *re);
  }
  return cur;
}

// Blocked values go first, so the URL and database steps see text that is already masked. Both of
// those steps also use the key, and the database step the system named by the attributes.
std::string Redaction::ProcessStringValueForAttribute(std::string_view value, std::string_view key,
                                                      std::string_view db_system) const {
  std::string cur = MaskBlockedValues(value);
  if (url_sanitizer_) cur = url_sanitizer_->SanitizeAttributeURL(cur, key);
  if (db_obfuscator_->HasObfuscators()) {
    auto r = db_obfuscator_->ObfuscateAttribute(cur, key, db_system);
    if (r.ok()) cur = std::move(r).value();
  }
  return cur;
}

// Same order as for attributes, but a body leaf has no attribute key or database system to go by,
// so the URL and database steps get only the text.
std::string Redaction::ProcessStringValueForLogBody(std::string_view value) const {
  std::string cur = MaskBlockedValues(value);
  if (url_sanitizer_) cur = url_sanitizer_->Classify(cur);
  if (db_obfuscator_->HasObfuscators()) {
    auto r = db_obfuscator_->Obfuscate(cur);
    if (r.ok()) cur = std::move(r).value();
  }
  return cur;
}

// The first rule that applies decides: ignored key, key not allowed, allowed value, blocked key,
// then the value itself. An allowed value therefore survives even under a blocked key. A key lands
// in at most one of the four name lists.
void Redaction::ProcessAttrs(pcommon::Map attrs) const {
  // Read before the loop, which may mask the attribute that names the system.
  const std::string db_system = db::GetDBSystem(attrs);
  Names names;
  for (auto [key, value] : attrs.All()) {
    if (ShouldIgnoreKey(key)) {
      names.ignored.emplace_back(key);
      continue;
    }
    if (!IsAllowedKey(key)) {
      names.redacted.emplace_back(key);
      continue;
    }
    // Without RedactAllTypes a value that is not a string counts as empty text, so its content
    // plays no part in the checks below. A blocked key still masks it.
    const std::string text = value.Type() == pcommon::ValueType::Str ? std::string(value.Str())
                             : config_.RedactAllTypes                 ? value.AsString()
                                                                      : std::string();
    if (ShouldAllowValue(text)) {
      names.allowed.emplace_back(key);
      continue;
    }
    if (ShouldMaskKey(key)) {
      names.masked.emplace_back(key);
      value.SetStr(MaskValue(text, *whole_value_));
      continue;
    }
    std::string processed = ProcessStringValueForAttribute(text, key, db_system);
    // Writing only on a difference lets an untouched value keep its type. With RedactAllTypes and
    // the pattern \d{4}, the integer 12345 becomes the string ****5.
    if (processed != text) {
      names.masked.emplace_back(key);
      value.SetStr(processed);
    }
  }
  // Removal waits until the loop is over, because it would disturb the iteration. The summaries
  // come last so that they are not judged by the rules above.
  for (const auto& k : names.redacted) attrs.Remove(k);
  AddMetaAttrs(names.redacted, attrs, kRedactedKeys, kRedactedCount);
  AddMetaAttrs(names.masked, attrs, kMaskedKeys, kMaskedCount);
  AddMetaAttrs(names.allowed, attrs, kAllowedKeys, kAllowedCount);
  AddMetaAttrs(names.ignored, attrs, "", kIgnoredCount);
}

// Adds to summaries already present, so several passes over the same attributes accumulate. With
// "a,b" and a count of 2 in place, a new name c gives "a,b,c" and 3. An empty keys_attr means that
// only the count is written, and the names vector is changed by the merge.
void Redaction::AddMetaAttrs(std::vector<std::string>& names, pcommon::Map attrs, std::string_view keys_attr,
                             std::string_view count_attr) const {
  if (names.empty()) return;
  // Taken before the old names are merged in; counted afterwards, they would be added twice, as
  // the old count already covers them.
  const auto count = static_cast<int64_t>(names.size());
  if (summary_debug_ && !keys_attr.empty()) {
    auto [existing, ok] = attrs.Get(keys_attr);
    if (ok && existing.Type() == pcommon::ValueType::Str && !existing.Str().empty()) {
      std::string_view s = existing.Str();
      while (true) {
        const size_t comma = s.find(',');
        names.emplace_back(s.substr(0, comma));
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
      }
    }
    // Sorting makes the attribute independent of the order of the map; duplicates are kept.
    std::sort(names.begin(), names.end());
    attrs.PutStr(keys_attr, Join(names));
  }
  if (summary_counts_) {
    auto [existing, ok] = attrs.Get(count_attr);
    const int64_t before = ok && existing.Type() == pcommon::ValueType::Int ? existing.Int() : 0;
    attrs.PutInt(count_attr, count + before);
  }
}

// Unlike ProcessAttrs, a blocked key is tested before any allowed value is considered, so here the
// key wins. Names are paths joined with dots, such as user.card, while the key lists are matched
// against the bare key at every level.
void Redaction::RedactBodyMap(pcommon::Map m, const std::string& path, int depth, Names& names) const {
  std::vector<std::string> removed;
  for (auto [key, value] : m.All()) {
    std::string name = path.empty() ? std::string(key) : path + "." + std::string(key);
    if (ShouldIgnoreKey(key)) {
      names.ignored.push_back(std::move(name));
      continue;
    }
    if (!IsAllowedKey(key)) {
      removed.emplace_back(key);
      names.redacted.push_back(std::move(name));
      continue;
    }
    if (ShouldMaskKey(key)) {
      // Anything but a string, including a whole nested map or list, is replaced by the mask of an
      // empty text, so nothing below the key remains.
      const std::string text = value.Type() == pcommon::ValueType::Str ? std::string(value.Str()) : std::string();
      value.SetStr(MaskValue(text, *whole_value_));
      names.masked.push_back(std::move(name));
      continue;
    }
    RedactBody(value, name, depth + 1, names);
  }
  // Uses the bare keys collected in removed, since names.redacted holds full paths that would not
  // match an entry of this map.
  for (const auto& k : removed) m.Remove(k);
}

// Containers recurse and leaves are checked by value. List elements are masked in place and never
// removed, so indexes in the paths stay right: the first element of tags is tags.[0], and of a
// top-level list [0].
void Redaction::RedactBody(pcommon::Value v, const std::string& path, int depth, Names& names) const {
  // A body with no path, being the root itself, is reported as body.
  const std::string& name = path.empty() ? std::string("body") : path;
  const auto type = v.Type();
  // Only containers are limited; a leaf just below the last permitted level is still checked like
  // any other. The limit also bounds the recursion, whose depth is set by the incoming data.
  if ((type == pcommon::ValueType::Map || type == pcommon::ValueType::Slice) && depth > kMaxBodyDepth) {
    // Too deep to walk: hidden whole rather than let through unseen.
    v.SetStr(MaskValue("", *whole_value_));
    names.masked.push_back(name);
    return;
  }
  if (type == pcommon::ValueType::Map) {
    RedactBodyMap(v.Map(), path, depth, names);
    return;
  }
  if (type == pcommon::ValueType::Slice) {
    auto s = v.Slice();
    for (int64_t i = 0; i < s.Len(); ++i) {
      RedactBody(s.At(i), path.empty() ? fmt::format("[{}]", i) : fmt::format("{}.[{}]", path, i), depth + 1, names);
    }
    return;
  }
  // Leaves of every type are checked as text, whatever RedactAllTypes says; a number that changes
  // becomes a string.
  const std::string text = v.AsString();
  if (ShouldAllowValue(text)) {
    names.allowed.push_back(name);
    return;
  }
  std::string processed = ProcessStringValueForLogBody(text);
  if (processed != text) {
    names.masked.push_back(name);
    v.SetStr(processed);
  }
}

// The body has no attributes of its own, so its summaries go onto the record, under names separate
// from those of the record's attributes.
void Redaction::ProcessLogBody(pcommon::Value body, pcommon::Map record_attributes) const {
  Names names;
  RedactBody(body, "", 0, names);
  AddMetaAttrs(names.redacted, record_attributes, kBodyRedactedKeys, kBodyRedactedCount);
  AddMetaAttrs(names.masked, record_attributes, kBodyMaskedKeys, kBodyMaskedCount);
  AddMetaAttrs(names.allowed, record_attributes, kBodyAllowedKeys, kBodyAllowedCount);
  AddMetaAttrs(names.ignored, record_attributes, "", kBodyIgnoredCount);
}

// Tries the URL step first and the database step only if the first reports no change. An option
// left unset counts as on, but each step also needs its sanitiser to be configured.
void Redaction::SanitizeSpanName(ptrace::Span span) const {
  const std::string name(span.Name());
  if (ShouldAllowValue(name)) return;
  // Keeps the old name when the result is empty or just "...", as the span would otherwise lose
  // any usable name.
  auto acceptable = [&](const std::string& n) { return !n.empty() && n != "..." && n != name; };
  if (url_sanitizer_ && config_.URLSanitizer.SanitizeSpanName.value_or(true)) {
    auto ch = url::SanitizeSpanName(span, url_sanitizer_.get());
    if (ch.changed) {
      if (acceptable(ch.name)) span.SetName(ch.name);
      // Returns even if the new name was rejected: the URL step has claimed the name, so the
      // database step must not try it as well.
      return;
    }
  }
  if (!db_obfuscator_->HasObfuscators() || !config_.DBSanitizer.SanitizeSpanName.value_or(true)) return;
  auto r = db::SanitizeSpanName(span, db_obfuscator_.get());
  if (!r.ok()) {
    logger_.Error("failed to obfuscate span name", log::Err(r.error()));
    return;
  }
  if (r->changed && acceptable(r->name)) span.SetName(r->name);
}

// The const reference does not protect the data: td is a handle, the edits go to what it refers
// to, and the same handle is returned.
Result<ptrace::Traces> Redaction::ProcessTraces(const Context&, const ptrace::Traces& td) const {
  for (auto [ri, rs] : td.ResourceSpans().All()) {
    ProcessAttrs(rs.Resource().Attributes());
    for (auto [si, ss] : rs.ScopeSpans().All()) {
      ProcessAttrs(ss.Scope().Attributes());
      for (auto [pi, span] : ss.Spans().All()) {
        ProcessAttrs(span.Attributes());
        for (auto [ei, ev] : span.Events().All()) ProcessAttrs(ev.Attributes());
        SanitizeSpanName(span);
      }
    }
  }
  return td;
}

Result<plog::Logs> Redaction::ProcessLogs(const Context&, const plog::Logs& ld) const {
  for (auto [ri, rl] : ld.ResourceLogs().All()) {
    ProcessAttrs(rl.Resource().Attributes());
    for (auto [si, sl] : rl.ScopeLogs().All()) {
      ProcessAttrs(sl.Scope().Attributes());
      for (auto [li, lr] : sl.LogRecords().All()) {
        ProcessAttrs(lr.Attributes());
        // Must follow ProcessAttrs on the same attributes. The body summary keys are not put on
        // the allow list by New, so in the reverse order they could be removed again right away.
        ProcessLogBody(lr.Body(), lr.Attributes());
      }
    }
  }
  return ld;
}

Result<pmetric::Metrics> Redaction::ProcessMetrics(const Context&, const pmetric::Metrics& md) const {
  // Generic because each metric type has its own data point slice; all it needs is All() and
  // Attributes() on the points.
  auto points = [&](auto slice) {
    for (auto [i, dp] : slice.All()) ProcessAttrs(dp.Attributes());
  };
  for (auto [ri, rm] : md.ResourceMetrics().All()) {
    ProcessAttrs(rm.Resource().Attributes());
    for (auto [si, sm] : rm.ScopeMetrics().All()) {
      ProcessAttrs(sm.Scope().Attributes());
      for (auto [mi, m] : sm.Metrics().All()) {
        switch (m.Type()) {
          case pmetric::MetricTypeGauge:
            points(m.Gauge().DataPoints());
            break;
          case pmetric::MetricTypeSum:
            points(m.Sum().DataPoints());
            break;
          case pmetric::MetricTypeHistogram:
            points(m.Histogram().DataPoints());
            break;
          case pmetric::MetricTypeExponentialHistogram:
            points(m.ExponentialHistogram().DataPoints());
            break;
          case pmetric::MetricTypeSummary:
            points(m.Summary().DataPoints());
            break;
          // A metric with none of these types is passed on as it came.
          default:
            break;
        }
      }
    }
  }
  return md;
}

}  // namespace kes::redactionprocessor
