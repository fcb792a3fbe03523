/*
 * Holds the one export path that serves all four signals; what differs between them comes from
 * OtlpSignal and consumer::SignalTraits, chosen by the data type.
 */
#include "core/receiver/otlpreceiver/internal/signalreceiver/signal_receiver.h"

#include "core/receiver/otlpreceiver/internal/errors/errors.h"

namespace kes::otlpreceiver::signalreceiver {

namespace {
// Every export is recorded as protobuf, whichever encoding carried it.
constexpr std::string_view kDataFormatProtobuf = "protobuf";
}  // namespace

template <class Data>
Result<typename Receiver<Data>::Response> Receiver<Data>::Export(const Context& ctx, const Request& req) {
  using Signal = OtlpSignal<Data>;
  const Data data = Signal::DataOf(req);
  const int64_t n = consumer::SignalTraits<Data>::ItemCount(data);
  if (n == 0) return Signal::NewResponse();

  const Context op = Signal::StartOp(*obsreport_, ctx);
  const Error err = consumer::SignalTraits<Data>::Consume(*next_consumer_, op, data);
  // Closes the operation whatever the outcome, with the unconverted error.
  Signal::EndOp(*obsreport_, op, kDataFormatProtobuf, n, err);
  if (err) return errors::GetStatusFromError(err);
  return Signal::NewResponse();
}

// Export's body is visible only here and the header declares these instantiations extern, so a
// further signal needs a line in both places or it will not link.
template class Receiver<ptrace::Traces>;
template class Receiver<pmetric::Metrics>;
template class Receiver<plog::Logs>;
template class Receiver<pprofile::Profiles>;

}  // namespace kes::otlpreceiver::signalreceiver
