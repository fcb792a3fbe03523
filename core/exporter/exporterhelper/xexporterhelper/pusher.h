// Create functions for an exporter whose every create call builds one object that pushes the data
// of each signal: Build(set, cfg) gives a Pusher (the object and the helper's options), and each
// signal's exporter hands its data to exp->PushTraces, PushMetrics, PushLogs or PushProfiles.
//   xexporter::WithTraces(xexporterhelper::CreateTraces<build>, stability)
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/exporter/exporter.h"
#include "core/exporter/exporterhelper/exporterhelper.h"
#include "core/exporter/exporterhelper/xexporterhelper/xexporterhelper.h"
#include "core/exporter/xexporter.h"

namespace kes::xexporterhelper {

// The object of one create call and the exporter helper's options for it.
template <class Exp>
struct Pusher {
  std::shared_ptr<Exp> exp;
  std::vector<exporterhelper::Option> options;
};

template <auto Build>
Result<std::shared_ptr<exporter::Traces>> CreateTraces(const Context& ctx, const exporter::Settings& set,
                                                       const component::ConfigPtr& cfg) {
  auto b = Build(set, cfg);
  if (!b.ok()) return b.error();
  auto exp = std::move(b->exp);
  return exporterhelper::NewTraces(
      ctx, set, cfg, [exp](const Context& c, const ptrace::Traces& td) { return exp->PushTraces(c, td); },
      b->options);
}

template <auto Build>
Result<std::shared_ptr<exporter::Metrics>> CreateMetrics(const Context& ctx, const exporter::Settings& set,
                                                         const component::ConfigPtr& cfg) {
  auto b = Build(set, cfg);
  if (!b.ok()) return b.error();
  auto exp = std::move(b->exp);
  return exporterhelper::NewMetrics(
      ctx, set, cfg, [exp](const Context& c, const pmetric::Metrics& md) { return exp->PushMetrics(c, md); },
      b->options);
}

template <auto Build>
Result<std::shared_ptr<exporter::Logs>> CreateLogs(const Context& ctx, const exporter::Settings& set,
                                                   const component::ConfigPtr& cfg) {
  auto b = Build(set, cfg);
  if (!b.ok()) return b.error();
  auto exp = std::move(b->exp);
  return exporterhelper::NewLogs(
      ctx, set, cfg, [exp](const Context& c, const plog::Logs& ld) { return exp->PushLogs(c, ld); }, b->options);
}

template <auto Build>
Result<std::shared_ptr<xexporter::Profiles>> CreateProfiles(const Context& ctx, const exporter::Settings& set,
                                                            const component::ConfigPtr& cfg) {
  auto b = Build(set, cfg);
  if (!b.ok()) return b.error();
  auto exp = std::move(b->exp);
  return NewProfiles(
      ctx, set, cfg, [exp](const Context& c, const pprofile::Profiles& pd) { return exp->PushProfiles(c, pd); },
      b->options);
}

}  // namespace kes::xexporterhelper
