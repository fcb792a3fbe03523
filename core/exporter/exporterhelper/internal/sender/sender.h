// The contract of every stage of the exporter helper that passes requests on.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/component/component.h"
#include "core/exporter/exporterhelper/internal/request/request.h"

namespace kes::exporterhelper::sender {

using SendFunc = std::function<Error(const Context&, const request::RequestPtr&)>;

class Sender : public component::Component {
 public:
  virtual Error Send(const Context& ctx, const request::RequestPtr& req) = 0;
};

// A sender whose Send calls fn and whose Start and Shutdown succeed at once.
class FuncSender final : public Sender {
 public:
  explicit FuncSender(SendFunc fn) : fn_(std::move(fn)) {}
  Error Send(const Context& ctx, const request::RequestPtr& req) override { return fn_(ctx, req); }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }

 private:
  SendFunc fn_;
};

inline std::shared_ptr<Sender> NewSender(SendFunc fn) { return std::make_shared<FuncSender>(std::move(fn)); }

}  // namespace kes::exporterhelper::sender
