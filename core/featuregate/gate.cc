/*
 * Turns gate stages and versions into text and builds the options that fill in a gate during
 * registration. Each option function only stores its argument in a closure; parsing and checking
 * happen when the option is applied, so a bad URL or version surfaces as an error at that point. A
 * field is written only after its check has passed.
 */
#include "core/featuregate/gate.h"

#include "core/base/text.h"
#include "core/featuregate/url.h"

namespace kes::featuregate {

std::string_view StageString(Stage stage) {
  switch (stage) {
    case Stage::kAlpha:
      return "Alpha";
    case Stage::kBeta:
      return "Beta";
    case Stage::kStable:
      return "Stable";
    case Stage::kDeprecated:
      return "Deprecated";
  }
  // Reached only by a value outside the enumerators.
  return "Unknown";
}

std::string Gate::FromVersion() const { return from_version_ ? "v" + from_version_->String() : std::string(); }

std::string Gate::ToVersion() const { return to_version_ ? "v" + to_version_->String() : std::string(); }

RegisterOption WithRegisterDescription(std::string description) {
  return RegisterOption([description = std::move(description)](Gate& g) {
    // Copies instead of moving, because the closure is const and may be applied again.
    g.description_ = description;
    return Error();
  });
}

RegisterOption WithRegisterReferenceURL(std::string url) {
  return RegisterOption([url = std::move(url)](Gate& g) {
    if (Error err = ValidateURL(url)) {
      return WithCause(
          fmt::format("WithRegisterReferenceURL: invalid reference URL {}: {}", text::Quote(url), err.Message()), err);
    }
    g.reference_url_ = url;
    return Error();
  });
}

RegisterOption WithRegisterFromVersion(std::string version) {
  return RegisterOption([version = std::move(version)](Gate& g) {
    Result<Version> v = Version::Parse(version);
    if (!v.ok()) {
      return WithCause(
          fmt::format("WithRegisterFromVersion: invalid version {}: {}", text::Quote(version), v.error().Message()),
          v.error());
    }
    // Keeps the parsed version and not the text, so FromVersion prints its canonical form with a
    // "v" in front.
    g.from_version_ = std::move(v).value();
    return Error();
  });
}

RegisterOption WithRegisterToVersion(std::string version) {
  return RegisterOption([version = std::move(version)](Gate& g) {
    Result<Version> v = Version::Parse(version);
    if (!v.ok()) {
      // Two blanks before the cause: the established text of this message.
      return WithCause(
          fmt::format("WithRegisterToVersion: invalid version {}:  {}", text::Quote(version), v.error().Message()),
          v.error());
    }
    g.to_version_ = std::move(v).value();
    return Error();
  });
}

}  // namespace kes::featuregate
