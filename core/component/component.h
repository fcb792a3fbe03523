// The contracts every component is built against: its lifecycle (Start with a Host, Shutdown),
// what a started component sees of the running collector (Host), its configuration (Config) and
// the part common to the factories of all kinds (Factory).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/component/identifiable.h"
#include "core/component/kind.h"
#include "core/component/stability.h"
#include "core/confmap/config_interface.h"

namespace kes::component {

class Host;

// The lifecycle of every receiver, processor, exporter, connector and extension. Start is called
// once before data flows and may keep the host; Shutdown releases what Start acquired, bounded by
// its context. A component that keeps data beyond a synchronous consume call takes a reference
// of its own on it (the data model's Ref/Unref) and releases it when done.
class Component {
 public:
  virtual ~Component() = default;
  virtual Error Start(const Context& ctx, const std::shared_ptr<Host>& host) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

// What a started component sees of the running collector. Further services of the service's host
// (status reporting, factories, exporters) are reached by testing the host for their contracts.
class Host {
 public:
  virtual ~Host() = default;
  // The running extensions by ID.
  virtual std::map<ID, std::shared_ptr<Component>> GetExtensions() const = 0;
};

// The configuration of a component: created by its factory's CreateDefaultConfig, then decoded
// from the component's section, validated and printed through the configuration engine. A
// component's create function reads its own record with confmap::ConfigAs<T>(*cfg). Create
// functions receive the shared pointer itself: its identity names one configured component (the
// instances of one component for several signals share it), which components that serve several
// signals from one instance key their shared instance by.
using Config = confmap::ConfigInterface;
using ConfigPtr = confmap::ConfigPtr;

// The part common to the factories of all kinds.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual ConfigPtr CreateDefaultConfig() const = 0;
  virtual component::Type Type() const = 0;
};

// Start as a plain function; an unset function succeeds without doing anything.
class StartFunc {
 public:
  using Fn = std::function<Error(const Context&, const std::shared_ptr<Host>&)>;
  StartFunc() = default;
  template <class F>
    requires(std::is_constructible_v<Fn, F> && !std::is_same_v<std::decay_t<F>, StartFunc>)
  StartFunc(F&& fn) : fn_(std::forward<F>(fn)) {}  // NOLINT: implicit by design
  Error Start(const Context& ctx, const std::shared_ptr<Host>& host) const { return fn_ ? fn_(ctx, host) : Error(); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

// Shutdown as a plain function; an unset function succeeds without doing anything.
class ShutdownFunc {
 public:
  using Fn = std::function<Error(const Context&)>;
  ShutdownFunc() = default;
  template <class F>
    requires(std::is_constructible_v<Fn, F> && !std::is_same_v<std::decay_t<F>, ShutdownFunc>)
  ShutdownFunc(F&& fn) : fn_(std::forward<F>(fn)) {}  // NOLINT: implicit by design
  Error Shutdown(const Context& ctx) const { return fn_ ? fn_(ctx) : Error(); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

// The default-configuration function of a factory; it must be set.
class CreateDefaultConfigFunc {
 public:
  using Fn = std::function<ConfigPtr()>;
  CreateDefaultConfigFunc() = default;
  template <class F>
    requires(std::is_constructible_v<Fn, F> && !std::is_same_v<std::decay_t<F>, CreateDefaultConfigFunc>)
  CreateDefaultConfigFunc(F&& fn) : fn_(std::forward<F>(fn)) {}  // NOLINT: implicit by design
  ConfigPtr CreateDefaultConfig() const { return fn_(); }

 private:
  Fn fn_;
};

}  // namespace kes::component
