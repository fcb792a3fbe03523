/*
 * Turns a request and its context into one byte string and back. For writing, EncodeContext copies
 * the span context, client metadata and address into a record, and MarshalRecord lays down
 * version, data and context in one buffer, from back to front. For reading, CheckFormat looks at
 * the first five bytes, the whole string is parsed as a protobuf message, its data is moved into a
 * fresh tree, and DecodeContext rebuilds the context. Traces, logs and metrics also pass a
 * migration step before they are returned.
 */
#include "core/pdata/xpdata/request/request.h"

#include <unordered_map>

#include "core/base/trace_context.h"
#include "core/client/client.h"
#include "core/pdata/internal/otlp/migrate.h"
#include "core/pdata/internal/otlp/migrate_metrics.h"
#include "core/pdata/internal/proto/proto.h"

namespace kes::xpdata::request {

namespace pi = pdata::internal;
namespace proto = pdata::proto;

const Error& ErrInvalidPayloadFormat() {
  static const Error e = NewError("invalid request payload format");
  return e;
}

namespace internal {

// The result is never null: an empty context gives a record with no span context, no metadata and
// an unset address. The Auth member of client::Info is not written.
std::unique_ptr<pi::RequestContext> EncodeContext(const Context& ctx) {
  auto rc = std::make_unique<pi::RequestContext>();
  // Span context.
  trace::SpanContext sc = trace::SpanContextFromContext(ctx);
  // An invalid span context is left out, so SpanContext stays null and DecodeContext sets no span.
  if (sc.IsValid()) {
    rc->SpanContext = std::make_unique<pi::SpanContext>();
    rc->SpanContext->TraceID.bytes = sc.trace_id;
    rc->SpanContext->SpanID.bytes = sc.span_id;
    rc->SpanContext->TraceFlags = sc.trace_flags;
    rc->SpanContext->TraceState = sc.trace_state.String();
    rc->SpanContext->Remote = sc.remote;
  }
  // Client metadata: one value as a string, any other count as an array of strings.
  client::Info info = client::FromContext(ctx);
  for (const std::string& key : info.Metadata.Keys()) {
    std::vector<std::string> values = info.Metadata.Get(key);
    pi::KeyValue& kv = rc->ClientMetadata.emplace_back();
    kv.Key = key;
    if (values.size() == 1) {
      kv.Value.Value.emplace<pi::AnyValue::kValueStringValue>(std::move(values[0]));
    } else {
      // A key without values gets an empty array, so it survives the round trip with an empty
      // list.
      auto arr = std::make_unique<pi::ArrayValue>();
      for (auto& v : values) arr->Values.emplace_back().Value.emplace<pi::AnyValue::kValueStringValue>(std::move(v));
      kv.Value.Value.emplace<pi::AnyValue::kValueArrayValue>(std::move(arr));
    }
  }
  // Client address.
  if (const auto& addr = info.Addr) {
    switch (addr->Kind()) {
      case client::AddrKind::kTCP: {
        auto a = std::make_unique<pi::TCPAddr>();
        a->IP = addr->IPBytes();
        a->Port = addr->Port();
        a->Zone = addr->Zone();
        rc->ClientAddress.emplace<pi::RequestContext::kClientAddressTCP>(std::move(a));
        break;
      }
      case client::AddrKind::kUDP: {
        auto a = std::make_unique<pi::UDPAddr>();
        a->IP = addr->IPBytes();
        a->Port = addr->Port();
        a->Zone = addr->Zone();
        rc->ClientAddress.emplace<pi::RequestContext::kClientAddressUDP>(std::move(a));
        break;
      }
      case client::AddrKind::kIP: {
        auto a = std::make_unique<pi::IPAddr>();
        a->IP = addr->IPBytes();
        a->Zone = addr->Zone();
        rc->ClientAddress.emplace<pi::RequestContext::kClientAddressIP>(std::move(a));
        break;
      }
      case client::AddrKind::kUnix: {
        auto a = std::make_unique<pi::UnixAddr>();
        a->Name = addr->Name();
        a->Net = addr->Net();
        rc->ClientAddress.emplace<pi::RequestContext::kClientAddressUnix>(std::move(a));
        break;
      }
    }
  }
  return rc;
}

Context DecodeContext(const pi::RequestContext* rc) {
  Context ctx;
  if (rc == nullptr) return ctx;
  if (const pi::SpanContext* psc = rc->SpanContext.get()) {
    trace::SpanContext sc;
    sc.trace_id = psc->TraceID.bytes;
    sc.span_id = psc->SpanID.bytes;
    // Only the low eight bits are kept: 0x101 would become 0x01.
    sc.trace_flags = static_cast<uint8_t>(psc->TraceFlags & 0xFF);
    auto ts = trace::TraceState::Parse(psc->TraceState);
    // A trace state that does not parse is dropped alone; the ids, flags and Remote are still
    // restored.
    if (ts.ok()) sc.trace_state = std::move(*ts);
    sc.remote = psc->Remote;
    ctx = trace::ContextWithSpanContext(ctx, std::move(sc));
  }
  client::MetadataMap md;
  // Values of other kinds give no entry. A repeated key keeps its last string or array, because
  // the assignment replaces the earlier one.
  for (const pi::KeyValue& kv : rc->ClientMetadata) {
    switch (kv.Value.Value.index()) {
      case pi::AnyValue::kValueStringValue:
        md[kv.Key] = {std::string(kv.Value.GetStringValue())};
        break;
      case pi::AnyValue::kValueArrayValue: {
        std::vector<std::string> list;
        if (const pi::ArrayValue* arr = kv.Value.GetArrayValue()) {
          list.reserve(arr->Values.size());
          // A non-string element becomes an empty string instead of being skipped, so the list
          // keeps its length.
          for (const pi::AnyValue& v : arr->Values) list.emplace_back(v.GetStringValue());
        }
        md[kv.Key] = std::move(list);
        break;
      }
      default:
        break;
    }
  }
  std::shared_ptr<const client::Addr> addr;
  if (const auto* a = rc->GetTCP()) {
    addr = std::make_shared<client::Addr>(client::Addr::TCP(a->IP, a->Port, a->Zone));
  } else if (const auto* u = rc->GetUDP()) {
    addr = std::make_shared<client::Addr>(client::Addr::UDP(u->IP, u->Port, u->Zone));
  } else if (const auto* i = rc->GetIP()) {
    addr = std::make_shared<client::Addr>(client::Addr::IP(i->IP, i->Zone));
  } else if (const auto* x = rc->GetUnix()) {
    addr = std::make_shared<client::Addr>(client::Addr::Unix(x->Name, x->Net));
  }
  // With neither metadata nor an address, the context gets no client::Info at all.
  if (!md.empty() || addr) {
    client::Info info;
    info.Addr = std::move(addr);
    info.Metadata = client::NewMetadata(std::move(md));
    ctx = client::NewContext(ctx, std::move(info));
  }
  return ctx;
}

// The sizes come first because the buffer is allocated once and filled from its end; each encoder
// takes the position just after its output and returns where that output starts. The total is five
// version bytes, then a tag byte, a length varint and a body for the data and again for the
// context. With both bodies empty that is 5 + 1 + 1 + 0 + 1 + 1 + 0 = 9 bytes. A size that
// differed from what MarshalProtoTo writes would shift the start of the record.
template <typename R>
std::string MarshalRecord(const Context& ctx, const R& export_request) {
  std::unique_ptr<pi::RequestContext> rc = EncodeContext(ctx);
  size_t rc_size = rc->SizeProto();
  size_t data_size = export_request.SizeProto();
  size_t total = 5 + 1 + proto::Sov(data_size) + data_size + 1 + proto::Sov(rc_size) + rc_size;
  std::string out(total, '\0');
  auto* end = reinterpret_cast<uint8_t*>(out.data()) + total;
  // The context is written first and so stands last in the record.
  uint8_t* pos = rc->MarshalProtoTo(end);
  pos = proto::EncodeVarint(pos, rc_size);
  *--pos = 0x12;
  // Remembers where the data ends; once the data is written, the distance back to pos is its
  // length.
  uint8_t* data_end = pos;
  pos = export_request.MarshalProtoTo(pos);
  pos = proto::EncodeVarint(pos, static_cast<uint64_t>(data_end - pos));
  *--pos = 0x1A;
  // Written last so that it comes first, where CheckFormat looks for it: 0D 01 00 00 00.
  pos = proto::EncodeFixed32(pos, 1);
  *--pos = 0x0D;
  return out;
}

// The size test comes first, so short or empty input is refused before any byte is indexed.
Error CheckFormat(std::string_view buf) {
  if (buf.size() < 5 || static_cast<uint8_t>(buf[0]) != 0x0D) return ErrInvalidPayloadFormat();
  uint32_t v = 0;
  // Reads little-endian, from the highest byte down: 01 00 00 00 gives 1, while 02 00 00 00 gives
  // 2 and is refused.
  for (int i = 4; i >= 1; --i) v = (v << 8) | static_cast<uint8_t>(buf[i]);
  if (v != 1) return ErrInvalidPayloadFormat();
  return Error();
}

}  // namespace internal

std::string MarshalTraces(const Context& ctx, const ptrace::Traces& td) {
  return internal::MarshalRecord(ctx, *td.orig());
}

std::string MarshalLogs(const Context& ctx, const plog::Logs& ld) { return internal::MarshalRecord(ctx, *ld.orig()); }

std::string MarshalMetrics(const Context& ctx, const pmetric::Metrics& md) {
  return internal::MarshalRecord(ctx, *md.orig());
}

// The profiles export request carries the same fields as the profiles data message (resource
// list and dictionary), so its encoding is the data field as it stands.
std::string MarshalProfiles(const Context& ctx, const pprofile::Profiles& pd) {
  return internal::MarshalRecord(ctx, *pd.orig());
}

// A format error is returned unwrapped, so that callers can tell a foreign payload from a damaged
// record, whose error is wrapped with its cause. The parser gets buf with the version prefix still
// on it, since that prefix is itself a protobuf field.
Result<WithContext<ptrace::Traces>> UnmarshalTraces(std::string_view buf) {
  if (Error e = internal::CheckFormat(buf)) return e;
  pi::TracesRequest rec;
  if (Error e = rec.UnmarshalProto(buf)) return Wrap(e, "failed to unmarshal traces request");
  ptrace::Traces td = ptrace::NewTraces();
  td.orig()->ResourceSpans = std::move(rec.TracesData.ResourceSpans);
  pdata::otlp::MigrateTraces(td.orig()->ResourceSpans);
  return WithContext<ptrace::Traces>{internal::DecodeContext(rec.RequestContext.get()), std::move(td)};
}

Result<WithContext<plog::Logs>> UnmarshalLogs(std::string_view buf) {
  if (Error e = internal::CheckFormat(buf)) return e;
  pi::LogsRequest rec;
  if (Error e = rec.UnmarshalProto(buf)) return Wrap(e, "failed to unmarshal logs request");
  plog::Logs ld = plog::NewLogs();
  ld.orig()->ResourceLogs = std::move(rec.LogsData.ResourceLogs);
  pdata::otlp::MigrateLogs(ld.orig()->ResourceLogs);
  return WithContext<plog::Logs>{internal::DecodeContext(rec.RequestContext.get()), std::move(ld)};
}

Result<WithContext<pmetric::Metrics>> UnmarshalMetrics(std::string_view buf) {
  if (Error e = internal::CheckFormat(buf)) return e;
  pi::MetricsRequest rec;
  if (Error e = rec.UnmarshalProto(buf)) return Wrap(e, "failed to unmarshal metrics request");
  pmetric::Metrics md = pmetric::NewMetrics();
  md.orig()->ResourceMetrics = std::move(rec.MetricsData.ResourceMetrics);
  pdata::otlp::MigrateMetrics(md.orig()->ResourceMetrics);
  return WithContext<pmetric::Metrics>{internal::DecodeContext(rec.RequestContext.get()), std::move(md)};
}

Result<WithContext<pprofile::Profiles>> UnmarshalProfiles(std::string_view buf) {
  if (Error e = internal::CheckFormat(buf)) return e;
  pi::ProfilesRequest rec;
  if (Error e = rec.UnmarshalProto(buf)) return Wrap(e, "failed to unmarshal profiles request");
  pprofile::Profiles pd = pprofile::NewProfiles();
  pd.orig()->ResourceProfiles = std::move(rec.ProfilesData.ResourceProfiles);
  // The dictionary has to travel with the resource list; the swap leaves the new tree's own one in
  // rec, which is discarded on return.
  std::swap(pd.orig()->Dictionary, rec.ProfilesData.Dictionary);
  return WithContext<pprofile::Profiles>{internal::DecodeContext(rec.RequestContext.get()), std::move(pd)};
}

}  // namespace kes::xpdata::request
