// Connector routers: the next consumer a connector's factory is given. Used as a plain consumer a
// router delivers to every pipeline it covers through a fan-out; a connector that chooses
// pipelines itself asks it for the consumer of particular pipelines by ID. A router never changes
// after construction and may be used from any thread.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "core/base/result.h"
#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"
#include "core/pipeline/pipeline.h"

namespace kes::connector {

namespace internal {
class TracesRouter;
class MetricsRouter;
class LogsRouter;
class ProfilesRouter;
}  // namespace internal

class TracesRouterAndConsumer : public consumer::Traces {
 public:
  // The fan-out over the consumers of the given pipelines, in the order given; an ID given more
  // than once is delivered to once. No IDs: "missing consumers"; unknown IDs: "missing consumer:
  // %q" for each, joined with "; ".
  virtual Result<std::shared_ptr<consumer::Traces>> Consumer(const std::vector<pipeline::ID>& ids) const = 0;
  // Every pipeline the router covers, once each, in no fixed order.
  virtual std::vector<pipeline::ID> PipelineIDs() const = 0;

 private:
  // Only the routers of this module implement the contract.
  TracesRouterAndConsumer() = default;
  friend class internal::TracesRouter;
};

class MetricsRouterAndConsumer : public consumer::Metrics {
 public:
  virtual Result<std::shared_ptr<consumer::Metrics>> Consumer(const std::vector<pipeline::ID>& ids) const = 0;
  virtual std::vector<pipeline::ID> PipelineIDs() const = 0;

 private:
  MetricsRouterAndConsumer() = default;
  friend class internal::MetricsRouter;
};

class LogsRouterAndConsumer : public consumer::Logs {
 public:
  virtual Result<std::shared_ptr<consumer::Logs>> Consumer(const std::vector<pipeline::ID>& ids) const = 0;
  virtual std::vector<pipeline::ID> PipelineIDs() const = 0;

 private:
  LogsRouterAndConsumer() = default;
  friend class internal::LogsRouter;
};

// The router keeps its own copy of the map.
std::shared_ptr<TracesRouterAndConsumer> NewTracesRouter(
    const std::map<pipeline::ID, std::shared_ptr<consumer::Traces>>& consumers);
std::shared_ptr<MetricsRouterAndConsumer> NewMetricsRouter(
    const std::map<pipeline::ID, std::shared_ptr<consumer::Metrics>>& consumers);
std::shared_ptr<LogsRouterAndConsumer> NewLogsRouter(
    const std::map<pipeline::ID, std::shared_ptr<consumer::Logs>>& consumers);

}  // namespace kes::connector

namespace kes::xconnector {

// The router of the experimental profiles signal.
class ProfilesRouterAndConsumer : public xconsumer::Profiles {
 public:
  virtual Result<std::shared_ptr<xconsumer::Profiles>> Consumer(const std::vector<pipeline::ID>& ids) const = 0;
  virtual std::vector<pipeline::ID> PipelineIDs() const = 0;

 private:
  ProfilesRouterAndConsumer() = default;
  friend class connector::internal::ProfilesRouter;
};

std::shared_ptr<ProfilesRouterAndConsumer> NewProfilesRouter(
    const std::map<pipeline::ID, std::shared_ptr<xconsumer::Profiles>>& consumers);

}  // namespace kes::xconnector
