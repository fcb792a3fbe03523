// The W3C tracestate header as consistent probability sampling reads and writes it: the `ot`
// member parsed into its t-value (`th`), r-value (`rv`) and other sub-keys, every other member
// kept as it came, in order.
//
// A parsed state refers to the text it was parsed from: the keys and values of the members and
// sub-keys it does not interpret (KV) are views into that text, so the text must outlive the
// state (and must not change while the state is read). The t-value and r-value are held in the
// state itself. Serialisation writes a fresh text.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/sampling/randomness.h"
#include "collection/pkg/sampling/threshold.h"
#include "core/base/error.h"

namespace kes::sampling {

// One list member, or `ot` sub-key, that the model does not interpret.
struct KV {
  std::string_view Key;
  std::string_view Value;

  friend bool operator==(const KV&, const KV&) = default;
};

// The result of a parse: the state, and the errors of the parse joined with "; " (success when
// empty). After an error the state holds what could be parsed (nothing after a length or syntax
// failure of the whole text); a caller treats an error as "no usable tracestate here".
template <class State>
struct Parsed {
  State state;
  Error error;
};

namespace internal {

// A t-value or r-value text as it was written (at most 14 characters), held inline.
class ShortText {
 public:
  void Assign(std::string_view s);
  void Clear() { size_ = 0; }
  std::string_view View() const { return std::string_view(data_, size_); }
  bool Empty() const { return size_ == 0; }

  friend bool operator==(const ShortText& a, const ShortText& b) { return a.View() == b.View(); }

 private:
  char data_[14] = {};
  uint8_t size_ = 0;
};

}  // namespace internal

// The parsed value of the `ot` member. The zero state (nothing present) is the state of an absent
// member. A t-value is present exactly when TValue() is non-empty, an r-value exactly when RValue()
// is; the threshold and randomness mean something only then.
class KestrionTraceState {
 public:
  // The r-value text as written (upper case stays upper case); empty when absent.
  std::string_view RValue() const { return rvalue_.View(); }
  // The randomness, and whether an r-value is present.
  std::pair<Randomness, bool> RValueRandomness() const { return {rnd_, !rvalue_.Empty()}; }
  // The t-value text as written; empty when absent.
  std::string_view TValue() const { return tvalue_.View(); }
  // The threshold, and whether a t-value is present.
  std::pair<Threshold, bool> TValueThreshold() const { return {threshold_, !tvalue_.Empty()}; }

  // Records the threshold of a further sampling stage. Fails with ErrCannotRaiseProbability, and
  // changes nothing, when a t-value is present whose threshold is greater (a higher probability
  // cannot follow a lower one). SampleNoneThreshold leaves no t-value.
  [[nodiscard]] Error UpdateTValueWithSampling(Threshold threshold);
  // 0 without a t-value, else the threshold's adjusted count.
  double AdjustedCount() const;
  void ClearTValue();
  void SetRValue(Randomness randomness);
  void ClearRValue();

  // An r-value, a t-value or any other sub-key is present.
  bool HasAnyValue() const { return !rvalue_.Empty() || !tvalue_.Empty() || !kvs_.empty(); }
  // The other sub-keys in order of appearance, duplicates kept.
  const std::vector<KV>& ExtraValues() const { return kvs_; }

  // Appends the member's value: "rv:<r-value>", "th:<t-value>" and each other sub-key as
  // "key:value", separated by ";" (for example rv:0123456789abcd;th:8;x:y). Appending to a string
  // cannot fail.
  void Serialize(std::string& out) const;

  friend bool operator==(const KestrionTraceState&, const KestrionTraceState&) = default;

 private:
  friend Parsed<KestrionTraceState> NewKestrionTraceState(std::string_view text);
// A temporary string is refused: the state would refer to a text gone at the end of the call's
// full expression.
template <class S>
  requires std::same_as<S, std::string>
Parsed<KestrionTraceState> NewKestrionTraceState(S&& text) = delete;

  std::vector<KV> kvs_;
  Randomness rnd_;
  internal::ShortText rvalue_;
  Threshold threshold_;
  internal::ShortText tvalue_;
};

// The parsed whole header: the `ot` member and every other member.
class W3CTraceState {
 public:
  // The `ot` member has any value, or there is any other member.
  bool HasAnyValue() const { return ot_.HasAnyValue() || !kvs_.empty(); }
  // The parsed `ot` member (the zero state when the header has none), to read or update in place.
  KestrionTraceState& KesValue() { return ot_; }
  const KestrionTraceState& KesValue() const { return ot_; }
  // The other members in order of appearance, duplicates kept.
  const std::vector<KV>& ExtraValues() const { return kvs_; }

  // Appends the header: "ot=<value>" first when the `ot` member has any value, then every other
  // member as "key=value", separated by "," and without blanks. Appending to a string cannot
  // fail.
  void Serialize(std::string& out) const;

  friend bool operator==(const W3CTraceState&, const W3CTraceState&) = default;

 private:
  friend Parsed<W3CTraceState> NewW3CTraceState(std::string_view text);
template <class S>
  requires std::same_as<S, std::string>
Parsed<W3CTraceState> NewW3CTraceState(S&& text) = delete;

  std::vector<KV> kvs_;
  KestrionTraceState ot_;
};

// Parses the value of an `ot` member: at most 256 bytes (else ErrTracestateLimit), sub-keys
// "key:value" separated by ";" (else ErrTracestateSyntax; a key is a lower-case letter followed by
// lower-case letters and digits, a value letters, digits, ".", "_" and "-"). A faulty `rv` or `th`
// is left out and its error reported; every sub-key is looked at and the errors are joined. A later
// `rv` or `th` replaces an earlier one.
Parsed<KestrionTraceState> NewKestrionTraceState(std::string_view text);
// A temporary string is refused: the state would refer to a text gone at the end of the call's
// full expression.
template <class S>
  requires std::same_as<S, std::string>
Parsed<KestrionTraceState> NewKestrionTraceState(S&& text) = delete;

// Parses a whole tracestate header. The empty text is the zero state. At most 1024 bytes and 32
// members, counted as the pieces between commas (a leading or doubled comma adds an empty piece
// that counts, a trailing one none), else ErrTracestateLimit; W3C key and value syntax, else
// ErrTracestateSyntax. Spaces and tabs around members are dropped. A member whose key exceeds 256
// bytes (a tenant key: tenant over 241 or system over 14 bytes) is dropped with
// ErrTracestateLimit; the `ot` member is parsed by NewKestrionTraceState (its state is kept also
// when it failed). The errors of all members are joined.
Parsed<W3CTraceState> NewW3CTraceState(std::string_view text);
template <class S>
  requires std::same_as<S, std::string>
Parsed<W3CTraceState> NewW3CTraceState(S&& text) = delete;

}  // namespace kes::sampling
