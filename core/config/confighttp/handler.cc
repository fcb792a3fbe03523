/*
 * Routes requests to handlers by path, turns plain functions into handlers, and holds answers in
 * memory until the server sends them. The router keeps its lock just long enough to pick a route,
 * then calls the handler outside it. Error replies use the same writer calls as other answers:
 * headers first, then the status, then the body.
 */
#include "core/config/confighttp/handler.h"

#include <algorithm>

namespace kes::confighttp {

namespace {

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFunc fn_;
};

}  // namespace

std::shared_ptr<Handler> NewHandlerFunc(HandlerFunc fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

void ReplyError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.Headers();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body).IgnoreError();
}

void DefaultErrorHandler(ResponseWriter& w, Request&, std::string_view message, int status) {
  ReplyError(w, message, status);
}

void ServeMux::Handle(std::string pattern, std::shared_ptr<Handler> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& r : routes_) {
    if (r.pattern == pattern) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back(Route{std::move(pattern), std::move(handler)});
}

// An exact match returns at once; otherwise the longest prefix ending in "/" wins, so with "/" and
// "/v1/" the path "/v1/traces" gets "/v1/". The result points into routes_, so the caller keeps
// mu_ locked while using it.
const ServeMux::Route* ServeMux::Match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    const std::string& p = r.pattern;
    if (p == path) return &r;
    if (!p.empty() && p.back() == '/' && path.substr(0, p.size()) == p) {
      if (best == nullptr || p.size() > best->pattern.size()) best = &r;
    }
  }
  return best;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  // This copy keeps the handler alive once the lock is released.
  std::shared_ptr<Handler> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const Route* route = Match(r.path)) {
      h = route->handler;
      r.pattern = route->pattern;
    }
  }
  if (!h) {
    ReplyError(w, "404 page not found", 404);
    return;
  }
  h->ServeHTTP(w, r);
}

void BufferedResponse::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_headers_ = headers_;
}

Error BufferedResponse::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return Error();
}

}  // namespace kes::confighttp
