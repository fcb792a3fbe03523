// A feature gate and the options of its registration.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/featuregate/stage.h"
#include "core/featuregate/version.h"

namespace kes::featuregate {

class Gate;
class Registry;

// One setting applied to a gate while it is registered; options apply in the order given and the
// first failure ends the registration.
class RegisterOption {
 public:
  using ApplyFunc = std::function<Error(Gate&)>;
  explicit RegisterOption(ApplyFunc apply) : apply_(std::move(apply)) {}

  Error apply(Gate& gate) const { return apply_(gate); }

 private:
  ApplyFunc apply_;
};

// Sets the gate's description.
RegisterOption WithRegisterDescription(std::string description);
// Sets the link to the issue or change that tracks the gate; the text must parse as a URL.
RegisterOption WithRegisterReferenceURL(std::string url);
// Sets the release that introduced the gate ("v0.133.0").
RegisterOption WithRegisterFromVersion(std::string version);
// Sets the release that removes the gate ("v0.159.0"); required for Stable and Deprecated gates.
RegisterOption WithRegisterToVersion(std::string version);

// A registered feature gate. Gates are made only by Registry::Register and live as long as their
// registry (for the global registry: the whole process), so callers keep plain pointers to them.
// After registration only the enabled flag changes.
class Gate {
 public:
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& Description() const { return description_; }
  const std::string& ReferenceURL() const { return reference_url_; }
  featuregate::Stage Stage() const { return stage_; }
  // One atomic load: cheap enough for every hot path that holds the gate pointer.
  bool IsEnabled() const { return enabled_.load(std::memory_order_acquire); }
  // "v" and the canonical version text ("v0.133.0"), or the empty text when not set.
  std::string FromVersion() const;
  std::string ToVersion() const;

 private:
  friend class Registry;
  friend RegisterOption WithRegisterDescription(std::string);
  friend RegisterOption WithRegisterReferenceURL(std::string);
  friend RegisterOption WithRegisterFromVersion(std::string);
  friend RegisterOption WithRegisterToVersion(std::string);

  Gate(std::string id, featuregate::Stage stage) : id_(std::move(id)), stage_(stage) {}

  std::string id_;
  std::string description_;
  std::string reference_url_;
  std::optional<Version> from_version_;
  std::optional<Version> to_version_;
  featuregate::Stage stage_;
  std::atomic<bool> enabled_{false};
};

}  // namespace kes::featuregate
