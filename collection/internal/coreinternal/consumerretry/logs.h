// A logs consumer for receivers that read from a source they control (a file, the journal): with
// retry on, a refused batch is offered again after exponentially growing, randomised waits on the
// calling thread (which slows reading down) until it is accepted, refused for good, or its time
// budget runs out; with retry off a refusal is logged and passed back.
#pragma once

#include <memory>

#include "collection/internal/coreinternal/consumerretry/config.h"
#include "core/consumer/consumer.h"
#include "core/log/logger.h"

namespace kes::consumerretry {

// Wraps next; the wrapper has next's capabilities and no shared state (each call keeps its own
// back-off), so any number of threads may call it.
std::shared_ptr<consumer::Logs> NewLogs(const Config& cfg, log::Logger logger, std::shared_ptr<consumer::Logs> next);

}  // namespace kes::consumerretry
