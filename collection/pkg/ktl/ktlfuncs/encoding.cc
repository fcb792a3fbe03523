/*
 * Builds the converters that turn bytes into hex and texts to and from base64 or a character set.
 * A factory takes its argument getters when a statement is parsed and returns a closure that reads
 * them at evaluation, so a getter's or codec's failure becomes the call's error. Decode and
 * DecodeBytes share one route: DecoderOf turns a name into a Decoder, which then converts the
 * input. Base64Encode uses just the table of variant names, and Hex and Base64Decode have small
 * helpers of their own.
 */
#include "collection/pkg/ktl/ktlfuncs/encoding.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "collection/internal/coreinternal/textutils/encoding.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"

namespace kes::ktl::ktlfuncs {

namespace {

using ktlcommon::Value;

// DecoderOf tries these names ahead of the character sets, so a name added here hides a character
// set of the same name.
constexpr std::pair<std::string_view, base64::Variant> kVariantNames[] = {
    {"base64", base64::Variant::kStd},
    {"base64-raw", base64::Variant::kRawStd},
    {"base64-url", base64::Variant::kURL},
    {"base64-raw-url", base64::Variant::kRawURL},
};

// What Decode turns bytes into text with: a base64 variant or a character set. Read-only, so a
// literal encoding's decoder is shared by every evaluation.
class Decoder {
 public:
  explicit Decoder(base64::Variant v) : variant_(v) {}
  // enc must not be null: a null enc_ is what marks a base64 decoder, and variant_ would then
  // stand at its default.
  explicit Decoder(textutils::EncodingPtr enc) : enc_(std::move(enc)) {}

  Result<std::string> Decode(std::string_view bytes) const {
    if (enc_ == nullptr) {
      std::string out;
      // Gives the offset of the bad input byte, or a negative number on success; what out holds
      // after a failure is dropped.
      const int64_t bad = base64::Decode(variant_, bytes, &out, base64::LineBreaks::kSkip);
      if (bad >= 0) return NewError("could not decode: " + base64::ErrorMessage(bad));
      return out;
    }
    // Each decoding has a conversion state of its own.
    auto text = textutils::DecodeAsString(*enc_->NewDecoder(), bytes);
    if (!text.ok()) return Wrap(text.error(), "could not decode");
    return text;
  }

 private:
  base64::Variant variant_ = base64::Variant::kStd;
  textutils::EncodingPtr enc_;
};

Result<Decoder> DecoderOf(std::string_view name) {
  if (auto v = Base64VariantOf(name)) return Decoder(*v);
  auto enc = textutils::LookupEncoding(name);
  if (!enc.ok()) return enc.error();
  return Decoder(std::move(*enc));
}

Result<Value> HexOf(const dyn::ByteSliceRef& b) {
  // The string-like conversion writes bytes as lower-case hex, two digits a byte.
  auto text = dyn::ToStringLike(Value::BytesView(b.Bytes()));
  if (!text.ok()) return text.error();
  // Opens both the Result and the text inside it; the line counts on bytes having a text form.
  return Value::Str(std::move(**text));
}

// Decodes like a Decoder with kStd, but its error lacks the "could not decode" prefix. The output
// can be arbitrary bytes and is not checked as UTF-8.
Result<Value> Base64DecodeOf(std::string_view s) {
  std::string out;
  const int64_t bad = base64::Decode(base64::Variant::kStd, s, &out, base64::LineBreaks::kSkip);
  if (bad >= 0) return NewError(base64::ErrorMessage(bad));
  return Value::Str(std::move(out));
}

// Decodes the bytes or text a value holds; other kinds (nil, plain maps and lists, ...) fail.
Result<std::string> DecodeValue(const Decoder& d, const Value& v) {
  switch (v.kind()) {
    case Kind::kString: return d.Decode(v.AsString());
    case Kind::kBytes: return d.Decode(v.AsBytes());
    case Kind::kPValue: {
      const pcommon::Value pv = v.AsPValue();
      // Bytes are handed on raw; through AsString the decoder would get their text form instead.
      if (pv.Type() == pcommon::ValueType::Bytes) {
        // A null pointer counts as no bytes and is decoded as empty input.
        const std::string* b = pv.Bytes().orig();
        return d.Decode(b != nullptr ? std::string_view(*b) : std::string_view());
      }
      // Other kinds go in by their text: an int 12 as "12", a map as its JSON.
      return d.Decode(pv.AsString());
    }
    default: return NewError("unsupported type provided to Decode function: " + ktlcommon::TypeName(v));
  }
}

}  // namespace

// No match is not yet an error: DecoderOf goes on to the character sets, while Base64Encode
// reports an unsupported variant.
std::optional<base64::Variant> Base64VariantOf(std::string_view name) {
  for (const auto& [n, v] : kVariantNames) {
    if (n == name) return v;
  }
  return std::nullopt;
}

Result<std::string> DecodeBytes(std::string_view encoding, std::string_view bytes) {
  auto d = DecoderOf(encoding);
  if (!d.ok()) return d.error();
  return d->Decode(bytes);
}

dyn::FactoryPtr NewHexFactory() {
  return NewStandardFactory(
      "Hex", {dyn::Param{"Target", dyn::ParamKind::kByteSliceLikeGetter}}, "HexFactory args must be of type *HexArguments[K]",
      [](const dyn::FunctionContext&, const dyn::Arguments& a) -> Result<dyn::ExprFunc> {
        return dyn::ExprFunc([target = a.Get<dyn::TypedGetterPtr<dyn::ByteSliceRef>>(0)](const Context& ctx,
                                                                                         dyn::TCtx t) -> Result<Value> {
          auto b = target->Get(ctx, t);
          if (!b.ok()) return b.error();
          return HexOf(*b);
        });
      });
}

dyn::FactoryPtr NewBase64EncodeFactory() {
  return NewStandardFactory(
      "Base64Encode",
      {dyn::Param{"Target", dyn::ParamKind::kStringGetter}, dyn::Param{"Variant", dyn::ParamKind::kStringGetter, true}},
      "Base64EncodeFactory args must be of type *Base64EncodeArguments[K]",
      [](const dyn::FunctionContext&, const dyn::Arguments& a) -> Result<dyn::ExprFunc> {
        auto target = a.Get<dyn::TypedGetterPtr<std::string>>(0);
        auto variant = a.GetOptional<dyn::TypedGetterPtr<std::string>>(1);
        // A literal name is still checked per call: a bad one fails every evaluation.
        return dyn::ExprFunc([target, variant](const Context& ctx, dyn::TCtx t) -> Result<Value> {
          // Read before the variant, so when both are wrong the target's error is the one
          // reported.
          auto s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          base64::Variant v = base64::Variant::kStd;
          if (!variant.IsEmpty()) {
            auto name = variant.Get()->Get(ctx, t);
            if (!name.ok()) return Wrap(name.error(), "failed to get base64 variant");
            auto known = Base64VariantOf(*name);
            if (!known) return NewError("unsupported base64 variant: " + *name);
            v = *known;
          }
          return Value::Str(base64::Encode(v, *s));
        });
      });
}

dyn::FactoryPtr NewBase64DecodeFactory() {
  return NewTextFactory("Base64Decode", "Base64DecodeFactory args must be of type *Base64DecodeArguments[K]",
                        &Base64DecodeOf);
}

dyn::FactoryPtr NewDecodeFactory() {
  return NewStandardFactory(
      "Decode",
      {dyn::Param{"Target", dyn::ParamKind::kGetter}, dyn::Param{"Encoding", dyn::ParamKind::kStringGetter}},
      "DecodeFactory args must be of type *DecodeArguments[K]",
      [](const dyn::FunctionContext&, const dyn::Arguments& a) -> Result<dyn::ExprFunc> {
        auto target = a.Get<dyn::GetterPtr>(0);
        auto encoding = a.Get<dyn::TypedGetterPtr<std::string>>(1);
        // A literal name is resolved once; an unknown one fails the parse.
        std::shared_ptr<const Decoder> fixed;
        // A name that is not a literal leaves fixed null, and the closure then looks the name up
        // at evaluation.
        if (auto name = dyn::GetLiteralValue(encoding)) {
          auto d = DecoderOf(*name);
          if (!d.ok()) return d.error();
          // Const and shared, so copies of the closure and concurrent calls can use one decoder.
          fixed = std::make_shared<const Decoder>(std::move(*d));
        }
        return dyn::ExprFunc([target, encoding, fixed](const Context& ctx, dyn::TCtx t) -> Result<Value> {
          // The target is read first, but its kind is checked later in DecodeValue; an unknown
          // name is thus reported ahead of an unsupported kind such as nil.
          auto v = target->Get(ctx, t);
          if (!v.ok()) return v.error();
          // Local to the call, so the closure keeps no state that concurrent calls could disturb.
          std::optional<Decoder> resolved;
          if (fixed == nullptr) {
            auto name = encoding->Get(ctx, t);
            if (!name.ok()) return name.error();
            auto d = DecoderOf(*name);
            if (!d.ok()) return d.error();
            resolved.emplace(std::move(*d));
          }
          // Exactly one of the two decoders is set at this point.
          auto text = DecodeValue(fixed != nullptr ? *fixed : *resolved, *v);
          if (!text.ok()) return text.error();
          return Value::Str(std::move(*text));
        });
      });
}

std::vector<dyn::FactoryPtr> EncodingConverters() {
  return {NewBase64DecodeFactory(), NewBase64EncodeFactory(), NewDecodeFactory(), NewHexFactory()};
}

}  // namespace kes::ktl::ktlfuncs
