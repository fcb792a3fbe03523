// The exporter helper for the profiles signal: a profiles exporter over a push function
// (NewProfiles) or over a conversion into requests and a request push function
// (NewProfilesRequest), with the sending queue, retry, timeout and telemetry of the exporter
// helper. Items of profiles requests are samples.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/consumer/xconsumer.h"
#include "core/exporter/exporter.h"
#include "core/exporter/exporterhelper/exporterhelper.h"
#include "core/exporter/exporterhelper/internal/signal_exporters.h"
#include "core/exporter/exporterhelper/xexporterhelper/profiles_request.h"
#include "core/exporter/xexporter.h"
#include "core/pdata/pprofile/profiles.h"

namespace kes::xexporterhelper {

// A context and a batch in, a request (or an error) out.
using RequestFromProfilesFunc = exporterhelper::internal::RequestConverterFunc<pprofile::Profiles>;
// Sends one request.
using RequestConsumeFunc = exporterhelper::internal::RequestConsumeFunc;

// Fails with "nil config" (checked first), "nil PushProfiles", "nil logger", or the first failing
// option's error; the profiles request settings are stored ahead of the options, so WithQueue works.
Result<std::shared_ptr<xexporter::Profiles>> NewProfiles(const Context& ctx, const exporter::Settings& set,
                                                         const component::ConfigPtr& cfg,
                                                         xconsumer::ConsumeProfilesFunc push,
                                                         const std::vector<exporterhelper::Option>& options = {});

// Fails with "nil logger", "nil RequestFromProfilesFunc", "nil RequestConsumeFunc", or the base
// exporter's error. A conversion failure on consume is logged ("Failed to convert profiles.
// Dropping data." with dropped_samples) and returned as a permanent error.
Result<std::shared_ptr<xexporter::Profiles>> NewProfilesRequest(const Context& ctx, const exporter::Settings& set,
                                                                RequestFromProfilesFunc converter,
                                                                RequestConsumeFunc push,
                                                                const std::vector<exporterhelper::Option>& options = {});

}  // namespace kes::xexporterhelper
