#include "collection/processor/transformprocessor/internal/metrics/random.h"

#include <array>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>

#include "collection/pkg/ktl/ktlfuncs/identifiers.h"

namespace kes::transformprocessor::metrics {

namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine;
};

uint64_t UnpredictableSeed() {
  std::array<uint8_t, 8> b{};
  if (!ktl::ktlfuncs::KernelRandom(b)) {
    uint64_t s = 0;
    std::memcpy(&s, b.data(), sizeof(s));
    return s;
  }
  // Without the kernel's source the seed still differs from process to process.
  const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return now ^ (static_cast<uint64_t>(thread) << 1) ^ reinterpret_cast<uintptr_t>(&now);
}

Generator& TheGenerator() {
  static Generator* g = [] {
    auto* gen = new Generator;  // never destroyed: threads may draw during exit
    gen->engine.seed(UnpredictableSeed());
    return gen;
  }();
  return *g;
}

// Seeds the generator when the program starts rather than at the first draw.
[[maybe_unused]] const bool kSeeded = (TheGenerator(), true);

}  // namespace

RandomDraws::RandomDraws() : lock_(TheGenerator().mu), engine_(&TheGenerator().engine) {}

double RandomDraws::Float64() { return static_cast<double>((*engine_)() >> 11) * 0x1.0p-53; }

uint64_t RandomDraws::UpTo(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n)(*engine_); }

void SeedRandomForTesting(uint64_t seed) {
  Generator& g = TheGenerator();
  std::lock_guard<std::mutex> l(g.mu);
  g.engine.seed(seed);
}

}  // namespace kes::transformprocessor::metrics
