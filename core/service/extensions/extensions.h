// The extensions manager: owns the extensions of one service instance (service::extensions),
// creates them through the extension builder, starts them in dependency order and stops them in
// reverse, reports their status, and passes the service's notifications on to the extensions that
// want them. It takes no locks: everything is written in New and only read afterwards.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/componentstatus/componentstatus.h"
#include "core/component/telemetry.h"
#include "core/confmap/conf.h"
#include "core/extension/extension.h"
#include "core/extension/extensioncapabilities/extensioncapabilities.h"
#include "core/service/hostcapabilities/hostcapabilities.h"
#include "core/service/internal/builders/builders.h"
#include "core/service/internal/status/status.h"

namespace kes::service::extensions {

// The extension IDs of service::extensions, in configuration order (the order of creation).
using Config = std::vector<component::ID>;

struct Settings {
  // The service's own telemetry; its logger is the manager's logger.
  component::TelemetrySettings Telemetry;
  component::BuildInfo BuildInfo;
  std::shared_ptr<builders::Extension> Extensions;
};

class Extensions;

class Option {
 public:
  explicit Option(std::function<void(Extensions&)> fn) : fn_(std::move(fn)) {}
  void apply(Extensions& e) const { fn_(e); }

 private:
  std::function<void(Extensions&)> fn_;
};

// The reporter through which the extensions' status is reported (a no-op one by default).
Option WithReporter(std::shared_ptr<status::Reporter> reporter);

class Extensions {
 public:
  // Starts every extension in start order, each with a host wrapper that reports its status;
  // stops at the first failure and returns it unchanged (later extensions are not started).
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  // Shuts every extension down in reverse start order, also those that never started; the
  // failures are joined with "; ".
  Error Shutdown(const Context& ctx);

  // Pipeline watchers, in start order: Ready stops at the first failure ("failed to notify
  // extension \"<value>\": <cause>"); NotReady tells all and joins the failures.
  Error NotifyPipelineReady();
  Error NotifyPipelineNotReady();
  // Snapshot watchers get the snapshot; other configuration watchers get a fresh copy of its
  // effective configuration when there is one. Nothing happens for an absent snapshot.
  Error NotifyConfigSnapshot(const Context& ctx, const std::optional<extensioncapabilities::ConfigSnapshot>& snapshot);
  // NotifyConfigSnapshot with conf as the effective configuration; nothing for an absent conf.
  Error NotifyConfig(const Context& ctx, const std::optional<confmap::Conf>& conf);
  // Forwards one accepted status event to every status watcher, in start order.
  void NotifyComponentStatusChange(const componentstatus::InstanceIDPtr& source,
                                   const componentstatus::EventPtr& event);

  // A new map of every extension by ID.
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const;

  // The extensions page: the extensions sorted by ID text, and a heading for the query parameter
  // "zextensionname" when it is given.
  void HandleZPages(hostcapabilities::ZPagesResponseWriter& w, const hostcapabilities::ZPagesRequest& r) const;

 private:
  friend Result<std::shared_ptr<Extensions>> New(const Context&, const Settings&, const Config&,
                                                 const std::vector<Option>&);
  friend Option WithReporter(std::shared_ptr<status::Reporter>);
  Extensions() = default;

  component::TelemetrySettings telemetry_;
  std::map<component::ID, std::shared_ptr<extension::Extension>> ext_map_;
  std::map<component::ID, componentstatus::InstanceIDPtr> instance_ids_;
  std::vector<component::ID> extension_ids_;
  std::shared_ptr<status::Reporter> reporter_;
};

// Creates every configured extension (none started) and computes the start order: every
// extension after those it depends on (directly or through others), otherwise configuration
// order. An ID listed more than once is created once. Fails with "failed to create extension
// \"<value>\": <cause>", "factory for \"<value>\" produced a nil extension", "unable to find extension <value> on which
// extension <value> depends" or "unable to order extensions by dependencies, cycle found [a -> b -> a]:
// <cause>"; extensions created before a failure are dropped unstarted.
Result<std::shared_ptr<Extensions>> New(const Context& ctx, const Settings& settings, const Config& cfg,
                                        const std::vector<Option>& options = {});

// The sort failure wrapped by the cycle error.
const Error& ErrCyclicDependencies();

}  // namespace kes::service::extensions
