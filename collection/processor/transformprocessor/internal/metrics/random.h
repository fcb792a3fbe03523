// The process-wide pseudo-random generator of the metric functions: a std::mt19937_64 seeded from
// the kernel's random source when it is first used, shared by every thread behind one lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace kes::transformprocessor::metrics {

// Holds the generator's lock while it lives: take one per piece of work that draws several
// numbers, and keep it on one thread.
class RandomDraws {
 public:
  RandomDraws();

  // A uniform draw from [0, 1): 53 random bits times 2^-53.
  double Float64();
  // A uniform integer from [0, n] (n inclusive).
  uint64_t UpTo(uint64_t n);
  // The generator itself, for the standard distributions.
  std::mt19937_64& Engine() { return *engine_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::mt19937_64* engine_;
};

// Tests only: restarts the generator from a fixed seed, so that draws repeat from run to run.
void SeedRandomForTesting(uint64_t seed);

}  // namespace kes::transformprocessor::metrics
