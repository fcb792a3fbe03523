/*
 * Aggregates ended spans by name and renders them as an HTML page. OnEnd sorts a span into a
 * latency bucket or the error slot, counts it and keeps a trimmed copy; the page writer reads back
 * through Summary, DroppedNames and Samples. Writer and readers share the map of names and the
 * drop counter under one mutex. The readers return copies, so no HTML is built while the mutex is
 * held.
 */
#include "core/extension/zpagesextension/spanprocessor.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/base/text.h"
#include "core/extension/zpagesextension/html.h"
#include "fmt/format.h"

namespace kes::zpagesextension {

namespace {

using internal::EscapeHTML;
using internal::QueryEscape;

constexpr const char* kBucketLabels[kLatencyBuckets] = {">0s",   ">10µs", ">100µs", ">1ms", ">10ms",
                                                         ">100ms", ">1s",   ">10s",   ">100s"};

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (uint8_t x : b) {
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

// Moves the cut back over continuation bytes so that no character is split: a three-byte character
// at offsets 255 to 257 is dropped whole, leaving 255 bytes. The ellipsis is added on top of the
// limit.
std::string Cut(std::string s) {
  if (s.size() <= kMaxSampleValueBytes) return s;
  size_t cut = kMaxSampleValueBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  s += "…";
  return s;
}

// Copies out what the page shows, so that a sample does not depend on the span once OnEnd has
// returned.
SpanSample MakeSample(const sdktrace::SpanData& span) {
  SpanSample s;
  s.trace_id = Hex(span.span_context.trace_id);
  s.span_id = Hex(span.span_context.span_id);
  if (span.parent.IsValid()) s.parent_span_id = Hex(span.parent.span_id);
  s.start_time = span.start_time;
  s.end_time = span.end_time;
  s.error = span.status == telemetry::StatusCode::kError;
  s.status_description = Cut(span.status_description);
  s.attributes.reserve(span.attributes.size());
  for (const auto& kv : span.attributes) s.attributes.emplace_back(Cut(kv.Key), Cut(kv.Value.Emit()));
  return s;
}

// Drops the oldest sample before adding to a full queue: with four kept, the fifth pushes out the
// first.
void Keep(std::deque<SpanSample>& samples, SpanSample s) {
  if (samples.size() >= kSamplesPerBucket) samples.pop_front();
  samples.push_back(std::move(s));
}

// Takes nanoseconds since the Unix epoch and truncates to microseconds: 1500000999 gives
// 1970-01-01 00:00:01.500000 UTC.
std::string FormatTime(uint64_t ns) {
  const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:06d} UTC", buf, (ns % 1000000000) / 1000);
}

// A missing key and a key without values both read as an empty string; of repeated values only the
// first counts.
std::string First(const confighttp::Query& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

constexpr std::string_view kPageStart = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Trace Spans</title>
<style>
body { font-family: sans-serif; margin: 1em; }
table { border-collapse: collapse; margin-bottom: 1em; }
th, td { border: 1px solid #999; padding: 2px 8px; text-align: left; vertical-align: top; }
th { background: #e8e8e8; }
td.n { text-align: right; }
</style>
</head>
<body>
<h1>Trace Spans</h1>
)";

}  // namespace

// Climbs one bucket per factor of ten. For 250µs (250000 ns) it passes the bounds 10000 and 100000
// and stops at 1000000, giving bucket 2. A duration equal to a bound belongs to the upper bucket,
// and the last bucket has no upper limit.
size_t LatencyBucket(uint64_t duration_ns) {
  uint64_t bound = 10000;  // 10µs
  size_t b = 0;
  while (b + 1 < kLatencyBuckets && duration_ns >= bound) {
    ++b;
    bound *= 10;
  }
  return b;
}

const char* LatencyBucketLabel(size_t bucket) { return bucket < kLatencyBuckets ? kBucketLabels[bucket] : "Errors"; }

void SpanProcessor::OnEnd(const sdktrace::SpanData& span) {
  // The times are unsigned, so an end before the start would wrap to a huge duration; it counts as
  // zero and falls into bucket 0.
  const uint64_t duration = span.end_time > span.start_time ? span.end_time - span.start_time : 0;
  const size_t bucket = LatencyBucket(duration);
  const bool error = span.status == telemetry::StatusCode::kError;
  SpanSample sample = MakeSample(span);  // built outside the lock
  std::lock_guard lock(mu_);
  auto it = names_.find(span.name);
  if (it == names_.end()) {
    // Only a new name is refused at the limit; known names keep counting. The counter goes up once
    // per refused span, so a refused name that recurs is counted each time.
    if (names_.size() >= kMaxSpanNames) {
      ++dropped_names_;
      return;
    }
    it = names_.emplace(span.name, PerName{}).first;
    it->second.counts.name = span.name;
  }
  PerName& pn = it->second;
  // A failed span goes to the error slot alone; its duration does not show up in the latency
  // counts.
  if (error) {
    ++pn.counts.errors;
    Keep(pn.samples[kLatencyBuckets], std::move(sample));
  } else {
    ++pn.counts.latency[bucket];
    Keep(pn.samples[bucket], std::move(sample));
  }
}

std::vector<SpanNameSummary> SpanProcessor::Summary() const {
  std::lock_guard lock(mu_);
  std::vector<SpanNameSummary> out;
  out.reserve(names_.size());
  for (const auto& [name, pn] : names_) out.push_back(pn.counts);
  return out;
}

std::vector<SpanSample> SpanProcessor::Samples(const std::string& name, size_t bucket) const {
  // An index equal to kLatencyBuckets is valid and selects the error slot, so only larger ones are
  // refused.
  if (bucket > kLatencyBuckets) return {};
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  if (it == names_.end()) return {};
  const auto& s = it->second.samples[bucket];
  return {s.begin(), s.end()};
}

uint64_t SpanProcessor::DroppedNames() const {
  std::lock_guard lock(mu_);
  return dropped_names_;
}

void SpanProcessor::WriteHTMLTracezPage(std::ostream& out, const confighttp::Query& query) const {
  // Each of these calls takes the lock by itself, and so does Samples further down, so counts and
  // sample rows may come from slightly different moments.
  const std::vector<SpanNameSummary> summary = Summary();
  const uint64_t dropped = DroppedNames();

  out << kPageStart;
  if (dropped > 0) out << "<p>Spans of further names not kept: " << dropped << "</p>\n";
  out << "<table>\n<tr><th>Span Name</th>";
  for (size_t b = 0; b < kLatencyBuckets; ++b) out << "<th>" << EscapeHTML(kBucketLabels[b]) << "</th>";
  out << "<th>Errors</th></tr>\n";
  for (const auto& row : summary) {
    const std::string name_q = QueryEscape(row.name);
    out << "<tr><td>" << EscapeHTML(row.name) << "</td>";
    for (size_t b = 0; b < kLatencyBuckets; ++b) {
      out << "<td class=\"n\">";
      if (row.latency[b] > 0) {
        // The name is escaped for two contexts: percent-encoding keeps an ampersand in it from
        // splitting the query, and HTML escaping then fits the result into the attribute.
        out << "<a href=\"?zspanname=" << EscapeHTML(name_q) << "&amp;ztype=1&amp;zlatencybucket=" << b << "\">"
            << row.latency[b] << "</a>";
      } else {
        out << "0";
      }
      out << "</td>";
    }
    out << "<td class=\"n\">";
    if (row.errors > 0) {
      out << "<a href=\"?zspanname=" << EscapeHTML(name_q) << "&amp;ztype=2\">" << row.errors << "</a>";
    } else {
      out << "0";
    }
    out << "</td></tr>\n";
  }
  out << "</table>\n";

  // The samples the query selects.
  const std::string name = First(query, "zspanname");
  const std::string type = First(query, "ztype");
  if (!name.empty() && (type == "1" || type == "2")) {
    // Starts at the error slot, which ztype 2 uses as it is; ztype 1 replaces it with the parsed
    // index.
    size_t bucket = kLatencyBuckets;
    bool valid = true;
    if (type == "1") {
      const std::string b = First(query, "zlatencybucket");
      char* end = nullptr;
      const long v = std::strtol(b.c_str(), &end, 10);
      // The whole value must be a number from 0 to 8: 9, -1, 3x and an empty value show no
      // details. An overflowing number is clamped by strtol and fails the range check.
      valid = !b.empty() && end != nullptr && *end == '\0' && v >= 0 && v < static_cast<long>(kLatencyBuckets);
      if (valid) bucket = static_cast<size_t>(v);
    }
    if (valid) {
      out << "<h2>Span Details</h2>\n<p>" << EscapeHTML(name) << " (" << EscapeHTML(LatencyBucketLabel(bucket))
          << ")</p>\n";
      out << "<table>\n<tr><th>Start</th><th>Duration</th><th>Trace ID</th><th>Span ID</th><th>Parent Span ID</th>"
             "<th>Status</th><th>Attributes</th></tr>\n";
      for (const auto& s : Samples(name, bucket)) {
        const uint64_t d = s.end_time > s.start_time ? s.end_time - s.start_time : 0;
        // The IDs need no escaping because Hex yields only the characters 0-9 and a-f.
        out << "<tr><td>" << EscapeHTML(FormatTime(s.start_time)) << "</td><td>"
            << EscapeHTML(text::FormatDuration(std::chrono::nanoseconds(d))) << "</td><td>" << s.trace_id
            << "</td><td>" << s.span_id << "</td><td>" << s.parent_span_id << "</td><td>";
        if (s.error) out << "Error: " << EscapeHTML(s.status_description);
        out << "</td><td>";
        for (const auto& [k, v] : s.attributes) out << EscapeHTML(k) << "=" << EscapeHTML(v) << "<br>";
        out << "</td></tr>\n";
      }
      out << "</table>\n";
    }
  }
  out << "</body>\n</html>\n";
}

}  // namespace kes::zpagesextension
