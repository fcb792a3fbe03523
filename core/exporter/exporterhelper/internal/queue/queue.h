// The sending queue: what the queue-batch sender offers requests to, what a store offers to the
// queue's consumer threads, and everything a queue is built from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/identifiable.h"
#include "core/component/telemetry.h"
#include "core/exporter/exporterhelper/internal/request/request.h"
#include "core/pipeline/pipeline.h"

namespace kes::exporterhelper::queue {

// The completion of one request handed out by a queue: called exactly once with the error its
// processing ended with (none on success). Only then is its room in the store free again.
class Done {
 public:
  virtual ~Done() = default;
  virtual void OnDone(const Error& err) = 0;
};
using DonePtr = std::shared_ptr<Done>;

// What the consumers call for each request; it completes done itself, now or later.
using ConsumeFunc = std::function<void(const Context&, const request::RequestPtr&, const DonePtr&)>;

// How the persistent store writes and reads requests. The context's span context, client metadata
// and client address travel with the bytes.
class Encoding {
 public:
  struct Decoded {
    Context ctx;
    request::RequestPtr req;
  };
  virtual ~Encoding() = default;
  virtual Result<std::string> Marshal(const Context& ctx, const request::Request& req) const = 0;
  virtual Result<Decoded> Unmarshal(std::string_view bytes) const = 0;
};

// Tells a request's shared data that a queue holds a reference to it, and when that ends.
class ReferenceCounter {
 public:
  virtual ~ReferenceCounter() = default;
  virtual void Ref(const request::Request& req) const = 0;
  virtual void Unref(const request::Request& req) const = 0;
};

// The sending queue as its user sees it. Sizes are in units of the queue's sizer.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual int64_t Capacity() const = 0;
  // Stores the request or refuses it.
  virtual Error Offer(const Context& ctx, const request::RequestPtr& req) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
  virtual int64_t Size() const = 0;
  // Prepares the store and starts the consumers.
  virtual Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) = 0;
};

// One request handed out by Read, or ok == false when the store is stopped and nothing more comes.
struct ReadResult {
  Context ctx;
  request::RequestPtr req;
  DonePtr done;
  bool ok = false;
};

// A store: the queue plus what its consumers read with.
class ReadableQueue : public Queue {
 public:
  // Blocks until a request is available or the store is stopped.
  virtual ReadResult Read(const Context& ctx) = 0;
  // Called when a shutdown runs out of time: hand out nothing more, and complete with err the
  // requests that would otherwise be lost. A store that keeps its requests does nothing.
  virtual void Abandon(const Error& err) {}
};

struct Settings {
  request::SizerType SizerType;
  int64_t Capacity = 0;
  int NumConsumers = 0;
  // An offer waits until its request has been processed and returns that outcome.
  bool WaitForResult = false;
  // An offer that does not fit waits for room instead of failing.
  bool BlockOnOverflow = false;
  pipeline::Signal Signal;
  // Absent: memory store; present: persistent store in that storage extension.
  std::optional<component::ID> StorageID;
  std::shared_ptr<const queue::ReferenceCounter> ReferenceCounter;
  std::shared_ptr<const queue::Encoding> Encoding;
  component::ID ID;
  component::TelemetrySettings Telemetry;
};

}  // namespace kes::exporterhelper::queue
