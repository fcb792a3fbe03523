// Reference-counting consumers: placed in front of every processor, exporter and connector. The
// first one a batch reaches marks it as owned by the pipeline and, once the whole synchronous chain
// behind it has returned, drops the pipeline's reference, so that with pooling on the batch's
// records go back to the pools as soon as nobody holds them. Consumers further along see the mark
// and only forward. Stateless; safe for concurrent calls.
#pragma once

#include <memory>

#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"

namespace kes::service::refconsumer {

std::shared_ptr<consumer::Traces> NewTraces(std::shared_ptr<consumer::Traces> next);
std::shared_ptr<consumer::Metrics> NewMetrics(std::shared_ptr<consumer::Metrics> next);
std::shared_ptr<consumer::Logs> NewLogs(std::shared_ptr<consumer::Logs> next);
std::shared_ptr<xconsumer::Profiles> NewProfiles(std::shared_ptr<xconsumer::Profiles> next);

}  // namespace kes::service::refconsumer
