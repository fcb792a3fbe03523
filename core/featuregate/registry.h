// The feature-gate registry and the value of the --feature-gates flag.
#pragma once

#include <array>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/featuregate/gate.h"
#include "core/featuregate/stage.h"

namespace kes::featuregate {

class FlagValue;

// The cause of a registration under an id that is taken: "gate is already registered". Compare
// with errors::Is.
const Error& ErrAlreadyRegistered();

// The name and usage text of the command-line flag that sets gates.
inline constexpr std::string_view kFeatureGatesFlagName = "feature-gates";
inline constexpr std::string_view kFeatureGatesFlagUsage =
    "Comma-delimited list of feature gate identifiers. Prefix with '-' to disable the feature. '+' or no prefix will "
    "enable the feature.";

// A set of feature gates by id. Safe for concurrent use: registration, Set, VisitAll and the
// gates' IsEnabled may run on any threads at once. The system uses only GlobalRegistry(); tests
// make registries of their own.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers a new gate and returns it. Fails on an invalid id, a failing option, an unknown
  // stage, a Stable or Deprecated gate without a to-version, a to-version before the from-version,
  // or an id that is taken (wrapping ErrAlreadyRegistered()); a failure leaves the registry as it was.
  template <std::convertible_to<RegisterOption>... Opts>
  Result<Gate*> Register(std::string_view id, Stage stage, Opts&&... opts) {
    std::array<RegisterOption, sizeof...(Opts)> list{RegisterOption(std::forward<Opts>(opts))...};
    return RegisterWith(id, stage, list);
  }
  Result<Gate*> RegisterWith(std::string_view id, Stage stage, std::span<const RegisterOption> opts);

  // Register, stopping the process with the error when registration fails. For gates registered
  // while packages initialise.
  template <std::convertible_to<RegisterOption>... Opts>
  Gate* MustRegister(std::string_view id, Stage stage, Opts&&... opts) {
    std::array<RegisterOption, sizeof...(Opts)> list{RegisterOption(std::forward<Opts>(opts))...};
    return MustRegisterWith(id, stage, list);
  }
  Gate* MustRegisterWith(std::string_view id, Stage stage, std::span<const RegisterOption> opts);

  // Switches one gate. Stable gates cannot be disabled and Deprecated gates cannot be enabled;
  // asking for the setting they already have writes a notice to standard output.
  Error Set(std::string_view id, bool enabled);

  // Calls visitor with every gate registered when the visit starts, in ascending byte order of
  // ids. No lock is held while the visitor runs, so it may call Set or Register.
  void VisitAll(const std::function<void(const Gate&)>& visitor);

  // A --feature-gates flag value that writes to this registry.
  FlagValue NewFlagValue();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Gate>, std::less<>> gates_;
};

// The process-wide registry: exists before any package initialises and is never destroyed.
Registry& GlobalRegistry();

// The value of the --feature-gates flag: "+id" or "id" enables, "-id" disables, elements separated
// by ",". The flag may be given several times; each value is applied in order.
class FlagValue {
 public:
  // A value without a registry: String() is empty. Set must not be called on it.
  FlagValue() = default;
  explicit FlagValue(Registry* reg) : reg_(reg) {}

  // Applies every element of text, also after failures; returns the errors of the elements that
  // failed, joined with "; ". The empty text changes nothing.
  Error Set(std::string_view text);

  // Every gate in id order, as its id when enabled and "-id" when disabled, joined with ",".
  std::string String() const;

 private:
  Registry* reg_ = nullptr;
};

}  // namespace kes::featuregate
