#include "core/featuregate/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/base/fatal.h"
#include "core/base/text.h"

namespace kes::featuregate {
namespace {

Error ValidateID(std::string_view id) {
  if (id.empty()) return NewError("empty ID");
  bool ok = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
  });
  if (!ok) return NewError("invalid character(s) in ID");
  return {};
}

void PrintNotice(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

const Error& ErrAlreadyRegistered() {
  static const Error* err = new Error(NewError("gate is already registered"));
  return *err;
}

Result<Gate*> Registry::RegisterWith(std::string_view id, Stage stage, std::span<const RegisterOption> opts) {
  if (Error err = ValidateID(id)) {
    return WithCause(fmt::format("invalid ID {}: {}", text::Quote(id), err.Message()), err);
  }
  // The gate is built privately and only published by the insertion below, so a failure leaves
  // nothing behind.
  std::unique_ptr<Gate> gate(new Gate(std::string(id), stage));
  for (const RegisterOption& opt : opts) {
    if (Error err = opt.apply(*gate)) return Wrap(err, "failed to apply option");
  }
  switch (stage) {
    case Stage::kAlpha:
    case Stage::kDeprecated:
      gate->enabled_.store(false);
      break;
    case Stage::kBeta:
    case Stage::kStable:
      gate->enabled_.store(true);
      break;
    default:
      return Errorf("unknown stage value {} for gate {}", text::Quote(StageString(stage)), text::Quote(id));
  }
  if ((stage == Stage::kStable || stage == Stage::kDeprecated) && !gate->to_version_) {
    return Errorf("no removal version set for {} gate {}", StageString(stage), text::Quote(id));
  }
  if (gate->from_version_ && gate->to_version_ && gate->to_version_->Compare(*gate->from_version_) < 0) {
    return Errorf("toVersion {} is before fromVersion {}", text::Quote(gate->to_version_->String()),
                  text::Quote(gate->from_version_->String()));
  }

  std::lock_guard lock(mu_);
  auto [it, inserted] = gates_.try_emplace(std::string(id));
  if (!inserted) return Wrap(ErrAlreadyRegistered(), fmt::format("failed to register {}", text::Quote(id)));
  it->second = std::move(gate);
  return it->second.get();
}

Gate* Registry::MustRegisterWith(std::string_view id, Stage stage, std::span<const RegisterOption> opts) {
  Result<Gate*> g = RegisterWith(id, stage, opts);
  if (!g.ok()) Fatal(g.error().Message());
  return *g;
}

Error Registry::Set(std::string_view id, bool enabled) {
  Gate* g = nullptr;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    auto it = gates_.find(id);
    if (it != gates_.end()) {
      g = it->second.get();
    } else {
      ids.reserve(gates_.size());
      for (const auto& [key, gate] : gates_) ids.push_back(key);
    }
  }
  if (g == nullptr) {
    return Errorf("no such feature gate {}. valid gates: [{}]", text::Quote(id), fmt::join(ids, " "));
  }
  switch (g->stage_) {
    case Stage::kStable:
      if (!enabled) return Errorf("feature gate {} is stable, can not be disabled", text::Quote(id));
      PrintNotice(fmt::format("Feature gate {} is stable and already enabled. It will be removed in version {} and "
                              "continued use of the gate after version {} will result in an error.\n",
                              text::Quote(id), g->to_version_->String(), g->to_version_->String()));
      return {};
    case Stage::kDeprecated:
      if (enabled) return Errorf("feature gate {} is deprecated, can not be enabled", text::Quote(id));
      PrintNotice(fmt::format("Feature gate {} is deprecated and already disabled. It will be removed in version {} "
                              "and continued use of the gate after version {} will result in an error.\n",
                              text::Quote(id), g->to_version_->String(), g->to_version_->String()));
      return {};
    default:
      g->enabled_.store(enabled, std::memory_order_release);
      return {};
  }
}

void Registry::VisitAll(const std::function<void(const Gate&)>& visitor) {
  std::vector<const Gate*> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot.reserve(gates_.size());
    for (const auto& [id, gate] : gates_) snapshot.push_back(gate.get());
  }
  for (const Gate* g : snapshot) visitor(*g);
}

FlagValue Registry::NewFlagValue() { return FlagValue(this); }

Registry& GlobalRegistry() {
  static Registry* reg = new Registry();
  return *reg;
}

Error FlagValue::Set(std::string_view text) {
  if (text.empty()) return {};
  if (reg_ == nullptr) Fatal("feature gate flag value without a registry");
  std::vector<Error> errs;
  size_t index = 0;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view elem = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (elem.empty()) {
      errs.push_back(Errorf("empty feature gate identifier at index {}", index));
    } else if (elem.front() == '+') {
      errs.push_back(reg_->Set(elem.substr(1), true));
    } else if (elem.front() == '-') {
      errs.push_back(reg_->Set(elem.substr(1), false));
    } else {
      errs.push_back(reg_->Set(elem, true));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
    ++index;
  }
  return Join(errs, "; ");
}

std::string FlagValue::String() const {
  if (reg_ == nullptr) return {};
  std::string out;
  reg_->VisitAll([&out](const Gate& g) {
    if (!out.empty()) out += ',';
    if (!g.IsEnabled()) out += '-';
    out += g.ID();
  });
  return out;
}

}  // namespace kes::featuregate
