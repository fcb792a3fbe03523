/*
 * Pairs a retrieved configuration value with optional extras: a text form, an error hint and a
 * close function. NewRetrieved rejects unsupported kinds and applies the options in order, while
 * NewRetrievedFromYAML parses text first and then goes through NewRetrieved. AsConf and AsString
 * read the result back, and fail when the value has no such form.
 */
#include "core/base/text.h"
#include "core/confmap/provider.h"
#include "core/confmap/yaml.h"

namespace kes::confmap {

RetrievedOption WithRetrievedClose(CloseFunc f) {
  return {[f = std::move(f)](RetrievedSettings& s) { s.close_func = f; }};
}
RetrievedOption WithStringRepresentation(std::string str) {
  return {[str = std::move(str)](RetrievedSettings& s) {
    s.string_representation = str;
    s.is_set_string = true;
  }};
}
RetrievedOption WithErrorHint(Error e) {
  return {[e = std::move(e)](RetrievedSettings& s) { s.error_hint = e; }};
}

Error UnsupportedURIError(std::string_view uri, std::string_view scheme) {
  return Errorf("{} uri is not supported by {} provider", text::Quote(uri), text::Quote(scheme));
}

Result<Conf> Retrieved::AsConf() const {
  if (raw_.IsNull()) return Conf::New();
  if (raw_.IsMap()) return Conf::NewFromStringMap(raw_.AsMap());
  std::string msg = fmt::format("retrieved value (type={}) cannot be used as a Conf", TypeName(raw_));
  if (s_.error_hint) return WithCause(msg + ": " + s_.error_hint.Message(), s_.error_hint);
  return NewError(std::move(msg));
}

Result<std::string> Retrieved::AsString() const {
  // An explicit text wins over the value itself: the YAML text 0x10 holds the integer 16 but reads
  // back as "0x10". The separate flag lets an empty text count as set.
  if (s_.is_set_string) return s_.string_representation;
  if (raw_.IsString()) return raw_.AsString();
  return Errorf("retrieved value does not have unambiguous string representation: {}", FormatValue(raw_));
}

Error Retrieved::Close(const Context& ctx) const {
  if (!s_.close_func) return Error();
  return s_.close_func(ctx);
}

Result<Retrieved> NewRetrieved(Value raw, std::span<const RetrievedOption> opts) {
  switch (raw.kind()) {
    case Value::Kind::kDuration:
    case Value::Kind::kExpanded:
      return Errorf("unsupported type={} for retrieved config, ensure that values are wrapped in quotes",
                    TypeName(raw));
    default:
      break;
  }
  Retrieved r;
  for (const auto& o : opts) o.apply(r.s_);
  r.raw_ = std::move(raw);
  return r;
}

Result<Retrieved> NewRetrievedFromYAML(std::string_view bytes, std::span<const RetrievedOption> opts) {
  std::vector<RetrievedOption> all(opts.begin(), opts.end());
  std::string text(bytes);
  auto parsed = ParseYAML(bytes);
  if (!parsed.ok()) {
    // Invalid YAML is not a failure here: the bytes become a string value, and the parse error
    // surfaces only if AsConf is called later. Both options go after the caller's, so they
    // override the same settings there.
    all.push_back(WithStringRepresentation(text));
    all.push_back(WithErrorHint(Wrap(parsed.error(), "assuming string type since contents are not valid YAML")));
    return NewRetrieved(Value(std::move(text)), all);
  }
  all.push_back(WithStringRepresentation(text));
  // Keeps the source text instead of the parsed string, so quotes around a YAML string stay part
  // of the value.
  if (parsed->IsString()) return NewRetrieved(Value(std::move(text)), all);
  return NewRetrieved(std::move(*parsed), all);
}

}  // namespace kes::confmap
