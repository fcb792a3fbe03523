/*
 * Holds the package's fixed errors, each built on the first call of its function and returned by
 * reference from then on. Since callers compare them by identity, every call has to hand out the
 * same object.
 */
#include "collection/pkg/sampling/sampling_errors.h"

namespace kes::sampling {

const Error& ErrTracestateLimit() {
  // A function-local static is initialised once, even under concurrent first calls, and is ready
  // for code running during static initialisation.
  static const Error err = NewError("invalid tracestate size");
  return err;
}
const Error& ErrTracestateSyntax() {
  static const Error err = NewError("invalid syntax");
  return err;
}
const Error& ErrRValueDigits() {
  static const Error err = NewError("r-value must have 14 hex digits");
  return err;
}
const Error& ErrTValueDigits() {
  static const Error err = NewError("t-value exceeds 14 hex digits");
  return err;
}
const Error& ErrTValueMissing() {
  static const Error err = NewError("t-value is empty");
  return err;
}
const Error& ErrProbabilityOutOfRange() {
  static const Error err = NewError("sampling probability out of the range [1/MaxAdjustedCount, 1]");
  return err;
}
const Error& ErrCannotRaiseProbability() {
  static const Error err = NewError("cannot raise existing sampling probability");
  return err;
}

}  // namespace kes::sampling
