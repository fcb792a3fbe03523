/*
 * Attaches a component's attributes to its logger, tracer provider and meter provider, and lets
 * them be taken off again by key. Each wrapper keeps the unwrapped source beside the attribute
 * list, and dropping keys builds a new wrapper from that source with a shorter list, leaving the
 * old one intact. Loggers carry the attributes as one inline field, whereas the providers add them
 * to the scope options whenever a tracer or meter is requested. TelemetrySettingsWithAttributes
 * applies all this to a settings record.
 */
#include "core/service/internal/componentattribute/componentattribute.h"

#include <algorithm>
#include <utility>

#include "core/service/internal/metadata/feature_gates.h"

namespace kes::service::componentattribute {

namespace {

// Returns a new list in the original order and leaves attrs alone, since other wrappers may share
// it. Keys that are not present have no effect: a, b, c filtered by b and z gives a, c.
std::shared_ptr<const AttributeList> Filter(const AttributeList& attrs, const std::vector<std::string>& keys) {
  auto out = std::make_shared<AttributeList>();
  out->reserve(attrs.size());
  for (const auto& kv : attrs) {
    if (std::find(keys.begin(), keys.end(), kv.Key) == keys.end()) out->push_back(kv);
  }
  return out;
}

// The attributes travel as one field with its own marshaler type, which is what lets
// AsScopeAttributesField recognise them later among ordinary fields.
log::Field ScopeField(std::shared_ptr<const AttributeList> attrs) {
  return log::Inline(std::make_shared<const ScopeAttributesField>(std::move(attrs)));
}

// The caller's options followed by one that sets the scope attributes to the component
// attributes followed by the caller's own (the caller's value wins on a shared key).
std::vector<telemetry::ScopeOption> WithComponentScope(const AttributeList& attrs,
                                                       const std::vector<telemetry::ScopeOption>& opts) {
  // The options are evaluated here just to read the caller's attributes; the options themselves
  // are copied on below, so the caller's other settings carry over.
  telemetry::ScopeConfig cfg = telemetry::NewScopeConfig(opts);
  AttributeList all;
  all.reserve(attrs.size() + cfg.attributes.Len());
  // Component attributes go in first. With component id=a, kind=r and caller kind=x the list
  // becomes id=a, kind=r, kind=x, and the later kind is the one meant to count.
  all.insert(all.end(), attrs.begin(), attrs.end());
  all.insert(all.end(), cfg.attributes.begin(), cfg.attributes.end());
  std::vector<telemetry::ScopeOption> out = opts;
  out.push_back(telemetry::WithInstrumentationAttributes(std::move(all)));
  return out;
}

// Fields given to a core through With become part of the new core, so attributes cannot be removed
// from core_ afterwards. The class therefore keeps the ingredients, source_core_, attrs_ and
// with_fields_, from which core_ can be rebuilt.
class CoreWithAttributes final : public log::Core, public telemetry::InjectorCore {
 public:
  CoreWithAttributes(std::shared_ptr<log::Core> core, std::shared_ptr<log::Core> source,
                     std::shared_ptr<const AttributeList> attrs, std::vector<log::Field> with_fields)
      : core_(std::move(core)),
        source_core_(std::move(source)),
        attrs_(std::move(attrs)),
        with_fields_(std::move(with_fields)) {}

  bool Enabled(log::Level l) const override { return core_->Enabled(l); }
  // The fields go to two places: into core_ for output and into the recorded list for a later
  // rebuild. Without the second, DropInjectedAttributes would lose them.
  std::shared_ptr<log::Core> With(std::span<const log::Field> fields) const override {
    std::vector<log::Field> with = with_fields_;
    with.insert(with.end(), fields.begin(), fields.end());
    return std::make_shared<CoreWithAttributes>(core_->With(fields), source_core_, attrs_, std::move(with));
  }
  // The inner core receives the checked entry directly, so the wrapper does not register itself
  // there.
  void Check(const log::Entry& e, log::CheckedEntry& ce) const override { core_->Check(e, ce); }
  Error Write(const log::Entry& e, std::span<const log::Field> fields) override { return core_->Write(e, fields); }
  Error Sync() override { return core_->Sync(); }

  // Starts from the attributes still present, so drops add up: dropping a and then b leaves
  // neither. The reduced scope field goes ahead of the recorded fields, the same order in which
  // they were first added.
  std::shared_ptr<log::Core> DropInjectedAttributes(const std::vector<std::string>& keys) const override {
    auto attrs = Filter(*attrs_, keys);
    std::vector<log::Field> fields;
    fields.reserve(with_fields_.size() + 1);
    fields.push_back(ScopeField(attrs));
    fields.insert(fields.end(), with_fields_.begin(), with_fields_.end());
    // Built on source_core_ and not on core_, which still contains the full attributes and would
    // output them a second time.
    return std::make_shared<CoreWithAttributes>(source_core_->With(fields), source_core_, std::move(attrs),
                                                with_fields_);
  }

 private:
  std::shared_ptr<log::Core> core_;
  // The core as it was before any attributes were added.
  std::shared_ptr<log::Core> source_core_;
  std::shared_ptr<const AttributeList> attrs_;
  // Holds just the fields added after wrapping; earlier ones are already inside source_core_.
  std::vector<log::Field> with_fields_;
};

// Dropping keys wraps tp_ again and not this object, so wrappers do not pile up and the removed
// attributes cannot come back through an inner layer. Unwrap returns that same inner provider.
class TracerProviderWithAttrs final : public telemetry::TracerProvider,
                                      public telemetry::InjectorTracerProvider,
                                      public TracerProviderUnwrapper {
 public:
  TracerProviderWithAttrs(std::shared_ptr<telemetry::TracerProvider> tp, std::shared_ptr<const AttributeList> attrs)
      : tp_(std::move(tp)), attrs_(std::move(attrs)) {}
  std::shared_ptr<telemetry::Tracer> Tracer(std::string_view name,
                                            const std::vector<telemetry::TracerOption>& opts) override {
    return tp_->Tracer(name, WithComponentScope(*attrs_, opts));
  }
  std::shared_ptr<telemetry::TracerProvider> Unwrap() const override { return tp_; }
  std::shared_ptr<telemetry::TracerProvider> DropInjectedAttributes(
      const std::vector<std::string>& keys) const override {
    return std::make_shared<TracerProviderWithAttrs>(tp_, Filter(*attrs_, keys));
  }

 private:
  std::shared_ptr<telemetry::TracerProvider> tp_;
  std::shared_ptr<const AttributeList> attrs_;
};

// Works like the tracer provider wrapper, but has no Unwrap.
class MeterProviderWithAttrs final : public telemetry::MeterProvider, public telemetry::InjectorMeterProvider {
 public:
  MeterProviderWithAttrs(std::shared_ptr<telemetry::MeterProvider> mp, std::shared_ptr<const AttributeList> attrs)
      : mp_(std::move(mp)), attrs_(std::move(attrs)) {}
  std::shared_ptr<telemetry::Meter> Meter(std::string_view name,
                                          const std::vector<telemetry::MeterOption>& opts) override {
    return mp_->Meter(name, WithComponentScope(*attrs_, opts));
  }
  std::shared_ptr<telemetry::MeterProvider> DropInjectedAttributes(
      const std::vector<std::string>& keys) const override {
    return std::make_shared<MeterProviderWithAttrs>(mp_, Filter(*attrs_, keys));
  }

 private:
  std::shared_ptr<telemetry::MeterProvider> mp_;
  std::shared_ptr<const AttributeList> attrs_;
};

}  // namespace

// The conversion has to read attrs before it is moved from. Members initialise in declaration
// order, so this depends on fields_ being declared ahead of attrs_ in the class.
ScopeAttributesField::ScopeAttributesField(std::shared_ptr<const AttributeList> attrs)
    : fields_(telemetry::ToZapFields(*attrs)), attrs_(std::move(attrs)) {}

Error ScopeAttributesField::MarshalLogObject(log::ObjectEncoder& enc) const {
  for (const auto& f : fields_) f.AddTo(enc);
  return Error();
}

// Returns null for a field of any other kind, including an inline field with a different
// marshaler. The pointer is not owning and is valid only while the field's marshaler is alive.
const ScopeAttributesField* AsScopeAttributesField(const log::Field& f) {
  if (f.Type() != log::FieldType::kInline) return nullptr;
  const auto* m = std::get_if<std::shared_ptr<const log::ObjectMarshaler>>(&f.payload());
  return m ? dynamic_cast<const ScopeAttributesField*>(m->get()) : nullptr;
}

log::Logger LoggerWithAttributes(const log::Logger& logger, AttributeList attrs) {
  auto shared = std::make_shared<const AttributeList>(std::move(attrs));
  const log::Field field = ScopeField(shared);
  const auto& source = logger.Core();
  // The logger's current core becomes the source, so fields the logger already had are part of it
  // and survive a later drop. That is why the recorded list starts empty.
  auto core = source->With(std::span<const log::Field>(&field, 1));
  return logger.WithCore(
      std::make_shared<CoreWithAttributes>(std::move(core), source, std::move(shared), std::vector<log::Field>{}));
}

std::shared_ptr<telemetry::TracerProvider> TracerProviderWithAttributes(std::shared_ptr<telemetry::TracerProvider> tp,
                                                                        AttributeList attrs) {
  return std::make_shared<TracerProviderWithAttrs>(std::move(tp),
                                                   std::make_shared<const AttributeList>(std::move(attrs)));
}

std::shared_ptr<telemetry::MeterProvider> MeterProviderWithAttributes(std::shared_ptr<telemetry::MeterProvider> mp,
                                                                      AttributeList attrs) {
  return std::make_shared<MeterProviderWithAttrs>(std::move(mp),
                                                  std::make_shared<const AttributeList>(std::move(attrs)));
}

component::TelemetrySettings TelemetrySettingsWithAttributes(const component::TelemetrySettings& settings,
                                                             const telemetry::attribute::Set& attrs) {
  const AttributeList& list = attrs.ToSlice();
  // Works on a copy, so the caller's record keeps its own logger and providers.
  component::TelemetrySettings out = settings;
  out.Logger = LoggerWithAttributes(settings.Logger, list);
  // A settings record without a provider keeps none: there is nothing to wrap.
  if (settings.TracerProvider) out.TracerProvider = TracerProviderWithAttributes(settings.TracerProvider, list);
  // With the gate off, or without a provider, the copy keeps the meter provider it got from
  // settings, while the logger and tracer provider still carry the attributes.
  if (settings.MeterProvider && metadata::TelemetryNewPipelineTelemetryFeatureGate().IsEnabled()) {
    out.MeterProvider = MeterProviderWithAttributes(settings.MeterProvider, list);
  }
  return out;
}

}  // namespace kes::service::componentattribute
