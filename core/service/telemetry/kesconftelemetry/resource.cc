// The collector's resource: default attributes from the build, the configured ones over them,
// resource detection under them.
#include <algorithm>

#include "core/internal/telemetrysdk/sdkconfig/sdk.h"
#include "core/internal/telemetrysdk/sdkotlp/convert.h"
#include "core/internal/telemetrysdk/sdkresource/resource.h"
#include "core/pdata/pcommon/slice.h"
#include "core/pdata/pcommon/value.h"
#include "core/service/telemetry/kesconftelemetry/factory.h"

namespace kes::service::kesconftelemetry {

namespace {

// service.name, service.version and service.instance.id (a new UUID) of the build.
Result<std::vector<std::pair<std::string, std::string>>> DefaultAttributes(const component::BuildInfo& info) {
  // Generated on every call, so two resources from the same build differ in service.instance.id. A
  // failure here makes the whole resource fail.
  auto id = sdkresource::NewUUIDv4();
  if (!id.ok()) return id.error();
  return std::vector<std::pair<std::string, std::string>>{
      {"service.name", info.Command}, {"service.version", info.Version}, {"service.instance.id", *id}};
}

// Lists attributes from weakest to strongest: defaults, legacy keys, then the attributes list.
// With legacy {service.name: null, region: eu} the result holds service.version,
// service.instance.id and region. Detection is not copied; CreateResource handles it separately.
Result<sdkconfig::Resource> CreateInitialResourceConfig(const component::BuildInfo& info, const ResourceConfigV030& section) {
  auto defaults = DefaultAttributes(info);
  if (!defaults.ok()) return defaults.error();
  sdkconfig::Resource out;
  out.SchemaURL = section.SchemaURL;
  for (const auto& [name, value] : *defaults) {
    // A legacy key, even with a null value, replaces (or removes) the default.
    if (section.Legacy.count(name) == 0) out.Attributes.push_back({name, confmap::Value(value), {}});
  }
  for (const auto& [name, value] : section.Legacy) {
    if (!value.IsNull()) out.Attributes.push_back({name, value, {}});
  }
  // An entry here may repeat a name already in the list, such as a default service.name. Both
  // stay, with the configured one last, and NewResource settles the duplicate.
  for (const auto& a : section.Attributes) out.Attributes.push_back(a);
  return out;
}

}  // namespace

// Resolves the configured attributes first, then merges detected ones beneath them, and finally
// converts the result to pdata. An error at any step is returned and no partial resource is
// produced.
Result<servicetelemetry::ResourcePtr> CreateResource(const Context& ctx, const servicetelemetry::Settings& set,
                                              const component::Config& cfg) {
  const Config& c = confmap::ConfigAs<Config>(cfg);
  auto initial = CreateInitialResourceConfig(set.BuildInfo, c.Resource);
  if (!initial.ok()) return initial.error();
  auto res = sdkconfig::NewResource(ctx, *initial);
  if (!res.ok()) return res.error();
  sdkresource::Resource r = std::move(*res);
  if (c.Resource.Detection) {
    // Detection runs on a config of its own so that its attributes stay apart from the configured
    // ones and the merge order can decide which win.
    sdkconfig::Resource only_detection;
    only_detection.Detection = c.Resource.Detection;
    auto detected = sdkconfig::NewResource(ctx, only_detection);
    if (!detected.ok()) return detected.error();
    // The detectors' own schema address is dropped; configured values win over detected ones.
    auto merged = sdkresource::Merge(sdkresource::Resource(detected->Attributes()), r);
    if (!merged.ok()) return merged.error();
    r = std::move(*merged);
  }
  // Only attributes are carried over. The schema address is not stored in this resource;
  // CreateFixedResourceConfig takes it from the config section again.
  auto out = std::make_shared<pcommon::OwnedResource>(pcommon::NewResource());
  sdkotlp::PutAttributes(out->Attributes(), r.Attributes().ToSlice());
  return servicetelemetry::ResourcePtr(std::move(out));
}

// Turns the finished resource back into SDK config, so providers use the same attributes,
// including the same instance id, without generating or detecting anything again.
Result<sdkconfig::Resource> CreateFixedResourceConfig(const ResourceConfigV030& section, const servicetelemetry::ResourcePtr& res) {
  if (!res) return NewError("collector resource must be initialized before creating telemetry providers");
  sdkconfig::Resource out;
  out.Attributes.reserve(static_cast<size_t>(res->Attributes().Len()));
  res->Attributes().Range([&](std::string_view k, pcommon::Value v) {
    confmap::Value raw;
    // Scalars keep their type, so the integer 7 stays an integer. The default branch turns the
    // rest into a string: a list holding x becomes the text ["x"].
    switch (v.Type()) {
      case pcommon::ValueType::Str:
        raw = confmap::Value(std::string(v.Str()));
        break;
      case pcommon::ValueType::Bool:
        raw = confmap::Value(v.Bool());
        break;
      case pcommon::ValueType::Int:
        raw = confmap::Value(v.Int());
        break;
      case pcommon::ValueType::Double:
        raw = confmap::Value(v.Double());
        break;
      default:
        // Lists, maps and bytes reach the SDK as their text form.
        raw = confmap::Value(v.AsString());
    }
    out.Attributes.push_back({std::string(k), std::move(raw), {}});
    // Returning true keeps Range going to the next attribute.
    return true;
  });
  out.SchemaURL = section.SchemaURL;
  return out;
}

}  // namespace kes::service::kesconftelemetry
