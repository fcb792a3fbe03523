// Optional capabilities of the service's host. A component reaches them by testing the host it was
// started with for the contract (dynamic_cast); hosts that lack one simply do not offer it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "core/component/component.h"
#include "core/component/identifiable.h"
#include "core/component/kind.h"
#include "core/pipeline/pipeline.h"

namespace kes::service::hostcapabilities {

namespace moduleinfo {

// The module that provides a component.
struct ModuleInfo {
  std::string BuilderRef;
};

// Module information per kind, by component type.
struct ModuleInfos {
  std::map<component::Type, ModuleInfo> Receiver;
  std::map<component::Type, ModuleInfo> Processor;
  std::map<component::Type, ModuleInfo> Exporter;
  std::map<component::Type, ModuleInfo> Extension;
  std::map<component::Type, ModuleInfo> Connector;
};

}  // namespace moduleinfo

// Offers the module information the service was given.
class ModuleInfo {
 public:
  virtual ~ModuleInfo() = default;
  virtual moduleinfo::ModuleInfos GetModuleInfos() const = 0;
};

using ExportersBySignal = std::map<pipeline::Signal, std::map<component::ID, std::shared_ptr<component::Component>>>;

// Offers every exporter of every pipeline, by signal and ID.
class ExposeExporters {
 public:
  virtual ~ExposeExporters() = default;
  virtual ExportersBySignal GetExporters() const = 0;
};

// Offers the factory of a type in the builder of a kind (null when there is none).
class ComponentFactory {
 public:
  virtual ~ComponentFactory() = default;
  virtual std::shared_ptr<component::Factory> GetFactory(component::Kind kind, const component::Type& type) const = 0;
};

// What a zPages page handler reads of an HTTP request.
class ZPagesRequest {
 public:
  virtual ~ZPagesRequest() = default;
  // The first value of the URL query parameter key, decoded; empty when missing.
  virtual std::string QueryValue(std::string_view key) const = 0;
};

// What a zPages page handler writes of the HTTP response.
class ZPagesResponseWriter {
 public:
  virtual ~ZPagesResponseWriter() = default;
  virtual void SetHeader(std::string_view key, std::string_view value) = 0;
  // The response body.
  virtual std::ostream& Body() = 0;
};

using ZPagesHandler = std::function<void(ZPagesResponseWriter&, const ZPagesRequest&)>;

// The request router of the zPages server.
class ZPagesMux {
 public:
  virtual ~ZPagesMux() = default;
  virtual void Handle(std::string path, ZPagesHandler handler) = 0;
};

// Registers the service's own zPages under a path prefix.
class ZPages {
 public:
  virtual ~ZPages() = default;
  virtual void RegisterZPages(ZPagesMux& mux, std::string_view path_prefix) = 0;
};

}  // namespace kes::service::hostcapabilities
