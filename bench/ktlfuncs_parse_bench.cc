// The parsing converters against their readers alone: ParseJSON of a 1 KB document against
// simdjson reading it and visiting every value, ParseXML of a 10 KB document against expat reading
// it with handlers that only count. Each pair runs on the same text; the converters' figures
// include building the data-model maps and lists they return.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <simdjson.h>

#include <chrono>
#include <string>

#include "collection/pkg/ktl/ktlfuncs/text_parsing.h"
#include "collection/pkg/ktl/ktlfuncs/xml.h"

namespace {

using kes::ktl::ktlfuncs::ParseJSONText;
using kes::ktl::ktlfuncs::ParseXMLText;

// A log record's worth of JSON, about 1 KB.
const std::string& JSONDocument() {
  static const std::string doc = [] {
    std::string s = R"({"timestamp":"2026-12-18T10:41:28.123456Z","level":"info","logger":"http.server",)"
                    R"("message":"request served","trace_id":"4bf92f3577b34da6a3ce929d0e0e4736",)"
                    R"("span_id":"00f067aa0ba902b7","http":{"method":"GET","path":"/api/v1/orders/12345",)"
                    R"("status":200,"duration_ms":12.75,"bytes_in":0,"bytes_out":5123,"headers":{)"
                    R"("user-agent":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36","accept":"application/json",)"
                    R"("x-request-id":"f0e1d2c3-b4a5-4697-8899-aabbccddeeff"}},"client":{"ip":"192.0.2.17",)"
                    R"("port":53122,"geo":{"country":"NL","city":"Amsterdam","lat":52.37,"lon":4.89}},)"
                    R"("tags":["edge","canary","eu-west"],"retries":[{"attempt":1,"ok":false,"error":"timeout"},)"
                    R"({"attempt":2,"ok":true,"error":null}],"user":{"id":987654321,"name":"Jane Doe",)"
                    R"("roles":["reader","writer"],"verified":true},"build":{"version":"1.42.0","commit":"9fceb02",)"
                    R"("dirty":false},"sampling":{"rate":0.25,"kept":true},"counters":[1,2,3,5,8,13,21,34,55,89],)"
                    R"("note":"caf\u00e9 \"quoted\" text with escapes\n and a tab\t"})";
    return s;
  }();
  return doc;
}

// Log events as XML, about 10 KB.
const std::string& XMLDocument() {
  static const std::string doc = [] {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<events source=\"gateway\" version=\"2\">";
    // The size is tested before an event is added. The last one may therefore start just under
    // 9940 characters, and since an event is shorter than 300, the closed document stays below 10
    // KB.
    for (int i = 0; s.size() < 10 * 1024 - 300; ++i) {
      // The &amp; in the message makes the reader resolve an entity in every event.
      s += "<event id=\"" + std::to_string(i) +
           "\" level=\"info\"><time>2026-12-18T10:41:28Z</time>"
           "<message>request served &amp; logged</message><http method=\"GET\" status=\"200\">"
           "<path>/api/v1/orders/" +
           std::to_string(1000 + i) + "</path></http></event>";
    }
    return s + "</events>";
  }();
  return doc;
}

// Walks the tree depth first and returns a number that depends on what it reached, so the walk
// can't be dropped as dead code. Containers count 1 plus their contents, keys and strings their
// length, other scalars 1: {"a":[1,"xy"]} gives 1 + 1 + (1 + 1 + 2) = 6.
size_t Visit(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: {
      size_t n = 1;
      for (auto [k, v] : simdjson::dom::object(e)) n += k.size() + Visit(v);
      return n;
    }
    case simdjson::dom::element_type::ARRAY: {
      size_t n = 1;
      for (auto v : simdjson::dom::array(e)) n += Visit(v);
      return n;
    }
    case simdjson::dom::element_type::STRING: return std::string_view(e).size();
    default: return 1;
  }
}

void BM_SimdjsonAlone_1KB(benchmark::State& state) {
  const std::string& doc = JSONDocument();
  // Kept across iterations so that its buffers are reused. An element points into the parser's
  // document, so root is valid only until the next parse.
  simdjson::dom::parser parser;
  // simdjson may read past the end of its input and needs padding there; the padded copy is made
  // once, outside the timing.
  simdjson::padded_string padded(doc);
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(Visit(root));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SimdjsonAlone_1KB);

void BM_ParseJSON_1KB(benchmark::State& state) {
  const std::string& doc = JSONDocument();
  for (auto _ : state) {
    // The converter gets the plain string, so whatever preparation it needs before reading is part
    // of its time.
    auto v = ParseJSONText(doc);
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseJSON_1KB);

// The converter's time over its reader's, both timed call by call in the same loop, so that load
// on the machine falls on both alike ("ratio" counter).
template <class Reader, class Converter>
void RunRatio(benchmark::State& state, Reader reader, Converter converter) {
  using Clock = std::chrono::steady_clock;
  // The braces start both totals at zero, which the += below relies on.
  Clock::duration alone{}, converted{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    reader();
    // One reading ends the reader's interval and starts the converter's, so nothing falls between
    // them. The benchmark's own time covers both calls and the clock reads; the counter is the
    // figure to use.
    const auto t1 = Clock::now();
    converter();
    const auto t2 = Clock::now();
    alone += t1 - t0;
    converted += t2 - t1;
  }
  // A ratio of totals, not a mean of ratios: reader times of 2 and 3 against converter times of 10
  // and 15 give 25 / 5 = 5. The casts keep the fraction that integer division would cut.
  state.counters["ratio"] = static_cast<double>(converted.count()) / static_cast<double>(alone.count());
}

void BM_ParseJSONOverSimdjson_1KB(benchmark::State& state) {
  const std::string& doc = JSONDocument();
  simdjson::dom::parser parser;
  simdjson::padded_string padded(doc);
  // The lambdas hold references to parser, padded and doc, which outlive them because RunRatio
  // returns before these locals go.
  RunRatio(
      state,
      [&] {
        simdjson::dom::element root;
        if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(Visit(root));
      },
      [&] {
        auto v = ParseJSONText(doc);
        benchmark::DoNotOptimize(v);
      });
}
BENCHMARK(BM_ParseJSONOverSimdjson_1KB);

// Filled by expat's callbacks. A well-formed document has at least one element, so elements == 0
// can double as the failure mark.
struct Counts {
  size_t elements = 0;
  size_t text = 0;
};

// expat reading the text with handlers that only count.
Counts ExpatCount(const std::string& doc) {
  Counts c;
  // With a null encoding expat follows the document's own declaration. The parser is created and
  // freed on each call, so its setup is part of expat's figure, unlike the simdjson parser above,
  // which is reused.
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, &c);
  // Expat takes plain C function pointers, so the lambdas capture nothing and reach the counts
  // through the user data pointer set above.
  XML_SetElementHandler(
      p, [](void* d, const XML_Char*, const XML_Char**) { ++static_cast<Counts*>(d)->elements; },
      [](void*, const XML_Char*) {});
  // Expat may hand over one run of text in several calls, for instance around &amp;, so the
  // lengths are added up.
  XML_SetCharacterDataHandler(p, [](void* d, const XML_Char*, int len) { static_cast<Counts*>(d)->text += len; });
  // XML_TRUE marks this as the last piece, which makes an element left open an error instead of a
  // wait for more input.
  if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK) c.elements = 0;
  XML_ParserFree(p);
  return c;
}

void BM_ExpatAlone_10KB(benchmark::State& state) {
  const std::string& doc = XMLDocument();
  for (auto _ : state) {
    Counts c = ExpatCount(doc);
    if (c.elements == 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ExpatAlone_10KB);

void BM_ParseXML_10KB(benchmark::State& state) {
  const std::string& doc = XMLDocument();
  for (auto _ : state) {
    auto v = ParseXMLText(doc);
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseXML_10KB);

void BM_ParseXMLOverExpat_10KB(benchmark::State& state) {
  const std::string& doc = XMLDocument();
  // Expat goes first in each round, and its counts go to DoNotOptimize so that the call has a used
  // result.
  RunRatio(
      state, [&] { benchmark::DoNotOptimize(ExpatCount(doc)); },
      [&] {
        auto v = ParseXMLText(doc);
        benchmark::DoNotOptimize(v);
      });
}
BENCHMARK(BM_ParseXMLOverExpat_10KB);

}  // namespace

BENCHMARK_MAIN();
