// The hash converters against the bare library calls they wrap: SHA256 and XXH3 of a 1 KB
// attribute, read through a compiled value expression on the test context, next to EVP_Digest and
// XXH3_64bits on the same bytes (plus the hex form the converter writes).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <optional>
#include <string>

#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/ktlfuncs/hash.h"
#include "collection/pkg/ktl/ktltest/ktltest.h"
#include "core/base/fatal.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace {

using namespace kes;  // NOLINT
using K = ktltest::TransformContext;

// Built on the first call and shared by reference, so the converter and the bare benchmarks hash
// the same 1024 bytes. The letters cycle a to z: byte 25 is 'z' and byte 26 is 'a' again.
const std::string& Input() {
  static const std::string s = [] {
    std::string v(1024, '\0');
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>('a' + i % 26);
    return v;
  }();
  return s;
}

ktl::ValueExpression<K> Expression(const std::string& text) {
  auto fs = ktltest::TestFunctions();
  // insert_or_assign lets a hash converter replace a test function of the same name; emplace would
  // keep the old one.
  for (const auto& f : ktl::ktlfuncs::HashConverters()) fs.insert_or_assign(f->Name(), ktl::FactoryOf<K>(f));
  auto p = ktl::Parser<K>::New(fs, &ktltest::ParsePath, ktltest::NopSettings(),
                               {ktl::WithEnumParser<K>(&ktltest::ParseEnum)});
  if (!p.ok()) Fatal(p.error().Message());
  auto e = p->ParseValueExpression(text);
  if (!e.ok()) Fatal(e.error().Message());
  return std::move(*e);
}

// Building the span and compiling the expression happen before the loop, so the timed part is Eval
// alone.
void RunConverter(benchmark::State& state, const char* fn) {
  auto span = ptrace::NewSpan();
  span.view().Attributes().PutStr("payload", Input());
  auto e = Expression(std::string(fn) + "(attributes[\"payload\"])");
  K k(span.view());
  for (auto _ : state) {
    auto v = e.Eval(Context(), k);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Input().size()));
}

// High nibble first, two characters a byte: 0xAF gives "af".
std::string Hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = d[p[i] >> 4];
    out[2 * i + 1] = d[p[i] & 15];
  }
  return out;
}

void BM_SHA256Converter(benchmark::State& state) { RunConverter(state, "SHA256"); }
BENCHMARK(BM_SHA256Converter);

void BM_SHA256Bare(benchmark::State& state) {
  // Fetched once because the lookup is costly next to hashing 1 KB; the reference it returns is
  // released by EVP_MD_free after the loop.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char out[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned int n = 0;
    // EVP_Digest sets n to the digest length, 32 for SHA256, so the hex text has 64 characters.
    EVP_Digest(Input().data(), Input().size(), out, &n, md, nullptr);
    auto hex = Hex(out, n);
    benchmark::DoNotOptimize(hex);
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Input().size()));
}
BENCHMARK(BM_SHA256Bare);

void BM_XXH3Converter(benchmark::State& state) { RunConverter(state, "XXH3"); }
BENCHMARK(BM_XXH3Converter);

void BM_XXH3Bare(benchmark::State& state) {
  for (auto _ : state) {
    XXH64_canonical_t c;
    // The canonical form is big-endian, so the 16 hex digits are the same on hosts of either byte
    // order.
    XXH64_canonicalFromHash(&c, XXH3_64bits(Input().data(), Input().size()));
    auto hex = Hex(c.digest, sizeof c.digest);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Input().size()));
}
BENCHMARK(BM_XXH3Bare);

}  // namespace

BENCHMARK_MAIN();
