/*
 * Connects gRPC calls with Context on both sides of an export. For an incoming call, CallScope
 * builds a Context from the server context and registers its cancel function with the service's
 * CallWatcher, whose single thread polls the registered calls under mu_. For an outgoing call,
 * ClientCallScope puts deadline and options on the ClientContext before the call starts, and
 * passes a later cancellation on through a shared Link. AdmitCall and InflateRequest turn the
 * results of an interceptor chain and an inflater into gRPC statuses.
 */
#include "core/pdata/kesgrpc/service.h"

#include <grpc/compression.h>
#include <grpc/slice.h>

#include <chrono>
#include <string>

namespace kes::pdata::kesgrpc {
namespace {

const ContextKey<grpc::ServerContextBase*> kServerContextKey;

// How often the calls in flight are checked for cancellation.
constexpr std::chrono::milliseconds kWatchInterval{20};

// Deadlines further away than this count as none (they would overflow the clock conversions).
constexpr auto kFarFuture = std::chrono::hours(24 * 365 * 100);

// Carries the remaining time over, not the clock value: a deadline 5 s ahead of the system clock
// becomes steady now plus 5 s. A deadline already past stays in the past.
std::optional<Context::Clock::time_point> ToSteady(std::chrono::system_clock::time_point d) {
  auto sys_now = std::chrono::system_clock::now();
  if (d == std::chrono::system_clock::time_point::max() || d - sys_now > kFarFuture) return std::nullopt;
  return Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(d - sys_now);
}

std::optional<std::chrono::system_clock::time_point> ToSystem(Context::Clock::time_point d) {
  auto now = Context::Clock::now();
  if (d - now > kFarFuture) return std::nullopt;
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d - now);
}

}  // namespace

// The static gives every caller the same error object, which InflateRequest looks for with
// errors::Is.
const Error& ErrInflatedMessageTooLarge() {
  static const Error e = NewError("grpc: received message after decompression larger than max");
  return e;
}

InflatingServerBuilder::InflatingServerBuilder(int max_receive_message_size, MessageInflater inflater)
    : max_receive_(max_receive_message_size), inflater_(std::move(inflater)) {
  // With gRPC's decompression off, this limit is compared with the compressed size; bounding the
  // inflated size is then left to the inflater.
  SetMaxReceiveMessageSize(max_receive_);
}

void InflatingServerBuilder::LeaveDecompressionToServices() {
  AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
}

grpc::ServerContextBase* ServerContextFrom(const Context& ctx) {
  const auto* p = ctx.Value(kServerContextKey);
  return p != nullptr ? *p : nullptr;
}

std::pair<Context, CancelFunc> NewServerCallContext(grpc::ServerContextBase* sctx) {
  Context base = Context::Background().WithValue(kServerContextKey, sctx);
  auto deadline = ToSteady(sctx->deadline());
  // Without a usable deadline the caller still gets a working cancel function.
  return deadline ? WithDeadline(base, *deadline) : WithCancel(base);
}

grpc::Status AdmitCall(const UnaryServerInterceptor& chain, const Context& ctx, std::any request,
                       const UnaryServerInfo& info, Context* admitted) {
  if (!chain) {
    if (admitted != nullptr) *admitted = ctx;
    return grpc::Status::OK;
  }
  // Tells a chain that returned success without calling next from one that handed the call on.
  bool reached = false;
  UnaryHandler next = [&](const Context& c, std::any) -> Result<std::any> {
    reached = true;
    // Written as soon as next runs, so it may be set even when the chain fails afterwards; it
    // counts only with an OK status.
    if (admitted != nullptr) *admitted = c;
    return std::any();
  };
  Result<std::any> out = chain(ctx, std::move(request), info, next);
  if (!out.ok()) return StatusFromError(out.error());
  if (!reached) return grpc::Status(grpc::StatusCode::INTERNAL, "the call was not handed on");
  return grpc::Status::OK;
}

namespace detail {

grpc::Status RequestDecodeStatus(const Error& err) {
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      "grpc: error unmarshalling request: " + (err ? err.Message() : std::string("No payload")));
}

grpc::Status InflateRequest(const grpc_byte_buffer& compressed, const Inflation& inflation, std::string* out) {
  const char* encoding = nullptr;
  // The name lookup returns 0 for an unknown algorithm; otherwise it sets encoding, which the
  // inflater call below needs.
  if (!inflation.inflater ||
      grpc_compression_algorithm_name(compressed.data.raw.compression, &encoding) == 0) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "grpc: Decompressor is not installed for grpc-encoding");
  }
  const grpc_slice_buffer& slices = compressed.data.raw.slice_buffer;
  std::string bytes;
  // The message may lie in many slices; length is their total, so one allocation is enough.
  bytes.reserve(slices.length);
  for (size_t i = 0; i < slices.count; ++i) {
    bytes.append(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slices.slices[i])),
                 GRPC_SLICE_LENGTH(slices.slices[i]));
  }
  Result<std::string> inflated = inflation.inflater(encoding, std::move(bytes));
  if (!inflated.ok()) {
    // errors::Is also finds a wrapped limit error. The status text comes from the plain error, so
    // a limit of 1024 gives "... larger than max 1024" whatever the wrapping says.
    if (errors::Is(inflated.error(), ErrInflatedMessageTooLarge())) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          ErrInflatedMessageTooLarge().Message() + " " +
                              std::to_string(inflation.max_receive_message_size));
    }
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "grpc: failed to decompress the received message: " + inflated.error().Message());
  }
  *out = std::move(inflated).value();
  return grpc::Status::OK;
}

Error InternalError(std::string_view message) {
  return NewStatusError(grpc::StatusCode::INTERNAL, std::string(message));
}

CallWatcher::~CallWatcher() {
  // mu_ is not held here: Run must retake it to leave its wait and see the stop request.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

uint64_t CallWatcher::Add(grpc::ServerContextBase* sctx, CancelFunc cancel) {
  std::lock_guard<std::mutex> lk(mu_);
  // Started under mu_, so simultaneous first calls create one thread; it blocks on mu_ until Add
  // returns.
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  uint64_t id = ++next_id_;
  calls_.emplace(id, Entry{sctx, std::move(cancel)});
  cv_.notify_all();
  return id;
}

void CallWatcher::Remove(uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  // Does nothing if Run has already taken the entry out. Waiting for mu_ also means that no scan
  // uses the call's server context after this returns.
  calls_.erase(id);
}

void CallWatcher::Run(std::stop_token stop) {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop.stop_requested()) {
    if (calls_.empty()) {
      cv_.wait(lk, stop, [&] { return !calls_.empty(); });
      continue;
    }
    // The constant false predicate keeps Add's notifications from shortening the interval; only a
    // stop request ends it early.
    cv_.wait_for(lk, stop, kWatchInterval, [] { return false; });
    // A call stays registered (and its ServerContext valid) while the lock is held.
    std::vector<CancelFunc> fire;
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->second.sctx->IsCancelled()) {
        fire.push_back(std::move(it->second.cancel));
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
    if (fire.empty()) continue;
    // Cancelling can run callbacks, such as ClientCallScope's, so mu_ is released to keep Add and
    // Remove from waiting on them.
    lk.unlock();
    for (auto& f : fire) f();
    lk.lock();
  }
}

CallScope::CallScope(CallWatcher& watcher, grpc::ServerContext* sctx) : watcher_(watcher) {
  std::tie(ctx_, cancel_) = NewServerCallContext(sctx);
  id_ = watcher_.Add(sctx, cancel_);
}

CallScope::~CallScope() {
  // Remove comes first, so the watcher drops its pointer before gRPC ends the server context;
  // cancel_ then ends the Context for work that still holds it.
  watcher_.Remove(id_);
  cancel_();
}

thread_local const Context* starting_client_call = nullptr;

struct ClientCallScope::Link {
  // Guards cc between a cancelling thread and the scope's destructor. The callback shares
  // ownership of the Link, so it may run after the scope is gone.
  std::mutex mu;
  grpc::ClientContext* cc;
};

ClientCallScope::ClientCallScope(const Context& ctx, grpc::ClientContext* cc, const std::vector<CallOption>& opts)
    : outer_(starting_client_call) {
  // Stores the address, not a copy: the caller's ctx must outlive the scope.
  starting_client_call = &ctx;
  if (auto d = ctx.Deadline()) {
    // Set before the options run, so an option can still replace it.
    if (auto sys = ToSystem(*d)) cc->set_deadline(*sys);
  }
  for (const auto& o : opts) {
    if (o) o(*cc);
  }
  if (!ctx.cancel_state()) return;  // a context that is never cancelled
  // The callback goes on a child context that ends with the call, so that a long-lived context
  // does not collect one callback per call.
  link_ = std::make_shared<Link>();
  link_->cc = cc;
  std::tie(child_, cancel_) = WithCancel(ctx);
  child_.OnCancel([link = link_] {
    std::lock_guard<std::mutex> lk(link->mu);
    if (link->cc != nullptr) link->cc->TryCancel();
  });
}

ClientCallScope::~ClientCallScope() {
  starting_client_call = outer_;
  if (!link_) return;
  {
    std::lock_guard<std::mutex> lk(link_->mu);
    // Must precede cancel_(), which triggers the child's callback: the callback then finds null
    // and leaves the finished call alone. The lock is released first because that callback takes
    // the same mutex.
    link_->cc = nullptr;
  }
  cancel_();
}

}  // namespace detail

const Context* StartingClientCall() { return detail::starting_client_call; }

}  // namespace kes::pdata::kesgrpc
