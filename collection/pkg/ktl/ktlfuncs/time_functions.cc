/*
 * Builds the factories behind the time and duration converters. Creation checks the constant
 * arguments, such as format, location and locale, and returns a closure that holds the argument
 * getters; evaluation reads the getters, passes on the first error and computes on a nanosecond
 * count. Time values carry a zone handle, null for UTC, which the zone helpers here resolve
 * through process-wide caches, so that evaluations on several threads can share them. Sums that
 * may leave the 64-bit range are formed in 128 bits and narrowed in one place, which reports an
 * instant that does not fit.
 */
#include "collection/pkg/ktl/ktlfuncs/time_functions.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "collection/internal/coreinternal/timeutils/timeutils.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "core/base/text.h"

namespace kes::ktl::ktlfuncs {

namespace {

using dyn::TypedGetterPtr;
using ktlcommon::Time;
using std::chrono::nanoseconds;

// The 64-bit type matters: products such as 3600 * kNanosPerSecond (3.6e12) serve as template
// arguments below and would overflow a 32-bit int.
constexpr int64_t kNanosPerSecond = 1000000000;
// Seconds from 0001-01-01 00:00:00 UTC to the Unix epoch.
constexpr int64_t kZeroToEpochSeconds = 62135596800;

// "<Name>Factory args must be of type *<Name>Arguments[K]": every function of the family.
std::string RecordError(std::string_view name) {
  // For "Unix" this gives "UnixFactory args must be of type *UnixArguments[K]".
  return fmt::format("{}Factory args must be of type *{}Arguments[K]", name, name);
}

// Division rounded toward negative infinity, where the built-in operator truncates toward zero.
// The divisor must not be zero; the callers pass positive constants.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  // One is taken off when a remainder exists and the signs differ: -1 / 1000000000 has quotient 0
  // and remainder -1, so the result is -1, while -2000000000 divides exactly and stays -2.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A time value, or "<what>: time out of range" when the instant does not fit the nanosecond count.
Result<Value> TimeValue(__int128 unix_nanos, const cctz::time_zone* zone, std::string_view what) {
  // The comparison happens in 128 bits, before the cast below could wrap; both limits themselves
  // are accepted.
  if (unix_nanos < std::numeric_limits<int64_t>::min() || unix_nanos > std::numeric_limits<int64_t>::max()) {
    return NewError(std::string(what) + ": time out of range");
  }
  return Value::TimeOf(Time{static_cast<int64_t>(unix_nanos), zone});
}

// A map filled once per key and then only read (zones are few and live for the process).
template <class Key, class V>
class ReadMostlyMap {
 public:
  // Returns a reference that stays valid after the locks are released: std::map does not move its
  // nodes, and nothing here erases or overwrites an entry.
  template <class Make>
  const V& Get(const Key& key, Make make) {
    {
      std::shared_lock lock(mu_);
      if (auto it = map_.find(key); it != map_.end()) return it->second;
    }
    // Made without holding a lock, so a slow make does not block readers of other keys. Two
    // threads that miss the same key may therefore both run make.
    V v = make();
    std::unique_lock lock(mu_);
    // When another thread stored the key first, emplace keeps that entry and drops this value, so
    // both callers get the same object.
    return map_.emplace(key, std::move(v)).first->second;
  }

 private:
  std::shared_mutex mu_;
  std::map<Key, V> map_;
};

// The handle a time value carries for a zone: null for UTC, so equal times compare equal.
const cctz::time_zone* ZoneHandle(const cctz::time_zone& zone) {
  // Code that builds a Time must go through this mapping for a UTC zone too; a non-null handle for
  // UTC would make equal instants differ by their zone.
  return zone == cctz::utc_time_zone() ? nullptr : ktlcommon::InternZone(zone);
}

// The process's local zone, resolved at the first call and kept from then on, so a later change of
// the environment's zone setting has no effect. It is null when the local zone equals UTC.
const cctz::time_zone* LocalZone() {
  static const cctz::time_zone* const local = ZoneHandle(cctz::local_time_zone());
  return local;
}

// The handle of a zone with a constant offset in seconds east of UTC, for example 19800 for
// +05:30.
const cctz::time_zone* FixedZone(int32_t offset_seconds) {
  // The cache is allocated and not freed, so it remains usable by code that still runs while
  // static objects are destroyed at exit.
  static auto& zones = *new ReadMostlyMap<int32_t, const cctz::time_zone*>();
  return zones.Get(offset_seconds, [&] { return ZoneHandle(cctz::fixed_time_zone(cctz::seconds(offset_seconds))); });
}

// The handle of a location the strptime helpers resolved (UTC, Local or a database zone).
const cctz::time_zone* HandleOf(const timeutils::Location& loc) {
  if (loc.IsUTC()) return nullptr;
  // Answered by name before the database lookup below, so that it shares the handle that Now and
  // Unix put into their times.
  if (loc.String() == "Local") return LocalZone();
  cctz::time_zone tz;
  if (!cctz::load_time_zone(loc.String(), &tz)) return LocalZone();  // not reached: the name was loaded before
  return ZoneHandle(tz);
}

// The location a time value's zone is printed in.
const timeutils::Location& LocationOf(const cctz::time_zone* zone) {
  // References are handed out, so both this object and the cached entries must live as long as the
  // process. The cache is keyed by the handle, which saves loading the zone by name for each
  // printed time; a failed load is remembered as UTC.
  static const timeutils::Location utc = timeutils::Location::UTC();
  if (zone == nullptr) return utc;
  static auto& locations = *new ReadMostlyMap<const cctz::time_zone*, timeutils::Location>();
  return locations.Get(zone, [zone] {
    // cctz names every zone it made, fixed offsets included ("Fixed/UTC+02:00:00"), so the name loads.
    timeutils::Location loc;
    if (!timeutils::Location::Load(zone->name(), &loc)) loc = timeutils::Location::UTC();
    return loc;
  });
}

// The floor puts instants before the epoch into the second that contains them: -1 ns belongs to
// second -1, 23:59:59 UTC on 1969-12-31, where truncation would give 00:00:00 of the next day. The
// fraction is dropped.
cctz::civil_second CivilOf(const Time& t) {
  const cctz::time_point<cctz::seconds> tp{cctz::seconds(FloorDiv(t.unix_nanos, kNanosPerSecond))};
  return cctz::convert(tp, ktlcommon::ZoneOf(t));
}

// ---- Converters of one argument ----

template <class T>
using UnaryBody = Result<Value> (*)(const T&);

// A converter of one getter argument named field; a getter error is returned unchanged.
template <class T>
dyn::FactoryPtr NewUnaryFactory(std::string_view name, const char* field, ParamKind kind, UnaryBody<T> body) {
  return NewStandardFactory(
      std::string(name), {Param{field, kind}}, RecordError(name),
      [body](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        // The getter is taken out of the arguments once, at creation, because the closure outlives
        // the reference to them. T has to fit the ParamKind that the caller declared for position
        // 0.
        return ExprFunc([getter = a.Get<TypedGetterPtr<T>>(0), body](const Context& ctx, TCtx t) -> Result<Value> {
          auto v = getter->Get(ctx, t);
          if (!v.ok()) return v.error();
          return body(*v);
        });
      });
}

// This helper and the next one keep the getter's type and its declared kind paired, so the
// factories below cannot mismatch them.
dyn::FactoryPtr NewTimeOfTimeFactory(std::string_view name, UnaryBody<Time> body) {
  return NewUnaryFactory<Time>(name, "Time", ParamKind::kTimeGetter, body);
}
dyn::FactoryPtr NewDurationUnitFactory(std::string_view name, UnaryBody<nanoseconds> body) {
  return NewUnaryFactory<nanoseconds>(name, "Duration", ParamKind::kDurationGetter, body);
}

// kUnit is the number of nanoseconds in the counted unit. With 1000000, an instant of -500000 ns
// counts as -1 and not 0.
template <int64_t kUnit>
Result<Value> UnixCount(const Time& t) {
  return Value::Int(FloorDiv(t.unix_nanos, kUnit));
}

// q + r / unit with q and r the truncated quotient and remainder, so the whole part stays exact.
template <int64_t kUnit>
Result<Value> FloatUnits(const nanoseconds& d) {
  // For -90 minutes in hours the quotient is -1 and the remainder -1800000000000 ns, giving -1 +
  // -0.5 = -1.5. Converting the full count first could already round it, since a double holds 53
  // significant bits.
  const int64_t n = d.count();
  return Value::Float(static_cast<double>(n / kUnit) + static_cast<double>(n % kUnit) / static_cast<double>(kUnit));
}

// Truncates toward zero, unlike UnixCount: -1900000 ns is -1 millisecond here, while the floor
// would give -2.
template <int64_t kUnit>
Result<Value> IntUnits(const nanoseconds& d) {
  return Value::Int(d.count() / kUnit);
}

// A calendar or clock field of the civil time in the time's own zone.
template <auto kField>
Result<Value> Component(const Time& t) {
  // kField points to an accessor of civil_second, hence the call through the member pointer. The
  // cast brings the accessors' differing integer types to the one that Value::Int gets.
  return Value::Int(static_cast<int64_t>((CivilOf(t).*kField)()));
}

Result<Value> WeekdayOf(const Time& t) {
  // cctz counts from Monday (0) to Sunday (6); the result counts from Sunday (0).
  const auto wd = static_cast<int64_t>(cctz::get_weekday(cctz::civil_day(CivilOf(t))));
  // Sunday is (6 + 1) % 7 = 0, Monday is 1 and Saturday is 6.
  return Value::Int((wd + 1) % 7);
}

// Runs at evaluation, so even a malformed literal is reported as a run-time error and does not
// stop the statement from parsing.
Result<Value> DurationOf(const std::string& text) {
  auto d = text::ParseDuration(text);
  if (!d.ok()) return d.error();
  return Value::Duration(d->count());
}

}  // namespace

// ---- Time, FormatTime, Now ----

dyn::FactoryPtr NewTimeFactory(std::shared_ptr<const Clock> clock) {
  // The getters and constants are fetched by their position in this parameter list, so a change of
  // order must be carried over to the indexes below.
  return NewStandardFactory(
      "Time",
      {Param{"Time", ParamKind::kStringGetter}, Param{"Format", ParamKind::kString},
       Param{"Location", ParamKind::kString, true}, Param{"Locale", ParamKind::kString, true}},
      RecordError("Time"),
      [clock](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        const std::string& format = a.Get<std::string>(1);
        if (format.empty()) return NewError("format cannot be nil");
        const auto location = a.GetOptional<std::string>(2);
        std::optional<std::string> name;
        // A location left out is passed on as no value, which lets GetLocation decide from the
        // format.
        if (!location.IsEmpty()) name = location.Get();
        auto loc = timeutils::GetLocation(name, format);
        if (!loc.ok()) return loc.error();
        const auto locale_arg = a.GetOptional<std::string>(3);
        std::optional<std::string> locale;
        if (!locale_arg.IsEmpty()) {
          // An empty locale that was given is checked as well and refused; leaving the argument
          // out is the way to ask for none.
          if (Error err = timeutils::ValidateLocale(locale_arg.Get())) return err;
          locale = locale_arg.Get();
        }
        auto parser = timeutils::NewStrptimeParser(format, clock);
        if (!parser.ok()) return parser.error();
        // Copies of the closure share one immutable State. Its const does not reach through the
        // pointer to the parser, so concurrent evaluations call into the same parser object.
        struct State {
          TypedGetterPtr<std::string> text;
          std::shared_ptr<timeutils::StrptimeParser> parser;
          timeutils::Location loc;
          const cctz::time_zone* zone;  // loc's handle
          std::optional<std::string> locale;
        };
        auto s = std::make_shared<const State>(State{a.Get<TypedGetterPtr<std::string>>(0), std::move(*parser), *loc,
                                                     HandleOf(*loc), std::move(locale)});
        return ExprFunc([s](const Context& ctx, TCtx t) -> Result<Value> {
          auto text = s->text->Get(ctx, t);
          if (!text.ok()) return text.error();
          if (text->empty()) return NewError("time cannot be nil");
          const pcommon::RawValue raw(*text);
          auto parsed = s->locale ? s->parser->ParseLocalized(raw, s->loc, *s->locale) : s->parser->Parse(raw, s->loc);
          if (!parsed.ok()) return parsed.error();
          // The parse reads the text in the resolved location unless it names UTC or another offset.
          const timeutils::Location& got = parsed->Loc();
          // A text with "+0530" read with location UTC comes back in neither UTC nor the given
          // location, so it gets the fixed zone of 19800 seconds. Reusing s->zone for a matching
          // name keeps the named zone with its daylight-saving rules and avoids a lookup.
          const cctz::time_zone* zone = got.IsUTC()                    ? nullptr
                                        : got.String() == s->loc.String() ? s->zone
                                                                          : FixedZone(parsed->Zone().offset);
          // Widened before multiplying: the year 1500 is about -1.48e19 ns, below the 64-bit
          // minimum of about -9.22e18, and has to reach TimeValue unwrapped to be reported.
          const __int128 ns = static_cast<__int128>(parsed->Unix()) * kNanosPerSecond + parsed->Nanosecond();
          return TimeValue(ns, zone, "parsing time " + text::Quote(*text));
        });
      });
}

dyn::FactoryPtr NewFormatTimeFactory() {
  return NewStandardFactory(
      "FormatTime", {Param{"Time", ParamKind::kTimeGetter}, Param{"Format", ParamKind::kString}},
      RecordError("FormatTime"), [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        std::string format = a.Get<std::string>(1);
        if (format.empty()) return NewError("format cannot be nil");
        // Checked at creation so that a bad directive refuses the statement; a failure of the
        // formatting itself is still passed on at run time.
        if (Error err = timeutils::ValidateStrptime(format)) return err;
        return ExprFunc([time = a.Get<TypedGetterPtr<Time>>(0), format = std::move(format)](
                            const Context& ctx, TCtx t) -> Result<Value> {
          auto v = time->Get(ctx, t);
          if (!v.ok()) return v.error();
          auto out = timeutils::FormatStrptime(format, timeutils::Time::FromUnixNano(v->unix_nanos, LocationOf(v->zone)));
          if (!out.ok()) return out.error();
          return Value::Str(std::move(*out));
        });
      });
}

dyn::FactoryPtr NewNowFactory(std::shared_ptr<const Clock> clock) {
  if (clock == nullptr) clock = SystemClock();
  // The null in place of an arguments record marks a function without parameters, and the create
  // function ignores whatever it is handed.
  return dyn::NewFactory("Now", nullptr,
                         [clock](const dyn::FunctionContext&, const Arguments*) -> Result<ExprFunc> {
                           return ExprFunc([clock](const Context&, TCtx) -> Result<Value> {
                             const auto since = clock->Now().time_since_epoch();
                             // The clock's time point may tick in another unit, so it is converted
                             // to nanoseconds explicitly.
                             const int64_t ns = std::chrono::duration_cast<nanoseconds>(since).count();
                             return Value::TimeOf(Time{ns, LocalZone()});
                           });
                         });
}

// ---- Unix counts and rounding ----

dyn::FactoryPtr NewUnixFactory() {
  return NewStandardFactory(
      "Unix", {Param{"Seconds", ParamKind::kIntGetter}, Param{"Nanoseconds", ParamKind::kIntGetter, true}},
      RecordError("Unix"), [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        return ExprFunc([seconds = a.Get<TypedGetterPtr<int64_t>>(0),
                         nanos = a.GetOptional<TypedGetterPtr<int64_t>>(1)](const Context& ctx, TCtx t) -> Result<Value> {
          auto s = seconds->Get(ctx, t);
          if (!s.ok()) return s.error();
          int64_t ns = 0;
          if (!nanos.IsEmpty()) {
            auto n = nanos.Get()->Get(ctx, t);
            if (!n.ok()) return n.error();
            ns = *n;
          }
          // The product is formed in 128 bits, so a large seconds value with a negative nanosecond
          // part is judged by its sum. Unix(-9223372037, 145224192) passes through
          // -9223372037000000000, which is out of range, and lands exactly on the 64-bit minimum.
          return TimeValue(static_cast<__int128>(*s) * kNanosPerSecond + ns, LocalZone(),
                           fmt::format("Unix({}, {})", *s, ns));
        });
      });
}

dyn::FactoryPtr NewUnixSecondsFactory() { return NewTimeOfTimeFactory("UnixSeconds", &UnixCount<kNanosPerSecond>); }
dyn::FactoryPtr NewUnixMilliFactory() { return NewTimeOfTimeFactory("UnixMilli", &UnixCount<1000000>); }
dyn::FactoryPtr NewUnixMicroFactory() { return NewTimeOfTimeFactory("UnixMicro", &UnixCount<1000>); }
dyn::FactoryPtr NewUnixNanoFactory() { return NewTimeOfTimeFactory("UnixNano", &UnixCount<1>); }

dyn::FactoryPtr NewTruncateTimeFactory() {
  return NewStandardFactory(
      "TruncateTime", {Param{"Time", ParamKind::kTimeGetter}, Param{"Duration", ParamKind::kDurationGetter}},
      RecordError("TruncateTime"), [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        return ExprFunc([time = a.Get<TypedGetterPtr<Time>>(0), duration = a.Get<TypedGetterPtr<nanoseconds>>(1)](
                            const Context& ctx, TCtx t) -> Result<Value> {
          auto v = time->Get(ctx, t);
          if (!v.ok()) return v.error();
          auto d = duration->Get(ctx, t);
          if (!d.ok()) return d.error();
          // Also keeps a zero duration away from the remainder operation below.
          if (d->count() <= 0) return Value::TimeOf(*v);
          // Every representable instant lies after year 1, so the distance is positive.
          const __int128 since_zero = static_cast<__int128>(v->unix_nanos) +
                                      static_cast<__int128>(kZeroToEpochSeconds) * kNanosPerSecond;
          // For 10:59:59.999 and one hour the remainder is 59m59.999s, which leaves 10:00:00. The
          // subtraction is done in 128 bits, so an instant near the lower limit that rounds past
          // it becomes an error. Multiples are counted in UTC, so 24h gives 02:00 in a zone two
          // hours ahead.
          return TimeValue(v->unix_nanos - since_zero % d->count(), v->zone, "TruncateTime");
        });
      });
}

// ---- Components ----

dyn::FactoryPtr NewYearFactory() { return NewTimeOfTimeFactory("Year", &Component<&cctz::civil_second::year>); }
dyn::FactoryPtr NewMonthFactory() { return NewTimeOfTimeFactory("Month", &Component<&cctz::civil_second::month>); }
dyn::FactoryPtr NewDayFactory() { return NewTimeOfTimeFactory("Day", &Component<&cctz::civil_second::day>); }
dyn::FactoryPtr NewWeekdayFactory() { return NewTimeOfTimeFactory("Weekday", &WeekdayOf); }
dyn::FactoryPtr NewHourFactory() { return NewTimeOfTimeFactory("Hour", &Component<&cctz::civil_second::hour>); }
dyn::FactoryPtr NewMinuteFactory() { return NewTimeOfTimeFactory("Minute", &Component<&cctz::civil_second::minute>); }
dyn::FactoryPtr NewSecondFactory() { return NewTimeOfTimeFactory("Second", &Component<&cctz::civil_second::second>); }
dyn::FactoryPtr NewNanosecondFactory() {
  // Works on the count directly, as the civil time used by the other components holds whole
  // seconds.
  return NewTimeOfTimeFactory("Nanosecond", [](const Time& t) -> Result<Value> {
    return Value::Int(t.unix_nanos - FloorDiv(t.unix_nanos, kNanosPerSecond) * kNanosPerSecond);
  });
}

// ---- Durations ----

dyn::FactoryPtr NewDurationFactory() {
  return NewUnaryFactory<std::string>("Duration", "Duration", ParamKind::kStringGetter, &DurationOf);
}
dyn::FactoryPtr NewHoursFactory() { return NewDurationUnitFactory("Hours", &FloatUnits<3600 * kNanosPerSecond>); }
dyn::FactoryPtr NewMinutesFactory() { return NewDurationUnitFactory("Minutes", &FloatUnits<60 * kNanosPerSecond>); }
dyn::FactoryPtr NewSecondsFactory() { return NewDurationUnitFactory("Seconds", &FloatUnits<kNanosPerSecond>); }
dyn::FactoryPtr NewMillisecondsFactory() { return NewDurationUnitFactory("Milliseconds", &IntUnits<1000000>); }
dyn::FactoryPtr NewMicrosecondsFactory() { return NewDurationUnitFactory("Microseconds", &IntUnits<1000>); }
dyn::FactoryPtr NewNanosecondsFactory() { return NewDurationUnitFactory("Nanoseconds", &IntUnits<1>); }

// Time and Now get the same clock, so the year that Time fills in and the current time agree under
// an injected clock.
std::vector<dyn::FactoryPtr> TimeConverters(std::shared_ptr<const Clock> clock) {
  return {NewDayFactory(),          NewDurationFactory(),     NewHourFactory(),         NewHoursFactory(),
          NewMicrosecondsFactory(), NewMillisecondsFactory(), NewMinuteFactory(),       NewMinutesFactory(),
          NewMonthFactory(),        NewNanosecondFactory(),   NewNanosecondsFactory(),  NewNowFactory(clock),
          NewSecondFactory(),       NewSecondsFactory(),      NewTimeFactory(clock),    NewFormatTimeFactory(),
          NewTruncateTimeFactory(), NewUnixFactory(),         NewUnixMicroFactory(),    NewUnixMilliFactory(),
          NewUnixNanoFactory(),     NewUnixSecondsFactory(),  NewWeekdayFactory(),      NewYearFactory()};
}

}  // namespace kes::ktl::ktlfuncs
