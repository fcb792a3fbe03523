// The thirteen policy types without sub-policies.
#include <cmath>
#include <limits>
#include <unordered_set>

#include <re2/re2.h>

#include "collection/internal/common/lru/lru.h"
#include "collection/internal/common/regex/regex.h"
#include "collection/internal/filter/filterktl/filterktl.h"
#include "collection/pkg/ktl/ktlfuncs/registry.h"
#include "collection/pkg/sampling/randomness.h"
#include "collection/pkg/sampling/tracestate.h"
#include "collection/processor/tailsamplingprocessor/internal/sampling/sampling.h"
#include "collection/processor/tailsamplingprocessor/internal/sampling/walk.h"
#include "core/base/hash.h"
#include "core/base/text.h"
#include "core/log/field.h"

namespace kes::tailsampling::sampling {

using samplingpolicy::Evaluation;
using samplingpolicy::ThresholdEvaluation;
using samplingpolicy::TraceData;

namespace {

// An evaluator of one fixed rule over the trace view; Stateful says whether its answer can depend
// on more than the spans seen so far.
template <class F>
class FuncEvaluator final : public samplingpolicy::Evaluator {
 public:
  // The callable is held by value for the life of the evaluator, so state it captures, such as a
  // token bucket or a match cache, carries over from one trace to the next.
  FuncEvaluator(F f, bool stateful) : f_(std::move(f)), stateful_(stateful) {}
  Evaluation Evaluate(const Context& ctx, const pcommon::TraceID& id, TraceData& trace) override {
    return f_(ctx, id, trace);
  }
  bool IsStateful() const override { return stateful_; }

 private:
  F f_;
  bool stateful_;
};

// Deduces the type of the lambda and hides it behind EvaluatorPtr. Rules count as stateless unless
// the caller says otherwise.
template <class F>
EvaluatorPtr MakeEvaluator(F f, bool stateful = false) {
  return std::make_shared<FuncEvaluator<F>>(std::move(f), stateful);
}

Evaluation Of(Decision d) { return {d, Error()}; }

// The same rule for resources and spans: a test of one attribute map.
template <class Test>
Decision AttributeWalk(const ptrace::Traces& td, bool invert, Test test) {
  auto on_map = [&](const pcommon::Map& m) { return test(m); };
  auto on_span = [&](const ptrace::Span& s) { return test(s.Attributes()); };
  // The inverting walker gets the negated test, so its condition holds for a map that lacks the
  // key or holds a value that does not match.
  if (invert) {
    return InvertHasResourceOrSpanWithCondition(
        td, [&](const pcommon::Resource& r) { return !on_map(r.Attributes()); },
        [&](const ptrace::Span& s) { return !on_span(s); });
  }
  return HasResourceOrSpanWithCondition(
      td, [&](const pcommon::Resource& r) { return on_map(r.Attributes()); }, on_span);
}

// A token bucket: refilled at rate per second up to capacity, starting full.
class TokenBucket {
 public:
  // Members are initialized in declaration order: capacity_ has to stay before tokens_, and clock_
  // before last_, because the later ones read the earlier.
  TokenBucket(std::shared_ptr<const Clock> clock, int64_t rate, int64_t capacity)
      : clock_(std::move(clock)),
        rate_(static_cast<double>(rate)),
        capacity_(static_cast<double>(capacity)),
        tokens_(capacity_),
        last_(clock_->Now()) {}

  // Refills for the time since the last call, then tries to spend n tokens. No timer is involved;
  // the level is brought up to date only when someone asks.
  bool Take(int64_t n) {
    const auto now = clock_->Now();
    // If the clock has not advanced there is no refill, and last_ never moves back, so the same
    // stretch of time is not credited twice.
    if (now > last_) {
      const double elapsed = std::chrono::duration<double>(now - last_).count();
      // At rate 100 and capacity 200, 50 tokens and half a second give 50 + 50 = 100. After ten
      // seconds the sum would be 1050 and is cut to 200. Doubles keep the fractions of a token
      // earned over short gaps.
      tokens_ = std::min(capacity_, tokens_ + elapsed * rate_);
      last_ = now;
    }
    const double want = static_cast<double>(n);
    // All or nothing: a request that does not fit takes no tokens, so a smaller one may still
    // succeed. A request larger than capacity_ fails even on a full bucket.
    if (tokens_ < want) return false;
    tokens_ -= want;
    return true;
  }

 private:
  std::shared_ptr<const Clock> clock_;
  double rate_;
  double capacity_;
  double tokens_;
  Clock::TimePoint last_;
};

// Builds both rate limiters; bytes chooses whether a trace costs its encoded size or its span
// count.
EvaluatorPtr NewLimiter(const component::TelemetrySettings& set, std::shared_ptr<const Clock> clock, int64_t rate,
                        int64_t burst, bool bytes) {
  // Without a positive burst the bucket holds two seconds' worth: a rate of 500 gives a capacity
  // of 1000. The shared pointer makes copies of the lambda draw on one bucket.
  auto bucket = std::make_shared<TokenBucket>(std::move(clock), rate, burst <= 0 ? 2 * rate : burst);
  log::Logger logger = set.Logger;
  return MakeEvaluator(
      [bucket, logger, bytes](const Context&, const pcommon::TraceID&, TraceData& trace) {
        if (bytes) return Of(bucket->Take(CalculateTraceSize(trace.ReceivedBatches)) ? Decision::Sampled
                                                                                      : Decision::NotSampled);
        logger.Debug("Evaluating spans in rate-limiting filter");
        return Of(bucket->Take(trace.SpanCount) ? Decision::Sampled : Decision::NotSampled);
      },
      true);
}

// The value of the first list member with key in a tracestate header.
std::optional<std::string_view> MemberValue(std::string_view header, std::string_view key) {
  // Takes one comma-separated member per pass. For "a=1, b=2" and key b, the first pass leaves "
  // b=2" in header; the second trims the blank and returns "2". The result points into the header
  // text and must not outlive it.
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view member = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) member.remove_prefix(1);
    while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) member.remove_suffix(1);
    const size_t eq = member.find('=');
    // Only the first equals sign separates key and value, so "b=2=3" yields "2=3". A member
    // without one is passed over.
    if (eq != std::string_view::npos && member.substr(0, eq) == key) return member.substr(eq + 1);
  }
  return std::nullopt;
}

// Decides by one of two methods. If tracestate is enabled and some span carries a threshold or
// randomness value there, randomness is compared with threshold_; otherwise a salted hash of the
// trace ID is compared with hash_threshold_. Both depend on the trace and the settings alone, so
// repeated evaluation of the same data gives the same answer.
class ProbabilisticSampler final : public samplingpolicy::ThresholdEvaluator {
 public:
  ProbabilisticSampler(log::Logger logger, std::string salt, double pct, bool use_tracestate)
      : logger_(std::move(logger)),
        salt_(salt.empty() ? std::string(kDefaultHashSalt) : std::move(salt)),
        hash_threshold_(HashThreshold(pct / 100.0)),
        use_tracestate_(use_tracestate) {
    const double ratio = pct / 100.0;
    auto th = ::kes::sampling::ProbabilityToThreshold(ratio);
    // A ratio that has no threshold of its own falls to one of the extremes: 1 or more samples
    // everything, the rest nothing.
    threshold_ = th.ok() ? *th : (ratio >= 1 ? ::kes::sampling::SampleAllThreshold : ::kes::sampling::SampleNoneThreshold);
  }

  Evaluation Evaluate(const Context& ctx, const pcommon::TraceID& id, TraceData& trace) override {
    auto r = EvaluateWithThreshold(ctx, id, trace);
    return {r.decision, std::move(r.err)};
  }

  ThresholdEvaluation EvaluateWithThreshold(const Context&, const pcommon::TraceID& id, TraceData& trace) override {
    logger_.Debug("Evaluating spans in probabilistic filter");
    if (use_tracestate_) {
      // Set by a threshold or a randomness value in a header that parses. It alone selects the
      // tracestate method; rnd only says where the randomness comes from.
      bool present = false;
      std::optional<::kes::sampling::Randomness> rnd;
      ForEachSpan(trace.ReceivedBatches, [&](const ptrace::ResourceSpans&, const ptrace::ScopeSpans&,
                                             const ptrace::Span& span) {
        auto parsed = ::kes::sampling::NewW3CTraceState(span.TraceState().AsRaw());
        // A span with an unreadable header is passed over, and the spans after it can still supply
        // the values.
        if (parsed.error) return true;
        const auto& ot = parsed.state.KesValue();
        if (!ot.TValue().empty() || !ot.RValue().empty()) present = true;
        // The first explicit randomness found serves the whole trace, so the walk stops here.
        if (auto [r, has] = ot.RValueRandomness(); has) {
          rnd = r;
          return false;
        }
        return true;
      });
      if (present) {
        // With a threshold value but no explicit randomness, the randomness is derived from the
        // trace ID.
        const auto randomness = rnd ? *rnd : ::kes::sampling::TraceIDToRandomness(id);
        // Randomness below the threshold is rejected and equality is accepted, so a higher
        // threshold lets fewer traces through.
        const bool sampled = !(randomness.Unsigned() < threshold_.Unsigned());
        return {sampled ? Decision::Sampled : Decision::NotSampled, threshold_, Error()};
      }
    }
    // The salt is hashed first and the ID bytes are added to that state. Samplers with the same
    // salt and percentage thus pick the same traces, while another salt gives a different
    // selection.
    uint64_t h = hash::Fnv1a64(salt_);
    h = hash::Fnv1a64Add(h, std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
    // At 25 percent hash_threshold_ lies at a quarter of the 64-bit range, so about one hash in
    // four is at or below it. threshold_ is reported here too, although the hash made the
    // decision, so that And can combine it.
    return {h <= hash_threshold_ ? Decision::Sampled : Decision::NotSampled, threshold_, Error()};
  }
  bool IsStateful() const override { return false; }

 private:
  log::Logger logger_;
  std::string salt_;
  uint64_t hash_threshold_;
  bool use_tracestate_;
  ::kes::sampling::Threshold threshold_ = ::kes::sampling::SampleAllThreshold;
};

// The match function of string_attribute in regular-expression mode: results cached per text.
class RegexStrSetting {
 public:
  RegexStrSetting(std::vector<regex::Regexp> exprs, size_t cache_size)
      : exprs_(std::move(exprs)), cache_(cache_size) {}
  bool Match(std::string_view text) {
    // A cached false is a hit as well, since it is the optional that is tested and not the value
    // inside it.
    if (auto hit = cache_.Get(text)) return *hit;
    bool matched = false;
    for (const auto& re : exprs_) {
      // The match is not anchored: the expression "foo" accepts "xfoobar". One matching expression
      // is enough, and an empty list matches nothing.
      if (RE2::PartialMatch(text, *re)) {
        matched = true;
        break;
      }
    }
    // The text is copied for the key because the view points into trace data that may be gone by
    // the next lookup.
    cache_.Add(std::string(text), matched);
    return matched;
  }

 private:
  std::vector<regex::Regexp> exprs_;
  lru::Cache<std::string, bool> cache_;
};

}  // namespace

// Scales a ratio to the full range of a 64-bit hash, so that 0.25 gives about a quarter of the
// largest value.
uint64_t HashThreshold(double ratio) {
  const long double product = static_cast<long double>(std::numeric_limits<uint64_t>::max()) *
                              static_cast<long double>(ratio);
  // Written as a negation so that NaN also ends up here, along with zero and negative ratios.
  if (!(product > 0)) return 0;
  // Converting a value of 2^64 or more to uint64_t is undefined, so it is clamped first. Where
  // long double is no wider than double, even a ratio of exactly 1 rounds up to 2^64 and needs
  // this.
  if (product >= 18446744073709551616.0L) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(product);
}

EvaluatorPtr NewAlwaysSample(const component::TelemetrySettings& set) {
  log::Logger logger = set.Logger;
  return MakeEvaluator([logger](const Context&, const pcommon::TraceID&, TraceData&) {
    logger.Debug("Evaluating spans in always-sample filter");
    return Of(Decision::Sampled);
  });
}

// Measures the time from the earliest start to the latest end over the spans, not the length of
// single spans. An upper threshold of 0 means no upper limit.
EvaluatorPtr NewLatency(const component::TelemetrySettings& set, int64_t threshold_ms, int64_t upper_threshold_ms) {
  log::Logger logger = set.Logger;
  return MakeEvaluator(
      [logger, threshold_ms, upper_threshold_ms](const Context&, const pcommon::TraceID&, TraceData& trace) {
        logger.Debug("Evaluating spans in latency filter");
        // Both live outside the span test and so carry over between spans; 0 means not set yet.
        // With a threshold of 100 ms, spans at 0-80 and 50-130 ms measure 80 and then 130, so the
        // second one matches though neither lasts over 100 ms.
        uint64_t start = 0;
        uint64_t end = 0;
        return Of(HasSpanWithCondition(trace.ReceivedBatches, [&](const ptrace::Span& s) {
          const uint64_t st = s.StartTimestamp().AsUint64();
          const uint64_t en = s.EndTimestamp().AsUint64();
          if (start == 0 || st < start) start = st;
          if (end == 0 || en > end) end = en;
          // Timestamps are in nanoseconds and the division cuts off the rest: 100.9 ms becomes 100
          // and does not exceed a threshold of 100.
          const int64_t ms = (static_cast<int64_t>(end) - static_cast<int64_t>(start)) / 1'000'000;
          if (upper_threshold_ms == 0) return ms > threshold_ms;
          return ms > threshold_ms && ms <= upper_threshold_ms;
        }));
      },
      upper_threshold_ms > 0);
}

// Both limits are inclusive, and a maximum of 0 means no upper limit. With 2 and 5, five spans
// pass and six do not. A maximum makes the rule stateful, because further spans can turn a yes
// into a no.
EvaluatorPtr NewSpanCount(const component::TelemetrySettings& set, int32_t min_spans, int32_t max_spans) {
  log::Logger logger = set.Logger;
  const int64_t lo = min_spans;
  const int64_t hi = max_spans;
  return MakeEvaluator(
      [logger, lo, hi](const Context&, const pcommon::TraceID&, TraceData& trace) {
        logger.Debug("Evaluating spans counts in filter");
        const bool ok = hi == 0 ? trace.SpanCount >= lo : (trace.SpanCount >= lo && trace.SpanCount <= hi);
        return Of(ok ? Decision::Sampled : Decision::NotSampled);
      },
      hi > 0);
}

// Translates the names once, when the policy is built, so that evaluation compares codes only.
// Names are case-sensitive, and an empty list or one unknown name fails the whole construction.
Result<EvaluatorPtr> NewStatusCodeFilter(const component::TelemetrySettings& set,
                                         const std::vector<std::string>& status_codes) {
  if (status_codes.empty()) return NewError("expected at least one status code to filter on");
  std::vector<ptrace::StatusCode> codes;
  for (const auto& c : status_codes) {
    if (c == "OK") {
      codes.push_back(ptrace::StatusCodeOk);
    } else if (c == "ERROR") {
      codes.push_back(ptrace::StatusCodeError);
    } else if (c == "UNSET") {
      codes.push_back(ptrace::StatusCodeUnset);
    } else {
      return NewError("unknown status code " + text::Quote(c) + ", supported: OK, ERROR, UNSET");
    }
  }
  log::Logger logger = set.Logger;
  return MakeEvaluator([logger, codes](const Context&, const pcommon::TraceID&, TraceData& trace) {
    logger.Debug("Evaluating spans in status code filter");
    return Of(HasSpanWithCondition(trace.ReceivedBatches, [&](const ptrace::Span& s) {
      return std::find(codes.begin(), codes.end(), s.Status().Code()) != codes.end();
    }));
  });
}

EvaluatorPtr NewTraceFlags(const component::TelemetrySettings& set) {
  log::Logger logger = set.Logger;
  return MakeEvaluator([logger](const Context&, const pcommon::TraceID&, TraceData& trace) {
    logger.Debug("Evaluating spans in trace-flags filter");
    // The lowest bit is the sampled flag of W3C trace context; one span that has it set is enough.
    return Of(HasSpanWithCondition(trace.ReceivedBatches, [](const ptrace::Span& s) { return (s.Flags() & 1u) != 0; }));
  });
}

EvaluatorPtr NewTraceStateFilter(const component::TelemetrySettings&, std::string key,
                                 const std::vector<std::string>& values) {
  std::unordered_set<std::string> set;
  for (const auto& v : values) {
    // Empty values, and those that together with the key reach 256 characters, are left out
    // without an error. If none remain, the filter matches no trace.
    if (!v.empty() && key.size() + v.size() < 256) set.insert(v);
  }
  return MakeEvaluator([key = std::move(key), set = std::move(set)](const Context&, const pcommon::TraceID&,
                                                                    TraceData& trace) {
    return Of(HasSpanWithCondition(trace.ReceivedBatches, [&](const ptrace::Span& s) {
      const std::string_view raw = s.TraceState().AsRaw();
      // The whole header has to parse before a member is looked up, so a malformed one does not
      // match even if it contains the wanted pair.
      if (::kes::sampling::NewW3CTraceState(raw).error) return false;
      auto v = MemberValue(raw, key);
      return v.has_value() && set.contains(std::string(*v));
    }));
  });
}

ThresholdEvaluatorPtr NewProbabilisticSampler(const component::TelemetrySettings& set, std::string hash_salt,
                                              double sampling_percentage, bool use_tracestate) {
  return std::make_shared<ProbabilisticSampler>(set.Logger, std::move(hash_salt), sampling_percentage, use_tracestate);
}

EvaluatorPtr NewRateLimitingWithBurstCapacity(const component::TelemetrySettings& set,
                                              std::shared_ptr<const Clock> clock, int64_t spans_per_second,
                                              int64_t burst_capacity) {
  return NewLimiter(set, std::move(clock), spans_per_second, burst_capacity, false);
}

EvaluatorPtr NewBytesLimitingWithBurstCapacity(const component::TelemetrySettings& set,
                                               std::shared_ptr<const Clock> clock, int64_t bytes_per_second,
                                               int64_t burst_capacity) {
  return NewLimiter(set, std::move(clock), bytes_per_second, burst_capacity, true);
}

// Compiles the two groups of conditions once and then tests each span, followed by its events. The
// first match or error ends the walk. At least one group must have conditions, and a compile error
// in either is returned to the caller.
Result<EvaluatorPtr> NewKTLConditionFilter(const component::TelemetrySettings& set,
                                           const std::vector<std::string>& span_conditions,
                                           const std::vector<std::string>& span_event_conditions,
                                           const ktl::ErrorMode& error_mode) {
  using filter::filterktl::SpanContext;
  using filter::filterktl::SpanEventContext;
  if (span_conditions.empty() && span_event_conditions.empty()) {
    return NewError("expected at least one KTL condition to filter on");
  }
  // A null expression marks a group without conditions, which the evaluator then skips.
  filter::expr::BoolExprPtr<SpanContext> span_expr;
  filter::expr::BoolExprPtr<SpanEventContext> event_expr;
  if (!span_conditions.empty()) {
    auto e = filter::filterktl::NewBoolExprForSpanWithPathContextNames(
        span_conditions, filter::filterktl::StandardSpanFuncs(), error_mode, set);
    if (!e.ok()) return e.error();
    span_expr = *e;
  }
  if (!span_event_conditions.empty()) {
    auto e = filter::filterktl::NewBoolExprForSpanEventWithPathContextNames(
        span_event_conditions, ktl::ktlfuncs::StandardConverters<SpanEventContext>(), error_mode, set);
    if (!e.ok()) return e.error();
    event_expr = *e;
  }
  log::Logger logger = set.Logger;
  return MakeEvaluator([logger, span_expr, event_expr](const Context& ctx, const pcommon::TraceID& id,
                                                       TraceData& trace) {
    // The level is checked first so that the trace ID is not formatted for a message nobody will
    // see.
    if (logger.Enabled(log::Level::kDebug)) {
      logger.Debug("Evaluating with KTL conditions filter", log::String("traceID", id.String()));
    }
    Evaluation out = Of(Decision::NotSampled);
    ForEachSpan(trace.ReceivedBatches, [&](const ptrace::ResourceSpans& rs, const ptrace::ScopeSpans& ss,
                                           const ptrace::Span& span) {
      if (span_expr) {
        auto* t = ktlspan::NewTransformContextPtr(rs, ss, span);
        auto r = span_expr->Eval(ctx, *t);
        // The context is closed right after the evaluation, before the result is looked at, so the
        // early returns below cannot leave it open. The event loop does the same for each event.
        t->Close();
        if (!r.ok()) {
          // A failed evaluation ends the walk with Decision::Error and the error itself, so a
          // match in a later span is not found.
          out = {Decision::Error, r.error()};
          return false;
        }
        if (*r) {
          out = Of(Decision::Sampled);
          return false;
        }
      }
      if (event_expr) {
        const auto events = span.Events();
        for (int64_t i = 0; i < events.Len(); ++i) {
          auto* t = ktlspanevent::NewTransformContextPtr(rs, ss, span, events.At(i));
          auto r = event_expr->Eval(ctx, *t);
          t->Close();
          if (!r.ok()) {
            out = {Decision::Error, r.error()};
            return false;
          }
          if (*r) {
            out = Of(Decision::Sampled);
            return false;
          }
        }
      }
      return true;
    });
    return out;
  });
}

// Builds either an exact or a regular-expression matcher and gives it to the one shared evaluator
// body, so both modes treat resources, spans and inversion alike.
Result<EvaluatorPtr> NewStringAttributeFilter(const component::TelemetrySettings& set, std::string key,
                                              const std::vector<std::string>& values, bool regex_matching,
                                              int cache_max_size, bool invert_match) {
  log::Logger logger = set.Logger;
  auto build = [&](auto match) -> EvaluatorPtr {
    // The logger, the key and the matcher are captured by value because the evaluator outlives
    // this call.
    return MakeEvaluator([logger, key, invert_match, match = std::move(match)](
                             const Context&, const pcommon::TraceID&, TraceData& trace) mutable {
      logger.Debug("Evaluating spans in string-tag filter");
      auto resource_test = [&](const pcommon::Map& m) {
        auto [v, ok] = m.Get(key);
        return ok && match(v.Str());
      };
      // An empty value never matches on a span, whereas resource_test passes it to the matcher.
      // The difference shows with expressions that accept empty text, such as ".*"; the exact set
      // holds no empty strings.
      auto span_test = [&](const pcommon::Map& m) {
        auto [v, ok] = m.Get(key);
        return ok && !v.Str().empty() && match(v.Str());
      };
      const auto& td = trace.ReceivedBatches;
      // In invert mode the tests are negated, so a resource or span without the key meets the
      // condition.
      if (invert_match) {
        return Of(InvertHasResourceOrSpanWithCondition(
            td, [&](const pcommon::Resource& r) { return !resource_test(r.Attributes()); },
            [&](const ptrace::Span& s) { return !span_test(s.Attributes()); }));
      }
      return Of(HasResourceOrSpanWithCondition(
          td, [&](const pcommon::Resource& r) { return resource_test(r.Attributes()); },
          [&](const ptrace::Span& s) { return span_test(s.Attributes()); }));
    });
  };
  if (regex_matching) {
    std::vector<regex::Regexp> exprs;
    for (const auto& v : values) {
      auto re = regex::Compile(v);
      // One bad expression rejects the whole filter, and the message quotes it.
      if (!re.ok()) return Wrap(re.error(), "invalid regex `" + v + "`");
      exprs.push_back(*re);
    }
    // Sizes below 1 are replaced by 128 before the cast, as a negative int would become a huge
    // size_t. Sharing the setting lets copies of the matcher use one cache.
    auto setting = std::make_shared<RegexStrSetting>(std::move(exprs),
                                                     static_cast<size_t>(cache_max_size < 1 ? 128 : cache_max_size));
    return build([setting](std::string_view text) { return setting->Match(text); });
  }
  // The transparent hash and comparison allow lookup by string_view, which avoids building a
  // string for each attribute tested.
  std::unordered_set<std::string, lru::StringHash, std::equal_to<>> exact;
  for (const auto& v : values) {
    if (!v.empty()) exact.insert(v);
  }
  return build([exact = std::move(exact)](std::string_view text) { return exact.find(text) != exact.end(); });
}

EvaluatorPtr NewBooleanAttributeFilter(const component::TelemetrySettings&, std::string key, bool value,
                                       bool invert_match) {
  return MakeEvaluator([key = std::move(key), value, invert_match](const Context&, const pcommon::TraceID&,
                                                                   TraceData& trace) {
    return Of(AttributeWalk(trace.ReceivedBatches, invert_match, [&](const pcommon::Map& m) {
      auto [v, ok] = m.Get(key);
      // A missing key is not the same as false: a filter for false matches only where the
      // attribute exists.
      return ok && v.Bool() == value;
    }));
  });
}

// The range is inclusive at both ends. With 10 and 20, the values 10 and 20 match and 21 does not;
// if the minimum exceeds the maximum, nothing is in range.
EvaluatorPtr NewNumericAttributeFilter(const component::TelemetrySettings&, std::string key,
                                       std::optional<int64_t> min_value, std::optional<int64_t> max_value,
                                       bool invert_match) {
  // An absent bound becomes the extreme of int64_t, which leaves that side open without a separate
  // case in the test.
  const int64_t lo = min_value.value_or(std::numeric_limits<int64_t>::min());
  const int64_t hi = max_value.value_or(std::numeric_limits<int64_t>::max());
  return MakeEvaluator([key = std::move(key), lo, hi, invert_match](const Context&, const pcommon::TraceID&,
                                                                    TraceData& trace) {
    return Of(AttributeWalk(trace.ReceivedBatches, invert_match, [&](const pcommon::Map& m) {
      auto [v, ok] = m.Get(key);
      return ok && v.Int() >= lo && v.Int() <= hi;
    }));
  });
}

}  // namespace kes::tailsampling::sampling
