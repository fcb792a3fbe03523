// Context propagation across process boundaries: propagators write the current span context into
// a carrier of text keys and values (request headers) and read it back. W3C Trace Context
// ("traceparent", "tracestate") and B3 (the single "b3" header or the "x-b3-*" headers; written as
// the "x-b3-*" headers), a composite of several, and the process-wide propagator that
// instrumentation uses when it is given none.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"

namespace kes::sdktrace {

// Keys are lower case.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The value under key, empty when absent.
  virtual std::string Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const Context& ctx, TextMapCarrier& carrier) const = 0;
  // ctx with the span context found in the carrier (marked remote), or ctx itself.
  virtual Context Extract(const Context& ctx, const TextMapCarrier& carrier) const = 0;
  // The keys this propagator writes.
  virtual std::vector<std::string> Fields() const = 0;
};

std::shared_ptr<const TextMapPropagator> NewTraceContextPropagator();
std::shared_ptr<const TextMapPropagator> NewB3Propagator();
// Injects with every member in order; extracts with every member in order, each from what the
// previous one extracted.
std::shared_ptr<const TextMapPropagator> NewCompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> members);

// The process-wide propagator; a composite without members until one is set.
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> p);

}  // namespace kes::sdktrace
