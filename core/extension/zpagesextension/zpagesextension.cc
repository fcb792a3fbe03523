/*
 * Runs an HTTP server with diagnostic pages. Start fills one router with the span page, the
 * exported variables and the host's own pages, as far as each is available, then opens the
 * listener and serves on a background thread. The tracer provider and the page handler share one
 * span processor, which is how ended spans reach the page. server_ is set only after the steps of
 * Start that can return an error, and it tells Shutdown whether there is anything to undo.
 */
#include "core/extension/zpagesextension/zpagesextension.h"

#include <sstream>
#include <string_view>
#include <utility>

#include "core/base/text.h"
#include "core/component/componentattribute/tracer_provider_unwrapper.h"
#include "core/component/componentstatus/componentstatus.h"
#include "core/confmap/confmap.h"
#include "core/internal/expvar/expvar.h"
#include "core/log/field.h"
#include "core/service/hostcapabilities/hostcapabilities.h"
#include "core/confmap/log_value.h"

namespace kes::zpagesextension {

namespace {

namespace hc = service::hostcapabilities;

constexpr std::string_view kTracezPath = "/debug/tracez";
constexpr std::string_view kExpvarzPath = "/debug/expvarz";
constexpr std::string_view kZPagesPathPrefix = "/debug";
// Wrappers are never nested this deep; the bound only guards against a provider that unwraps to
// itself.
constexpr int kMaxUnwrapDepth = 64;

// The tracer provider underneath every wrapper that offers Unwrap.
std::shared_ptr<telemetry::TracerProvider> Unwrapped(std::shared_ptr<telemetry::TracerProvider> tp) {
  // Stops at the first provider that is not a wrapper. A null provider, whether passed in or
  // returned by Unwrap, also ends the loop and is returned as null.
  for (int i = 0; i < kMaxUnwrapDepth && tp; ++i) {
    const auto* u = dynamic_cast<const componentattribute::TracerProviderUnwrapper*>(tp.get());
    if (u == nullptr) break;
    tp = u->Unwrap();
  }
  return tp;
}

// Null when the provider is null or does not take span processors; Start then goes on without the
// span page.
RegisterableTracerProvider* Registerable(const std::shared_ptr<telemetry::TracerProvider>& tp) {
  return dynamic_cast<RegisterableTracerProvider*>(tp.get());
}

// A zPages page request over an HTTP request: its decoded query.
class PageRequest final : public hc::ZPagesRequest {
 public:
  explicit PageRequest(confighttp::Query query) : query_(std::move(query)) {}
  std::string QueryValue(std::string_view key) const override {
    auto it = query_.find(std::string(key));
    return it == query_.end() || it->second.empty() ? std::string() : it->second.front();
  }

 private:
  confighttp::Query query_;
};

// Collects a page, then hands headers and body to the HTTP response.
class PageWriter final : public hc::ZPagesResponseWriter {
 public:
  void SetHeader(std::string_view key, std::string_view value) override {
    headers_.emplace_back(std::string(key), std::string(value));
  }
  std::ostream& Body() override { return body_; }

  // Moves the header values out, so it works for one call per page. The headers are set before the
  // body is written, and a write error is ignored.
  void Send(confighttp::ResponseWriter& w) {
    for (auto& [k, v] : headers_) w.Headers().Set(k, std::move(v));
    w.Write(body_.str()).IgnoreError();
  }

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  std::ostringstream body_;
};

// The host's page registration onto the extension's router.
class MuxAdapter final : public hc::ZPagesMux {
 public:
  explicit MuxAdapter(confighttp::ServeMux& mux) : mux_(mux) {}
  void Handle(std::string path, hc::ZPagesHandler handler) override {
    // The closure takes the handler and not the adapter, which exists only while Start registers
    // the host's pages. Each request gets its own PageRequest and PageWriter, so concurrent
    // requests do not mix their output.
    mux_.HandleFunc(std::move(path), [h = std::move(handler)](confighttp::ResponseWriter& w, confighttp::Request& r) {
      PageRequest req(r.URLQuery());
      PageWriter pw;
      h(pw, req);
      pw.Send(w);
    });
  }

 private:
  confighttp::ServeMux& mux_;
};

}  // namespace

ZPagesExtension::ZPagesExtension(const Config& cfg, component::TelemetrySettings telemetry)
    : config_(cfg), telemetry_(std::move(telemetry)), span_processor_(std::make_shared<SpanProcessor>()) {}

ZPagesExtension::~ZPagesExtension() {
  // A started extension that was never shut down: stop serving before the thread is joined.
  if (server_) server_->Close().IgnoreError();
}

std::shared_ptr<ZPagesExtension> NewServer(const Config& cfg, const component::TelemetrySettings& telemetry) {
  return std::make_shared<ZPagesExtension>(cfg, telemetry);
}

Error ZPagesExtension::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  auto mux = std::make_shared<confighttp::ServeMux>();
  const log::Logger& logger = telemetry_.Logger;

  // A wrapper may not offer the registration interface itself, so it is looked up on the innermost
  // provider.
  RegisterableTracerProvider* tp = Registerable(Unwrapped(telemetry_.TracerProvider));
  // A failed start leaves nothing behind, so Shutdown has nothing to undo: the span processor is
  // taken back here.
  auto fail = [&](const Error& err) {
    if (tp != nullptr) tp->UnregisterSpanProcessor(span_processor_).IgnoreError();  // its Shutdown cannot fail
    return err;
  };
  if (tp != nullptr) {
    tp->RegisterSpanProcessor(span_processor_);
    // The handler holds its own reference to the span processor, so it does not reach back into
    // the extension object.
    mux->HandleFunc(std::string(kTracezPath),
                    [sp = span_processor_](confighttp::ResponseWriter& w, confighttp::Request& r) {
                      std::ostringstream page;
                      sp->WriteHTMLTracezPage(page, r.URLQuery());
                      w.Headers().Set("Content-Type", "text/html; charset=utf-8");
                      w.Write(page.str()).IgnoreError();
                    });
    logger.Info("Registered zPages span processor on tracer provider");
  } else {
    logger.Warn("zPages span processor registration is not available");
  }

  if (config_.Expvar.Enabled) {
    mux->HandleFunc(std::string(kExpvarzPath), [](confighttp::ResponseWriter& w, confighttp::Request&) {
      std::ostringstream body;
      expvar::WriteJSON(body);
      w.Headers().Set("Content-Type", "application/json; charset=utf-8");
      w.Write(body.str()).IgnoreError();
    });
    logger.Info("Registered zPages expvar handler");
  }

  // The cast of a null host gives null, so a missing host takes the warning branch too.
  if (auto* z = dynamic_cast<hc::ZPages*>(host.get())) {
    MuxAdapter adapter(*mux);
    z->RegisterZPages(adapter, kZPagesPathPrefix);
    logger.Info("Registered Host's zPages");
  } else {
    logger.Warn("Host's zPages not available");
  }

  // From here on Start can fail, so errors go through fail. The listener is opened here and not on
  // the serving thread, which lets its error be returned to the caller.
  auto ln = config_.ServerConfig.ToListener(ctx);
  if (!ln.ok()) return fail(ln.error());
  std::unique_ptr<confighttp::Listener> listener = std::move(ln).value();

  logger.Info("Starting zPages extension", log::Any("config", confmap::ConfigLogValue(config_)));

  confighttp::Extensions extensions;
  if (host) extensions = host->GetExtensions();
  // Without a host the server gets a null pointer, which differs from a host that has no
  // extensions and gives an empty map.
  auto srv = config_.ServerConfig.ToServer(ctx, host ? &extensions : nullptr, telemetry_, mux);
  if (!srv.ok()) return fail(srv.error());
  server_ = std::move(srv).value();

  {
    // Addr takes the same lock, so it may run on another thread. The address has to be read before
    // the listener moves into the serving thread.
    std::lock_guard lock(addr_mu_);
    addr_ = listener->Addr();
  }
  // The thread uses the server through a raw pointer, so the server must outlive it. The captured
  // host stays alive for the status report.
  serving_ = std::jthread([srv = server_.get(), ln = std::move(listener), host]() mutable {
    Error err = srv->Serve(std::move(ln));
    // ErrServerClosed is the expected result of Close. Any other error is reported to the host as
    // fatal, because Start has no way to return it.
    if (err && !errors::Is(err, confighttp::ErrServerClosed())) {
      componentstatus::ReportStatus(host, componentstatus::NewFatalErrorEvent(err));
    }
  });
  return Error();
}

Error ZPagesExtension::Shutdown(const Context&) {
  // Holds before Start and after a failed one, which has already taken the span processor back.
  if (!server_) return Error();
  // Close makes Serve return, so it has to come before the join, which would otherwise keep
  // waiting. Its error is held back until the span processor is unregistered as well.
  Error err = server_->Close();
  if (serving_.joinable()) serving_.join();

  if (auto* tp = Registerable(Unwrapped(telemetry_.TracerProvider))) {
    tp->UnregisterSpanProcessor(span_processor_).IgnoreError();  // its Shutdown cannot fail
    telemetry_.Logger.Info("Unregistered zPages span processor on tracer provider");
  } else {
    telemetry_.Logger.Warn("zPages span processor registration is not available");
  }
  return err;
}

std::string ZPagesExtension::Addr() const {
  std::lock_guard lock(addr_mu_);
  return addr_;
}

}  // namespace kes::zpagesextension
