// ExportRequest: the body of an OTLP metrics export, a second view of a Metrics tree.
//
// A request made over a Metrics and the Metrics of a request share the same record and State:
// nothing is copied between them, marking either read-only marks both, and the request takes no
// reference on the tree. The codecs never look at the read-only bit.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/pdata/internal/records.h"
#include "core/pdata/internal/root.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::pmetricotlp {

class ExportRequest : public pdata::internal::Root<pdata::internal::ExportMetricsServiceRequest> {
 public:
  using Root::Root;

  // The Metrics over the same tree.
  pmetric::Metrics Metrics() const { return pmetric::Metrics(tree()); }

  // OTLP protobuf of the request; never fails.
  Result<std::string> MarshalProto() const;
  // Decodes buf into the request, appending to the resource entries it holds, then moves scope
  // groups that arrived in the deprecated field 1000 into place. On an error nothing is moved and
  // what was decoded before it stays in the request.
  Error UnmarshalProto(std::string_view buf) const;
  // OTLP/JSON of the request; on a writer error no bytes.
  Result<std::string> MarshalJSON() const;
  // Decodes an OTLP/JSON document into the request (unknown members skipped), appending to what
  // it holds. Scope groups under "deprecatedScopeMetrics" stay there, out of sight of the
  // wrappers, and are written again by the encoders.
  Error UnmarshalJSON(std::string_view buf) const;
  // UnmarshalJSON followed, on success, by the move of deprecated scope groups into place that
  // UnmarshalProto makes: the decoding for data that goes on to a pipeline, so that no scope
  // group slips past the processors.
  Error UnmarshalJSONAndMigrate(std::string_view buf) const;
};

// A new empty, writable request over a record of its own (a plain allocation, never pooled).
ExportRequest NewExportRequest();
// A request over md's tree: the same record and State.
ExportRequest NewExportRequestFromMetrics(const pmetric::Metrics& md);

}  // namespace kes::pmetricotlp
