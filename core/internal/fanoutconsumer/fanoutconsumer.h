// Fan-out consumers: hand one batch to several consumers of the same signal, on the caller's
// thread. Consumers that change data are called first, each with a private copy except the last,
// which gets the batch itself when nobody else shares it and it is writable; consumers that only
// read are called after them with the batch itself, marked read-only when two or more share it.
// Every consumer is called even after failures; errors are joined with "; " in call order.
#pragma once

#include <memory>
#include <vector>

#include "core/base/error.h"
#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"

namespace kes::fanoutconsumer {

// A lone read-only consumer is returned as it is; anything else gets a fan-out. The consumers'
// capabilities are read once, here.
std::shared_ptr<consumer::Traces> NewTraces(std::vector<std::shared_ptr<consumer::Traces>> consumers);
std::shared_ptr<consumer::Metrics> NewMetrics(std::vector<std::shared_ptr<consumer::Metrics>> consumers);
std::shared_ptr<consumer::Logs> NewLogs(std::vector<std::shared_ptr<consumer::Logs>> consumers);
// Copies of profiles carry the whole request, the shared dictionary included.
std::shared_ptr<xconsumer::Profiles> NewProfiles(std::vector<std::shared_ptr<xconsumer::Profiles>> consumers);

// Combines independent failures: none gives success, one is returned unchanged, several give one
// error whose text joins theirs with "; " and from which each can still be found.
Error CombineErrors(const std::vector<Error>& errs);

}  // namespace kes::fanoutconsumer
