/*
 * Turns a sampling server's strategy document into a Sampler and keeps the newest readable one in
 * force. A polling thread fetches the document with libcurl, SamplerFromStrategy checks it and
 * builds a ratio, rate-limited or per-operation sampler, and Update stores the result in an atomic
 * shared pointer. Threads that call ShouldSample only load that pointer, so they don't wait for
 * the network, though samplers with a rate limit share credit behind a mutex. A failed step
 * returns an Error before the store, so the earlier sampler stays.
 */
#include "core/internal/telemetrysdk/sdktrace/jaeger_remote.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "core/base/text.h"

namespace kes::sdktrace {

namespace {

using Clock = std::chrono::steady_clock;

// At most max_per_second sampled per second, with at most max(1, max_per_second) saved up (and
// that much at the start); a rate of 0 samples nothing.
class RateLimiter {
 public:
  // A rate below 1 still gets room for one whole credit, since Take needs a full 1: at 0.5 the
  // first call succeeds and the next can two seconds later. Rate 0 starts empty and never refills.
  explicit RateLimiter(double max_per_second)
      : rate_(max_per_second), max_balance_(std::max(1.0, max_per_second)),
        balance_(max_per_second > 0 ? max_balance_ : 0), last_(Clock::now()) {}
  bool Take() {
    std::lock_guard lk(mu_);
    // Read under the lock, so last_ never moves back and no stretch of time is credited twice.
    const auto now = Clock::now();
    // At rate 5, 200 ms add one credit, and after an idle hour the balance is still capped at 5.
    balance_ = std::min(max_balance_, balance_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
    if (balance_ < 1) return false;
    balance_ -= 1;
    return true;
  }

 private:
  std::mutex mu_;
  const double rate_;
  // Declared before balance_, whose initialiser reads it.
  const double max_balance_;
  double balance_;
  Clock::time_point last_;
};

class RateLimitingSampler final : public Sampler {
 public:
  explicit RateLimitingSampler(double per_second) : per_second_(per_second), limiter_(per_second) {}
  // Decides by the limiter alone; the trace id and the parent's own sampling decision play no
  // part.
  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    return SamplingResult{limiter_.Take() ? Decision::kRecordAndSample : Decision::kDrop, {}, p.parent.trace_state};
  }
  std::string Description() const override { return "RateLimitingSampler{" + text::FormatFloatG(per_second_) + "}"; }

 private:
  const double per_second_;
  // mutable because ShouldSample is const yet spends credit; the limiter's own mutex covers
  // concurrent calls.
  mutable RateLimiter limiter_;
};

// A probability, and at least lower_bound traces per second whatever it says.
class GuaranteedThroughputSampler final : public Sampler {
 public:
  GuaranteedThroughputSampler(double probability, double lower_bound)
      : probabilistic_(TraceIDRatioBased(probability)), lower_bound_(lower_bound), limiter_(lower_bound) {}
  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    SamplingResult r = probabilistic_->ShouldSample(p);
    if (r.decision == Decision::kRecordAndSample) {
      // The result is ignored: with a bound of 2 and ten traces a second sampled by probability,
      // the credit stays nearly spent and the bound adds next to nothing.
      limiter_.Take();  // sampled traces count against the guaranteed ones
      return r;
    }
    // Reached only when the probability said no; a credit left over then turns the drop into a
    // sample.
    if (lower_bound_ > 0 && limiter_.Take()) r.decision = Decision::kRecordAndSample;
    return r;
  }
  std::string Description() const override {
    return "GuaranteedThroughput{" + probabilistic_->Description() + "," + text::FormatFloatG(lower_bound_) + "}";
  }

 private:
  std::shared_ptr<const Sampler> probabilistic_;
  const double lower_bound_;
  mutable RateLimiter limiter_;
};

class PerOperationSampler final : public Sampler {
 public:
  PerOperationSampler(std::map<std::string, std::shared_ptr<const Sampler>, std::less<>> ops,
                      std::shared_ptr<const Sampler> fallback)
      : ops_(std::move(ops)), default_(std::move(fallback)) {}
  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    auto it = ops_.find(p.name);
    return (it == ops_.end() ? default_ : it->second)->ShouldSample(p);
  }
  std::string Description() const override {
    return "PerOperationSampler{operations:" + std::to_string(ops_.size()) + ",default:" + default_->Description() + "}";
  }

 private:
  // std::less<> allows a lookup by string_view without building a std::string for each span.
  std::map<std::string, std::shared_ptr<const Sampler>, std::less<>> ops_;
  std::shared_ptr<const Sampler> default_;
};

Result<double> Probability(const nlohmann::json& ps, std::string_view where) {
  if (!ps.is_object() || !ps.contains("samplingRate") || !ps["samplingRate"].is_number()) {
    return Errorf("{}: samplingRate is missing or not a number", where);
  }
  const double rate = ps["samplingRate"].get<double>();
  // Written as a negated range so that NaN, which fails both comparisons, would be refused too.
  if (!(rate >= 0 && rate <= 1)) return Errorf("{}: samplingRate {} is not within [0, 1]", where, text::FormatFloatG(rate));
  return rate;
}

Result<double> NonNegative(const nlohmann::json& o, const char* key, std::string_view where) {
  // An absent key counts as 0: no lower bound for operationSampling, nothing sampled for
  // rateLimitingSampling.
  if (!o.contains(key)) return 0.0;
  if (!o[key].is_number() || !(o[key].get<double>() >= 0)) return Errorf("{}: {} must be a non-negative number", where, key);
  return o[key].get<double>();
}

class RemoteSampler final : public Sampler {
 public:
  explicit RemoteSampler(JaegerRemoteOptions opts) : opts_(std::move(opts)) {
    if (!opts_.initial_sampler) opts_.initial_sampler = TraceIDRatioBased(0.001);
    current_.store(opts_.initial_sampler);
    // An endpoint ending in /sampling?a=1 gets &service=, one without a query gets ?service=.
    std::string sep = opts_.endpoint.find('?') == std::string::npos ? "?" : "&";
    // Escaping keeps a name with spaces or & inside one query value: "kes col" becomes kes%20col.
    char* escaped = curl_easy_escape(nullptr, opts_.service_name.c_str(), static_cast<int>(opts_.service_name.size()));
    url_ = opts_.endpoint + sep + "service=" + (escaped != nullptr ? escaped : "");
    curl_free(escaped);
    // Started last, because Poll uses opts_, url_ and current_ from the new thread at once.
    poller_ = std::jthread([this](std::stop_token stop) { Poll(stop); });
  }
  ~RemoteSampler() override {
    // Only asks for the stop; the join happens when poller_ is destroyed, so a fetch in progress
    // can delay it until the 10 s transfer timeout.
    poller_.request_stop();
    cv_.notify_all();
  }

  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    // load returns a shared_ptr that lives until the call ends, so a store by the poller can't
    // destroy the sampler in use.
    return current_.load()->ShouldSample(p);
  }
  std::string Description() const override { return "JaegerRemoteSampler{" + current_.load()->Description() + "}"; }

 private:
  void Poll(std::stop_token stop) {
    for (;;) {
      // The first round fetches without waiting. mu_ is not held here, and on_error runs on the
      // polling thread.
      if (Error e = Update(); e && opts_.on_error) opts_.on_error(e);
      std::unique_lock lk(mu_);
      // The predicate is constantly false, so a spurious wakeup goes back to waiting for the rest
      // of the interval.
      cv_.wait_for(lk, stop, opts_.interval, [] { return false; });  // wakes early only for a stop
      if (stop.stop_requested()) return;
    }
  }

  Error Update() {
    auto body = Fetch();
    if (!body.ok()) return body.error();
    auto s = SamplerFromStrategy(*body);
    if (!s.ok()) return Wrap(s.error(), "jaeger remote sampler: unreadable strategy from " + opts_.endpoint);
    // Even an unchanged document installs a new sampler, whose rate limiters start with full
    // credit.
    current_.store(*s);
    return Error();
  }

  Result<std::string> Fetch() {
    CURL* c = curl_easy_init();
    if (c == nullptr) return NewError("failed to initialise the HTTP client");
    struct Sink {
      std::string body;
      size_t max;
      bool too_large = false;
    } sink{std::string(), opts_.max_document_bytes};
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for timeouts, which doesn't suit a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // The leading + makes the lambda a plain function pointer; curl_easy_setopt is variadic and
    // would not convert it.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
      auto* k = static_cast<Sink*>(ud);
      // Checked before appending, so body never exceeds max: with a limit of 10 and 8 bytes held,
      // a chunk of 4 is refused.
      if (k->body.size() + s * n > k->max) {
        k->too_large = true;
        // Taking fewer bytes than offered makes libcurl abort the transfer with a write error.
        return 0;
      }
      k->body.append(p, s * n);
      return s * n;
    });
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    // Comes first because rc then holds only the generic write error that the sink caused.
    if (sink.too_large) return Errorf("jaeger remote sampler: strategy from {} is larger than {} bytes", opts_.endpoint, sink.max);
    if (rc != CURLE_OK) return Errorf("jaeger remote sampler: fetching {}: {}", opts_.endpoint, curl_easy_strerror(rc));
    // libcurl doesn't follow redirects unless told to, so a 302 ends here as well.
    if (status != 200) return Errorf("jaeger remote sampler: fetching {}: status {}", opts_.endpoint, status);
    return std::move(sink.body);
  }

  JaegerRemoteOptions opts_;
  std::string url_;
  std::atomic<std::shared_ptr<const Sampler>> current_;
  // Guards no data; the timed wait needs a lock to release.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread poller_;  // last: stopped before the rest goes
};

}  // namespace

Result<std::shared_ptr<const Sampler>> SamplerFromStrategy(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return NewError("not a JSON object");
  // A value that is not an object, such as null, is passed over and strategyType decides.
  if (doc.contains("operationSampling") && doc["operationSampling"].is_object()) {
    const auto& os = doc["operationSampling"];
    if (!os.contains("defaultSamplingProbability") || !os["defaultSamplingProbability"].is_number()) {
      return NewError("operationSampling: defaultSamplingProbability is missing or not a number");
    }
    const double def = os["defaultSamplingProbability"].get<double>();
    if (!(def >= 0 && def <= 1)) return NewError("operationSampling: defaultSamplingProbability is not within [0, 1]");
    auto lower = NonNegative(os, "defaultLowerBoundTracesPerSecond", "operationSampling");
    if (!lower.ok()) return lower.error();
    std::map<std::string, std::shared_ptr<const Sampler>, std::less<>> ops;
    if (os.contains("perOperationStrategies")) {
      if (!os["perOperationStrategies"].is_array()) return NewError("operationSampling: perOperationStrategies is not a list");
      for (const auto& op : os["perOperationStrategies"]) {
        if (!op.is_object() || !op.contains("operation") || !op["operation"].is_string()) {
          return NewError("operationSampling: an operation strategy has no operation name");
        }
        const std::string name = op["operation"].get<std::string>();
        // A missing probabilisticSampling becomes null, which Probability refuses with the
        // operation's name in the message.
        auto p = Probability(op.value("probabilisticSampling", nlohmann::json()), "operation " + text::Quote(name));
        if (!p.ok()) return p.error();
        // Each listed operation has its own limiter, so a bound of 3 applies to each separately;
        // if a name is repeated, the last entry wins.
        ops[name] = std::make_shared<GuaranteedThroughputSampler>(*p, *lower);
      }
    }
    // The unlisted names share this one fallback and therefore one lower bound.
    return std::shared_ptr<const Sampler>(
        std::make_shared<PerOperationSampler>(std::move(ops), std::make_shared<GuaranteedThroughputSampler>(def, *lower)));
  }
  // The strategy type, as its number or its name.
  int type = 0;
  // Left out, the type stays 0, probabilistic; a fraction such as 1.0 is refused as unknown.
  if (doc.contains("strategyType")) {
    const auto& t = doc["strategyType"];
    if (t.is_number_integer()) {
      type = t.get<int>();
    } else if (t.is_string() && t.get<std::string>() == "PROBABILISTIC") {
      type = 0;
    } else if (t.is_string() && t.get<std::string>() == "RATE_LIMITING") {
      type = 1;
    } else {
      return Errorf("unknown strategyType {}", text::Quote(t.dump()));
    }
  }
  if (type == 0) {
    auto p = Probability(doc.value("probabilisticSampling", nlohmann::json()), "probabilisticSampling");
    if (!p.ok()) return p.error();
    return TraceIDRatioBased(*p);
  }
  if (type == 1) {
    const auto rs = doc.value("rateLimitingSampling", nlohmann::json());
    if (!rs.is_object()) return NewError("rateLimitingSampling is missing");
    auto n = NonNegative(rs, "maxTracesPerSecond", "rateLimitingSampling");
    if (!n.ok()) return n.error();
    return std::shared_ptr<const Sampler>(std::make_shared<RateLimitingSampler>(*n));
  }
  return Errorf("unknown strategyType {}", type);
}

// The first fetch may still be running when this returns, so early spans can get the initial
// sampler.
std::shared_ptr<const Sampler> JaegerRemote(JaegerRemoteOptions opts) {
  return std::make_shared<RemoteSampler>(std::move(opts));
}

}  // namespace kes::sdktrace
