// Resource attributes copied onto every data point before a metrics exporter sees a batch, for
// back ends that know only data-point labels (an exporter's resource_to_telemetry_conversion).
#pragma once

#include <memory>

#include "core/exporter/exporter.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::resourcetotelemetry {

// The section resource_to_telemetry_conversion.
struct Settings {
  bool Enabled = false;                   // enabled
  bool ExcludeServiceAttributes = false;  // exclude_service_attributes: skip service.name,
                                          // service.namespace and service.instance.id

  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
    v("exclude_service_attributes", ExcludeServiceAttributes);
  }
};

// The exporter itself when the conversion is off; otherwise a wrapper that converts each batch in
// place (it declares that it mutates data) and passes it on; Start and Shutdown are the exporter's.
std::shared_ptr<exporter::Metrics> WrapMetricsExporter(const Settings& settings, std::shared_ptr<exporter::Metrics> exp);

// Copies every resource attribute (less the service attributes when asked) onto every data point
// of the resource; on a key the point already has, the resource's value wins.
void ConvertToMetricsAttributes(const pmetric::Metrics& md, bool exclude_service_attributes);

}  // namespace kes::resourcetotelemetry
