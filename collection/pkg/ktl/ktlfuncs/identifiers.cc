/*
 * Converts bytes or hex text into trace, span and profile identifiers, generates version 4 and
 * version 7 UUIDs as text, and tests whether a span has a parent. The three identifier converters
 * share one path: a constant IDSpec goes to NewIDFactory, whose functions call BytesToID, at parse
 * time for a literal target and otherwise on each evaluation. Both UUID converters take bytes from
 * a RandomSource, stamp them with SetVersion and print them with UUIDText. Version 7 values also
 * depend on the last millisecond and counter, which a generator keeps under a mutex and its users
 * share.
 */
#include "collection/pkg/ktl/ktlfuncs/identifiers.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "core/pdata/pcommon/ids.h"
#include "core/pdata/pprofile/profile_id.h"

namespace kes::ktl::ktlfuncs {

namespace {

using ktlcommon::Value;

// One identifier kind: its KTL name, its raw length, the names of its wrong-record message and
// how a value is made from the raw bytes.
struct IDSpec {
  const char* name;
  const char* factory;
  const char* args;
  // Must not exceed 16, the size of the decode buffer in BytesToID.
  size_t raw;
  // Reads exactly raw bytes, so the length has to be checked before the call.
  Value (*make)(const uint8_t* bytes);
};

template <class ID>
Value MakeID(const uint8_t* bytes) {
  ID id;
  std::memcpy(id.bytes.data(), bytes, ID::kSize);
  return ctxutil::NewObject(id);
}

constexpr IDSpec kTraceID{"TraceID", "TraceIDFactory", "TraceIDArguments", pcommon::TraceID::kSize,
                          &MakeID<pcommon::TraceID>};
constexpr IDSpec kSpanID{"SpanID", "SpanIDFactory", "SpanIDArguments", pcommon::SpanID::kSize,
                         &MakeID<pcommon::SpanID>};
constexpr IDSpec kProfileID{"ProfileID", "ProfileIDFactory", "ProfileIDArguments", pprofile::ProfileID::kSize,
                            &MakeID<pprofile::ProfileID>};

// Raw bytes of the identifier's length, or twice as many hex digits of either case.
Result<Value> BytesToID(const IDSpec& spec, std::string_view b) {
  // Length alone decides how the input is read. For TraceID, 16 characters are taken as raw bytes
  // even if they are all hex digits, and 32 are decoded as hex; for SpanID the two lengths are 8
  // and 16.
  if (b.size() == spec.raw) return spec.make(reinterpret_cast<const uint8_t*>(b.data()));
  const size_t hex = 2 * spec.raw;
  if (b.size() == hex) {
    uint8_t raw[16];
    // The data model's hex decoder, whose messages name the first invalid byte.
    std::string fault = pdata::internal::DecodeHex(b, raw, spec.raw);
    if (fault.empty()) return spec.make(raw);
    // The joined cause keeps both the shared invalid-hex error and the decoder's own reason
    // reachable, while the message puts the converter's name in front.
    Error reason = NewError(fault);
    return WithCause(fmt::format("{}: {}: {}", spec.name, ErrIDInvalidHex().Message(), fault),
                     JoinAlways({ErrIDInvalidHex(), reason}, ": "));
  }
  return WithCause(fmt::format("{}: {}: expected {} or {} bytes, got {}", spec.name, ErrIDInvalidLength().Message(),
                               spec.raw, hex, b.size()),
                   ErrIDInvalidLength());
}

// The functions created here keep a reference to spec, so it must live as long as they do; the
// callers pass namespace constants.
dyn::FactoryPtr NewIDFactory(const IDSpec& spec) {
  return NewStandardFactory(
      spec.name, {dyn::Param{"Target", dyn::ParamKind::kByteSliceLikeGetter}},
      fmt::format("{} args must be of type *{}[K]", spec.factory, spec.args),
      [&spec](const dyn::FunctionContext&, const dyn::Arguments& a) -> Result<dyn::ExprFunc> {
        auto target = a.Get<dyn::TypedGetterPtr<dyn::ByteSliceRef>>(0);
        // A literal target is converted once, so that a malformed one fails the parse.
        if (auto literal = dyn::GetLiteralValue(target)) {
          auto id = BytesToID(spec, literal->Bytes());
          if (!id.ok()) return id.error();
          // The finished identifier is captured, so evaluation neither reads the target nor checks
          // it again.
          return dyn::ExprFunc([id = std::move(*id)](const Context&, dyn::TCtx) -> Result<Value> { return id; });
        }
        return dyn::ExprFunc([&spec, target](const Context& ctx, dyn::TCtx t) -> Result<Value> {
          auto b = target->Get(ctx, t);
          // A getter's own error passes through without the converter's name in front of it.
          if (!b.ok()) return b.error();
          return BytesToID(spec, b->Bytes());
        });
      });
}

using UUIDBytes = std::array<uint8_t, 16>;

// A generator of the thread for when the kernel's random source fails.
void FallbackRandom(std::span<uint8_t> out) {
  // One generator per thread needs no lock. It is seeded on the thread's first use; the thread id
  // and the address of a local variable help threads that start at the same clock reading to
  // differ.
  thread_local std::mt19937_64 rng([] {
    int marker = 0;
    std::seed_seq seq{static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
                      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
                      static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id())),
                      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&marker))};
    return std::mt19937_64(seq);
  }());
  for (auto& b : out) b = static_cast<uint8_t>(rng());
}

// The version and variant bits of RFC 9562.
void SetVersion(UUIDBytes& b, uint8_t version) {
  // The version replaces the high half of byte 6 and the variant the top two bits of byte 8. With
  // version 7, 0xAB becomes 0x7B, and a byte 8 of 0xFF becomes 0xBF. This overwrites six bits, so
  // it must run after the other bytes are filled.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
}

}  // namespace

const Error& ErrIDInvalid() {
  // Built on first use and shared from then on, so other statics can depend on it whatever their
  // initialization order.
  static const Error err = NewError("could not decode ID");
  return err;
}
const Error& ErrIDLength() {
  static const Error err = NewError("invalid length");
  return err;
}
const Error& ErrIDHex() {
  static const Error err = NewError("invalid hex");
  return err;
}
const Error& ErrIDInvalidLength() {
  static const Error err = JoinAlways({ErrIDInvalid(), ErrIDLength()}, ": ");
  return err;
}
const Error& ErrIDInvalidHex() {
  static const Error err = JoinAlways({ErrIDInvalid(), ErrIDHex()}, ": ");
  return err;
}

dyn::FactoryPtr NewTraceIDFactory() { return NewIDFactory(kTraceID); }
dyn::FactoryPtr NewSpanIDFactory() { return NewIDFactory(kSpanID); }
dyn::FactoryPtr NewProfileIDFactory() { return NewIDFactory(kProfileID); }

Error KernelRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than requested, so the loop asks for the remainder at the
    // current offset. After an interrupted call done is unchanged and the same request is
    // repeated.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewError("getrandom: " + std::error_code(errno, std::generic_category()).message());
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

std::string UUIDText(const UUIDBytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, which are text positions 8, 13, 18 and 23; 32
    // digits and 4 dashes make the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

dyn::FactoryPtr NewUUIDFactory(RandomSource random) {
  if (random == nullptr) random = &KernelRandom;
  return dyn::NewFactory("UUID", nullptr, [random](const dyn::FunctionContext&, const dyn::Arguments*) {
    return Result<dyn::ExprFunc>(dyn::ExprFunc([random](const Context&, dyn::TCtx) -> Result<Value> {
      UUIDBytes b;
      // An Error tests true when it holds a failure. The fallback then overwrites all 16 bytes,
      // whatever the source had already written.
      if (random(b)) FallbackRandom(b);
      SetVersion(b, 4);
      return Value::Str(UUIDText(b));
    }));
  });
}

struct UUIDv7Generator::State {
  std::shared_ptr<const Clock> clock;
  RandomSource random;
  // Guards last_ms and counter. The clock and random source are set in the constructor and read
  // without the lock.
  std::mutex mu;
  // Below the smallest clamped time, 0, so the first call always starts a new millisecond and
  // seeds the counter.
  int64_t last_ms = -1;
  uint64_t counter = 0;
};

namespace {
// The counter fills the bits that version and variant leave free in bytes 6 to 11: 4 + 8 + 6 + 24
// = 42.
constexpr int kCounterBits = 42;
constexpr uint64_t kCounterMax = (uint64_t{1} << kCounterBits) - 1;
constexpr int64_t kMaxMillis = (int64_t{1} << 48) - 1;
}  // namespace

UUIDv7Generator::UUIDv7Generator(std::shared_ptr<const Clock> clock, RandomSource random)
    : state_(std::make_unique<State>()) {
  state_->clock = clock != nullptr ? std::move(clock) : SystemClock();
  state_->random = random != nullptr ? random : &KernelRandom;
}

// Defined here because unique_ptr needs the complete State to delete it.
UUIDv7Generator::~UUIDv7Generator() = default;

Result<UUIDBytes> UUIDv7Generator::Next() {
  // Six bytes seed the counter of a new millisecond, four are the random tail.
  uint8_t rnd[10];
  // Drawn before the lock is taken, so a slow source does not hold up other threads, and a failure
  // leaves the counter and millisecond untouched.
  if (Error err = state_->random(std::span<uint8_t>(rnd))) return err;
  uint64_t seed = 0;
  for (int i = 0; i < 6; ++i) seed = seed << 8 | rnd[i];
  seed &= kCounterMax >> 1;  // the top bit clear leaves at least half the range to count up
  const int64_t now = std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(state_->clock->Now().time_since_epoch()).count(), 0,
      kMaxMillis);
  int64_t ms;
  uint64_t c;
  {
    // Millisecond and counter must change and be copied out under one lock; otherwise two threads
    // could obtain the same pair.
    std::lock_guard lock(state_->mu);
    if (now > state_->last_ms) {
      state_->last_ms = now;
      state_->counter = seed;
    } else if (++state_->counter > kCounterMax) {
      ++state_->last_ms;
      state_->counter = seed;
    }
    ms = state_->last_ms;
    c = state_->counter;
  }
  UUIDBytes b;
  // The most significant byte goes first, so comparing the bytes or their text compares the time
  // before the counter.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  // Byte 6 takes counter bits 41 to 38 and byte 7 bits 37 to 30. Byte 8 also receives bits 31 and
  // 30, but SetVersion replaces those two with the variant, so no counter bit is lost.
  b[6] = static_cast<uint8_t>(c >> 38);
  b[7] = static_cast<uint8_t>(c >> 30);
  b[8] = static_cast<uint8_t>(c >> 24);
  b[9] = static_cast<uint8_t>(c >> 16);
  b[10] = static_cast<uint8_t>(c >> 8);
  b[11] = static_cast<uint8_t>(c);
  std::memcpy(&b[12], &rnd[6], 4);
  SetVersion(b, 7);
  return b;
}

dyn::FactoryPtr NewUUIDv7Factory(std::shared_ptr<const Clock> clock, RandomSource random) {
  std::shared_ptr<UUIDv7Generator> gen;
  if (clock == nullptr && random == nullptr) {
    // One generator for the process keeps every statement's values in one order.
    static const auto process = std::make_shared<UUIDv7Generator>();
    gen = process;
  } else {
    gen = std::make_shared<UUIDv7Generator>(std::move(clock), random);
  }
  return dyn::NewFactory("UUIDv7", nullptr, [gen](const dyn::FunctionContext&, const dyn::Arguments*) {
    return Result<dyn::ExprFunc>(dyn::ExprFunc([gen](const Context&, dyn::TCtx) -> Result<Value> {
      auto b = gen->Next();
      if (!b.ok()) return b.error();
      return Value::Str(UUIDText(*b));
    }));
  });
}

dyn::FactoryPtr NewIsRootSpanFactory(SpanAccessor span_of) {
  return dyn::NewFactory("IsRootSpan", nullptr, [span_of](const dyn::FunctionContext&, const dyn::Arguments*) {
    return Result<dyn::ExprFunc>(dyn::ExprFunc([span_of](const Context&, dyn::TCtx t) -> Result<Value> {
      return Value::Bool(span_of(t).ParentSpanID().IsEmpty());
    }));
  });
}

std::vector<dyn::FactoryPtr> IdentifierConverters() {
  return {NewSpanIDFactory(), NewTraceIDFactory(), NewUUIDFactory(), NewUUIDv7Factory(), NewProfileIDFactory()};
}

}  // namespace kes::ktl::ktlfuncs
