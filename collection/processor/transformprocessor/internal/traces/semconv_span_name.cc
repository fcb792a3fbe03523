/*
 * Derives a span's name from its semantic-convention attributes and offers this as a KTL function
 * that renames the span in place. The span kind decides which attribute families are tried and in
 * what order. A family whose identifying attribute is absent yields an empty string, which passes
 * the turn to the next one; when no family gives a name, the span keeps its own. The factory
 * checks its arguments while building the function, so the closure it returns works with a version
 * and key that were already accepted.
 */
#include "collection/processor/transformprocessor/internal/traces/semconv_span_name.h"

#include <optional>
#include <string_view>
#include <utility>

#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "collection/processor/transformprocessor/internal/traces/semver.h"
#include "core/base/text.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/value.h"

namespace kes::transformprocessor::traces {
namespace {

using ktl::dyn::Value;

// Both bounds are inclusive, so 1.37.0 and 1.40.0 are accepted and 1.40.1 is not. The same texts
// are quoted in the error message.
constexpr std::string_view kMinVersionText = "1.37.0";
constexpr std::string_view kMaxVersionText = "1.40.0";

// Parsed on the first call and kept, with the thread-safe initialization of a local static. The
// result is dereferenced directly, so the constant must remain a parseable version.
const SemVer& MinVersion() {
  static const SemVer v = *ParseSemVer(kMinVersionText);
  return v;
}
const SemVer& MaxVersion() {
  static const SemVer v = *ParseSemVer(kMaxVersionText);
  return v;
}

// The span's attributes as the naming rules read them.
class Attrs {
 public:
  explicit Attrs(pcommon::Map m) : m_(m) {}

  // The text of the first of the keys that is present, whatever its type; nothing when none is.
  std::optional<std::string> Text(std::string_view key, std::string_view fallback = {}) const {
    auto found = m_.Get(key);
    // The fallback is read only when the key is absent: a key that is present with an empty text
    // still wins.
    if (!found.second && !fallback.empty()) found = m_.Get(fallback);
    if (!found.second) return std::nullopt;
    return found.first.AsString();
  }
  // Whether the key holds the boolean true.
  bool IsTrue(std::string_view key) const {
    auto [v, ok] = m_.Get(key);
    // The type is tested before the value is read, so a string "true" does not count.
    return ok && v.Type() == pcommon::ValueType::Bool && v.Bool();
  }

 private:
  pcommon::Map m_;
};

// With method GET and target /users/{id} the name is "GET /users/{id}"; without the target it is
// "GET". The caller picks the target key, since servers and clients record it under different
// attributes.
std::string HTTPName(const Attrs& a, std::string_view target_key) {
  auto method = a.Text("http.request.method", "http.method");
  if (!method) return "";
  if (auto target = a.Text(target_key)) return *method + " " + *target;
  return *method;
}

std::string RPCName(const Attrs& a) {
  auto system = a.Text("rpc.system.name", "rpc.system");
  if (!system) return "";
  auto method = a.Text("rpc.method", "rpc.grpc.method");
  auto service = a.Text("rpc.service", "rpc.grpc.service");
  if (method && service) return *service + "/" + *method;
  if (method) return *method;
  if (service) return *service + "/*";
  return *system;
}

// "address:port", the address alone, or empty.
std::string PeerAddress(const Attrs& a) {
  auto address = a.Text("server.address");
  if (!address) return "";
  if (auto port = a.Text("server.port")) return *address + ":" + *port;
  return *address;
}

// Goes from the most to the least specific: collection, stored procedure, namespace, then server
// address. Namespace "shop" and collection "orders" give "shop.orders".
std::string DatabaseTarget(const Attrs& a) {
  const std::string ns = a.Text("db.namespace", "db.name").value_or("");
  auto qualified = [&](const std::string& name) { return ns.empty() ? name : ns + "." + name; };
  if (auto collection = a.Text("db.collection.name")) return qualified(*collection);
  if (auto procedure = a.Text("db.stored_procedure.name")) return qualified(*procedure);
  if (!ns.empty()) return ns;
  return PeerAddress(a);
}

std::string DatabaseName(const Attrs& a) {
  auto system = a.Text("db.system.name", "db.system");
  if (!system) return "";
  // A summary is used as it stands, ahead of anything assembled from operation and target.
  if (auto summary = a.Text("db.query.summary")) return *summary;
  const std::string operation = a.Text("db.operation.name", "db.operation").value_or("");
  const std::string target = DatabaseTarget(a);
  if (!operation.empty() && !target.empty()) return operation + " " + target;
  if (!operation.empty()) return operation;
  if (!target.empty()) return target;
  return *system;
}

std::string MessagingDestination(const Attrs& a) {
  // Both flags are tested before the template and the name, so a destination marked temporary or
  // anonymous gets a fixed word even when its name is set.
  if (a.IsTrue("messaging.destination.temporary")) return "(temporary)";
  if (a.IsTrue("messaging.destination.anonymous")) return "(anonymous)";
  if (auto tmpl = a.Text("messaging.destination.template")) return *tmpl;
  if (auto name = a.Text("messaging.destination.name", "messaging.destination")) return *name;
  return PeerAddress(a);
}

std::string MessagingName(const Attrs& a) {
  auto system = a.Text("messaging.system");
  if (!system) return "";
  auto operation = a.Text("messaging.operation.name", "messaging.operation");
  const std::string destination = MessagingDestination(a);
  // "send" and "orders" give "send orders". Either part can stand alone, and the system is used
  // only when both are missing.
  if (operation) return destination.empty() ? *operation : *operation + " " + destination;
  return destination.empty() ? *system : destination;
}

// The first non-empty name of the steps, or empty.
template <class... Steps>
std::string FirstOf(Steps&&... steps) {
  // The comma fold runs left to right and calls a step only while the name is still empty, so the
  // order of the arguments is their priority.
  std::string name;
  ((name.empty() ? (void)(name = steps()) : (void)0), ...);
  return name;
}

}  // namespace

std::string SemconvSpanName(const ptrace::Span& span) {
  const Attrs a(span.Attributes());
  std::string name;
  // Database attributes are consulted for client spans only, and before messaging ones. Kinds not
  // listed leave the name empty and so keep the span's current one.
  switch (span.Kind()) {
    case ptrace::SpanKindServer:
      name = FirstOf([&] { return HTTPName(a, "http.route"); }, [&] { return RPCName(a); },
                     [&] { return MessagingName(a); });
      break;
    case ptrace::SpanKindClient:
      name = FirstOf([&] { return HTTPName(a, "url.template"); }, [&] { return RPCName(a); },
                     [&] { return DatabaseName(a); }, [&] { return MessagingName(a); });
      break;
    case ptrace::SpanKindProducer:
    case ptrace::SpanKindConsumer:
      name = MessagingName(a);
      break;
    default:
      break;
  }
  if (name.empty()) return std::string(span.Name());
  return name;
}

// The span is reached only through span_of, which keeps this builder independent of any one
// context type.
ktl::dyn::FactoryPtr NewSetSemconvSpanNameFactory(SpanAccessor span_of) {
  using ktl::dyn::ParamKind;
  return ktl::ktlfuncs::NewStandardFactory(
      "set_semconv_span_name",
      {{"SemconvVersion", ParamKind::kString, false}, {"OriginalSpanNameAttribute", ParamKind::kString, true}},
      "NewSetSemconvSpanNameFactory args must be of type *setSemconvSpanNameArguments",
      [span_of](const ktl::dyn::FunctionContext&, const ktl::dyn::Arguments& args) -> Result<ktl::dyn::ExprFunc> {
        const std::string& version_text = args.Get<std::string>(0);
        auto version = ParseSemVer(version_text);
        if (!version.ok()) {
          return WithCause("failed to parse semconv version " + text::Quote(version_text) + ": " +
                               version.error().Message(),
                           version.error());
        }
        if (CompareSemVer(*version, MinVersion()) < 0 || CompareSemVer(*version, MaxVersion()) > 0) {
          return Errorf("unsupported semconv version {}: must be between {} and {}", text::Quote(version_text),
                        kMinVersionText, kMaxVersionText);
        }
        const auto original = args.GetOptional<std::string>(1);
        // Leaving the argument out is valid and means the old name is not saved; giving it as an
        // empty string is an error.
        if (!original.IsEmpty() && original.Get().empty()) {
          return NewError("originalSpanNameAttribute cannot be an empty string");
        }
        std::optional<std::string> original_key;
        if (!original.IsEmpty()) original_key = original.Get();
        return ktl::dyn::ExprFunc(
            [span_of, original_key = std::move(original_key)](const Context&, ktl::dyn::TCtx t) -> Result<Value> {
              const ptrace::Span span = span_of(t);
              std::string name = SemconvSpanName(span);
              // Returns before anything is written, so the attribute is set only on a real rename.
              // A repeated run that derives the same name therefore does not overwrite the saved
              // original.
              if (name == span.Name()) return Value();
              // An owned copy, taken before SetName replaces the text it is read from.
              std::string former(span.Name());
              span.SetName(name);
              if (original_key) span.Attributes().PutStr(*original_key, former);
              return Value();
            });
      });
}

// Binds the generic factory to the span context; the unary plus turns the captureless lambda into
// a plain function pointer.
ktl::Factory<ktlspan::TransformContext> NewSetSemconvSpanNameFactory() {
  return ktl::FactoryOf<ktlspan::TransformContext>(NewSetSemconvSpanNameFactory(
      +[](ktl::dyn::TCtx t) -> ptrace::Span { return ktl::Record<ktlspan::TransformContext>(t).GetSpan(); }));
}

}  // namespace kes::transformprocessor::traces
