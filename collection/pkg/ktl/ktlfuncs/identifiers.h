// Identifier converters: TraceID, SpanID and ProfileID (raw bytes or hex text into the data
// model's identifiers), UUID and UUIDv7 (a new identifier as canonical text on every call), and
// IsRootSpan, which only the span context offers (it is in neither standard table).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "collection/pkg/ktl/functions.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::ktl::ktlfuncs {

// The errors of every failed identifier conversion: ErrIDInvalidLength() ("could not decode ID:
// invalid length") and ErrIDInvalidHex() ("could not decode ID: invalid hex") each hold
// ErrIDInvalid() ("could not decode ID") and their own reason (ErrIDLength(), "invalid length",
// or ErrIDHex(), "invalid hex") as causes, so errors::Is finds all three.
const Error& ErrIDInvalid();
const Error& ErrIDLength();
const Error& ErrIDHex();
const Error& ErrIDInvalidLength();
const Error& ErrIDInvalidHex();

dyn::FactoryPtr NewTraceIDFactory();
dyn::FactoryPtr NewSpanIDFactory();
dyn::FactoryPtr NewProfileIDFactory();

// Fills out with random bytes; fails with the source's error.
using RandomSource = Error (*)(std::span<uint8_t> out);
// The kernel's random source (getrandom), retried when a signal interrupts it.
Error KernelRandom(std::span<uint8_t> out);

// A version-4 UUID from random. A failing random source does not fail the call: the bytes then
// come from a per-thread generator seeded from the clock, the thread and the address space.
// random null: KernelRandom.
dyn::FactoryPtr NewUUIDFactory(RandomSource random = nullptr);

// Version-7 UUIDs (RFC 9562): 48 bits of Unix milliseconds, then a 42-bit counter that starts at a
// random value in every new millisecond (its top bit clear) and counts up within it, then 32
// random bits. Values are strictly increasing across all threads that share a generator: when the
// counter runs out, or the clock stands still or goes back, the generator carries on from the
// last millisecond it used. A failing random source fails the call with its error.
class UUIDv7Generator {
 public:
  // clock null: the system clock; random null: KernelRandom.
  explicit UUIDv7Generator(std::shared_ptr<const Clock> clock = nullptr, RandomSource random = nullptr);
  ~UUIDv7Generator();
  UUIDv7Generator(const UUIDv7Generator&) = delete;
  UUIDv7Generator& operator=(const UUIDv7Generator&) = delete;

  // The 16 bytes of the next UUID.
  Result<std::array<uint8_t, 16>> Next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The canonical text of a UUID: 8-4-4-4-12 lower-case hex digits.
std::string UUIDText(const std::array<uint8_t, 16>& b);

// UUIDv7 over the process's generator of the system clock, or, with a clock or random source
// given, over a generator of its own that every function the factory creates shares.
dyn::FactoryPtr NewUUIDv7Factory(std::shared_ptr<const Clock> clock = nullptr, RandomSource random = nullptr);

// IsRootSpan over a context's span accessor: true when the span's parent span identifier is all
// zero.
using SpanAccessor = ptrace::Span (*)(dyn::TCtx);
dyn::FactoryPtr NewIsRootSpanFactory(SpanAccessor span_of);

// IsRootSpan for the span context K, whose record offers GetSpan().
template <class K>
  requires requires(const K& k) {
    { k.GetSpan() } -> std::convertible_to<ptrace::Span>;
  }
Factory<K> NewIsRootSpanFactory() {
  return FactoryOf<K>(NewIsRootSpanFactory(+[](dyn::TCtx t) -> ptrace::Span { return Record<K>(t).GetSpan(); }));
}

// TraceID, SpanID, ProfileID, UUID and UUIDv7, in the order of the standard converter list.
std::vector<dyn::FactoryPtr> IdentifierConverters();

}  // namespace kes::ktl::ktlfuncs
