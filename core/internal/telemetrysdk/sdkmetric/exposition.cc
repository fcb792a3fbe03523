/*
 * Turns collected metrics into Prometheus text in two passes. WriteText first gathers the points
 * into families keyed by final metric name, each point becoming a series of ready-formatted
 * samples; it then sorts the series, drops duplicates and prints. Gathering before printing lets
 * streams from different scopes share one family under a single header. Labels are kept sorted by
 * name, which both the output order and the duplicate check rely on.
 */
#include "core/internal/telemetrysdk/sdkmetric/exposition.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "core/base/text.h"

namespace kes::sdkmetric {

namespace {

namespace attribute = telemetry::attribute;

using Labels = std::vector<std::pair<std::string, std::string>>;

// One output line. The suffix is appended to the family name, as in "_bucket", and is empty for
// plain numbers.
struct Sample {
  std::string suffix;
  Labels labels;
  std::string value;
};

// The samples of one data point. These labels exclude a histogram's "le", so they identify the
// whole point when series are sorted and deduplicated, while each sample carries the labels it
// prints.
struct Series {
  Labels labels;
  std::vector<Sample> samples;
};

struct Family {
  std::string help;
  std::string type;
  std::vector<Series> series;
};

// Yields an empty view for a unit outside the table, such as "{span}", and the name then gets no
// unit suffix. The views refer to string literals, so they stay valid after the call.
std::string_view UnitSuffix(std::string_view unit) {
  static const std::map<std::string_view, std::string_view> kSuffixes = {
      {"d", "_days"},          {"h", "_hours"},          {"min", "_minutes"},      {"s", "_seconds"},
      {"ms", "_milliseconds"}, {"us", "_microseconds"},  {"ns", "_nanoseconds"},   {"By", "_bytes"},
      {"KiBy", "_kibibytes"},  {"MiBy", "_mebibytes"},   {"GiBy", "_gibibytes"},   {"TiBy", "_tibibytes"},
      {"KBy", "_kilobytes"},   {"MBy", "_megabytes"},    {"GBy", "_gigabytes"},    {"TBy", "_terabytes"},
      {"m", "_meters"},        {"V", "_volts"},          {"A", "_amperes"},        {"J", "_joules"},
      {"W", "_watts"},         {"g", "_grams"},          {"Cel", "_celsius"},      {"Hz", "_hertz"},
      {"1", "_ratio"},         {"%", "_percent"},
  };
  auto it = kSuffixes.find(unit);
  return it == kSuffixes.end() ? std::string_view() : it->second;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Attributes as labels; attributes whose names sanitise to the same label have their values joined
// with ";" in the order of their keys.
Labels AttributeLabels(const attribute::Set& attrs, const std::function<bool(std::string_view)>& keep = nullptr) {
  Labels out;
  for (const auto& kv : attrs) {  // in key order
    if (keep && !keep(kv.Key)) continue;
    std::string name = SanitizeLabelName(kv.Key);
    std::string value = kv.Value.Emit();
    // Compares sanitised names, so "a.b"="x" and "a_b"="y" end up as a_b="x;y". Without the join a
    // sample would carry the same label name twice.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& l) { return l.first == name; });
    if (it != out.end()) {
      it->second += ";" + value;
    } else {
      out.emplace_back(std::move(name), std::move(value));
    }
  }
  return out;
}

void AddLabel(Labels& labels, std::string name, std::string value) {
  for (const auto& l : labels) {
    // The label already present wins, so the order of calls sets the precedence.
    if (l.first == name) return;
  }
  labels.emplace_back(std::move(name), std::move(value));
}

// Label lists are compared element by element, so equal sets must be in the same order to be
// recognised as the same series.
void SortLabels(Labels& labels) {
  std::sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Backslashes and newlines are escaped everywhere, since a raw newline would end the line early.
// Double quotes need it only inside quoted label values, so help text passes quote = false.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string FormatNumber(const Metric& m, const NumberDataPoint& p) {
  return m.is_int ? std::to_string(p.int_value) : text::FormatFloatG(p.double_value);
}

void WriteSample(std::string& out, std::string_view name, const Sample& s) {
  out += name;
  out += s.suffix;
  if (!s.labels.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : s.labels) {
      if (!first) out.push_back(',');
      first = false;
      out += k;
      out += "=\"";
      AppendEscaped(out, v, true);
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out += s.value;
  out.push_back('\n');
}

}  // namespace

std::string SanitizeMetricName(std::string_view name) {
  std::string out(name);
  // Works byte by byte, so a character of two UTF-8 bytes becomes two underscores. A digit is
  // accepted from the second position on: "1st" becomes "_st".
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (c >= '0' && c <= '9' && i > 0);
    if (!ok) out[i] = '_';
  }
  return out;
}

std::string SanitizeLabelName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
    if (!ok) c = '_';
  }
  // Runs after the replacement and keeps the digit, so "9lives" becomes "key_9lives".
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out = "key_" + out;
  return out;
}

std::string WriteText(const ResourceMetrics& rm, const ExpositionOptions& opts) {
  std::map<std::string, Family> families;

  const attribute::Set& res = rm.resource.Attributes();
  Labels constant;
  // AttributeLabels treats an empty predicate as "keep everything", so this check is what makes an
  // unset option add no labels.
  if (opts.resource_constant_labels) constant = AttributeLabels(res, opts.resource_constant_labels);
  if (res.Len() > 0) {
    // Created before any metric is looked at, so a metric whose final name is also "target_info"
    // joins this family if it is a gauge and is dropped otherwise.
    Family& f = families["target_info"];
    f.help = "Target metadata";
    f.type = "gauge";
    Series s;
    s.labels = AttributeLabels(res);
    SortLabels(s.labels);
    s.samples.push_back(Sample{"", s.labels, "1"});
    f.series.push_back(std::move(s));
  }

  for (const auto& sm : rm.scope_metrics) {
    for (const auto& m : sm.metrics) {
      std::string type;
      switch (m.type) {
        case DataType::kSum:
          // A sum that is not monotonic can go down, which a Prometheus counter must not do.
          type = m.monotonic ? "counter" : "gauge";
          break;
        case DataType::kGauge:
          type = "gauge";
          break;
        case DataType::kHistogram:
          type = "histogram";
          break;
        case DataType::kExponentialHistogram:
          // Moves on to the next metric, before a family is created for this one.
          continue;
      }
      std::string name = SanitizeMetricName(m.name);
      if (!opts.without_units) {
        std::string_view suffix = UnitSuffix(m.unit);
        if (!suffix.empty() && !HasSuffix(name, suffix)) name += suffix;
      }
      // Comes after the unit so that "_total" ends the name: a counter "uptime" in "s" becomes
      // "uptime_seconds_total". A name already ending in "_total" is not given a second one.
      if (type == "counter" && !opts.without_type_suffix && !HasSuffix(name, "_total")) name += "_total";

      // Uses the final name, so different metric names may meet here. The first stream fixes the
      // family's help and type; later ones of the same type only add series.
      auto [it, inserted] = families.try_emplace(name);
      Family& f = it->second;
      if (inserted) {
        f.help = m.description;
        f.type = type;
      } else if (f.type != type) {
        // Two streams whose names collide with different types: the first one stands.
        continue;
      }

      // Precedence runs from the point's own attributes to the constant resource labels to the
      // scope labels, because AddLabel skips names already taken.
      auto base_labels = [&](const attribute::Set& attrs) {
        Labels l = AttributeLabels(attrs);
        for (const auto& [k, v] : constant) AddLabel(l, k, v);
        if (!opts.without_scope_info) {
          AddLabel(l, "kescol_scope_name", sm.scope.name);
          AddLabel(l, "kescol_scope_version", sm.scope.version);
        }
        SortLabels(l);
        return l;
      };

      if (m.type == DataType::kHistogram) {
        for (const auto& p : m.histogram_points) {
          Series s;
          s.labels = base_labels(p.attributes);
          uint64_t cumulative = 0;
          for (size_t i = 0; i < p.bucket_counts.size(); ++i) {
            // The data points count each bucket separately, while the text format wants all values
            // up to the bound: {1, 2, 1} is written as 1, 3, 4. The entry past the last bound
            // becomes "+Inf".
            cumulative += p.bucket_counts[i];
            Labels l = s.labels;
            l.emplace_back("le", i < p.bounds.size() ? text::FormatFloatG(p.bounds[i]) : "+Inf");
            SortLabels(l);
            s.samples.push_back(Sample{"_bucket", std::move(l), std::to_string(cumulative)});
          }
          // A point without buckets still gets its "+Inf" bucket, holding the total count.
          if (p.bucket_counts.empty()) {
            Labels l = s.labels;
            l.emplace_back("le", "+Inf");
            SortLabels(l);
            s.samples.push_back(Sample{"_bucket", std::move(l), std::to_string(p.count)});
          }
          s.samples.push_back(Sample{"_sum", s.labels, text::FormatFloatG(p.sum)});
          s.samples.push_back(Sample{"_count", s.labels, std::to_string(p.count)});
          f.series.push_back(std::move(s));
        }
      } else {
        for (const auto& p : m.points) {
          Series s;
          s.labels = base_labels(p.attributes);
          s.samples.push_back(Sample{"", s.labels, FormatNumber(m, p)});
          f.series.push_back(std::move(s));
        }
      }
    }
  }

  std::string out;
  for (auto& [name, f] : families) {
    // A metric without points still created its family; skipping it here avoids a header with no
    // samples.
    if (f.series.empty()) continue;
    // Must be stable: equal series keep their collection order, and unique then keeps the first. A
    // duplicate histogram goes as a whole, with its buckets, sum and count.
    std::stable_sort(f.series.begin(), f.series.end(), [](const Series& a, const Series& b) { return a.labels < b.labels; });
    // A series must appear once: of streams that end up with the same name and labels, the first
    // one stands.
    f.series.erase(std::unique(f.series.begin(), f.series.end(),
                               [](const Series& a, const Series& b) { return a.labels == b.labels; }),
                   f.series.end());
    if (!f.help.empty()) {
      out += "# HELP ";
      out += name;
      out.push_back(' ');
      AppendEscaped(out, f.help, false);
      out.push_back('\n');
    }
    out += "# TYPE ";
    out += name;
    out.push_back(' ');
    out += f.type;
    out.push_back('\n');
    for (const auto& s : f.series) {
      // Samples stay in the order they were added, so buckets follow their bounds rather than the
      // text order of "le", which would put "+Inf" first.
      for (const auto& sample : s.samples) WriteSample(out, name, sample);
    }
  }
  return out;
}

}  // namespace kes::sdkmetric
