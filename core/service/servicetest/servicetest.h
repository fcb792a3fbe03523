// Test support for components outside the service that need the service's own host: an extension
// created and started as the service does it, over a host as the service builds it with a small
// pipeline of example components. Only tests link it.
#pragma once

#include <memory>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/extension/extension.h"
#include "core/service/extensions/extensions.h"

namespace kes::service::servicetest {

struct StartedExtension {
  // The service's host: one traces pipeline (examplereceiver -> exampleexporter), the build
  // information given and the extensions below; it offers every hostcapabilities contract the
  // service's host offers.
  std::shared_ptr<component::Host> host;
  // The extensions manager holding the one extension (which it created with telemetry wrapped in
  // the extension's attributes); Shutdown it to stop the extension.
  std::shared_ptr<extensions::Extensions> extensions;
  // The extension itself.
  std::shared_ptr<component::Component> extension;
};

// Creates the extension (id, cfg) with the factory through the service's extensions manager and
// starts it with the service's host.
Result<StartedExtension> StartExtension(const Context& ctx, component::TelemetrySettings telemetry,
                                        const component::BuildInfo& info, const component::ID& id,
                                        component::ConfigPtr cfg, std::shared_ptr<extension::Factory> factory);

}  // namespace kes::service::servicetest
