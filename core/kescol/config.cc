/*
 * Turns configuration sources into typed component configs, checks them, and turns them back into
 * a generic map. GetWithConf resolves the sources and passes the result to unmarshal, which
 * decodes it through ConfigSettings with the given factories; the caller gets both the typed and
 * the resolved form. ValidateConfig gathers the cross-reference check of Config::Validate and the
 * components' own checks into one error with a line per failure. MarshalConfig goes the other way,
 * from typed configs to a Conf. Decoding does not validate, so callers do that as a separate step.
 */
#include "core/kescol/config.h"

#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/kescol/internal/configunmarshaler/configs.h"
#include "core/service/pipelines/config.h"

namespace kes::kescol {

namespace {

using configunmarshaler::Configs;

// The record the whole document is decoded into.
struct ConfigSettings {
  // unmarshal fills these fields by position, so a change of order here must be made there too.
  Configs<receiver::Factory> Receivers;
  Configs<processor::Factory> Processors;
  Configs<exporter::Factory> Exporters;
  Configs<connector::Factory> Connectors;
  Configs<extension::Factory> Extensions;
  service::Config Service;

  template <class V>
  void Visit(V& v) {
    v("receivers", Receivers);
    v("processors", Processors);
    v("exporters", Exporters);
    v("connectors", Connectors);
    v("extensions", Extensions);
    v("service", Service);
  }
};

// Whether err is the join (one per line) of validation failures.
bool IsJoinOfPathErrors(const Error& err) {
  // err must not be empty, since its node is dereferenced; AddPrefixed returns early for that
  // case.
  const auto* causes = err.node()->Causes();
  // An error with a single cause is treated as a wrapper, not as a join.
  if (causes == nullptr || causes->size() < 2) return false;
  // Rebuilds the message from the causes and compares it with the real one. Causes "a: x" and "b:
  // y" must give exactly "a: x\nb: y"; if the message holds more, such as a heading, splitting it
  // would lose that text.
  std::string joined;
  for (const auto& c : *causes) {
    if (dynamic_cast<const confmap::PathError*>(c.node()) == nullptr) return false;
    if (!joined.empty()) joined += '\n';
    joined += c.Message();
  }
  return joined == err.Message();
}

// Adds the failures of err, each with prefix in front of its own path. Joined failures and
// failures nested inside path errors are flattened, so every line names its full path.
void AddPrefixed(const Error& err, const std::vector<std::string>& prefix, std::vector<Error>& out) {
  if (!err) return;
  if (const auto* pe = dynamic_cast<const confmap::PathError*>(err.node())) {
    // With prefix {receivers, foo} and an error at path {limits, size}, the inner error is taken
    // up again with {receivers, foo, limits, size}. Each call peels off one layer until a plain
    // failure is left.
    std::vector<std::string> path = prefix;
    path.insert(path.end(), pe->path().begin(), pe->path().end());
    AddPrefixed(pe->err(), path, out);
    return;
  }
  if (IsJoinOfPathErrors(err)) {
    // Each joined failure starts from the same prefix and adds its own path to it.
    for (const auto& c : *err.node()->Causes()) AddPrefixed(c, prefix, out);
    return;
  }
  out.push_back(MakeError<confmap::PathError>(err, prefix));
}

void ValidateComponents(std::string_view kind, const ComponentConfigs& m, std::vector<Error>& out) {
  for (const auto& [id, cfg] : m) {
    // A component that is declared without a config has nothing to check and is skipped.
    if (cfg) AddPrefixed(cfg->ValidateConfig(), {std::string(kind), id.String()}, out);
  }
}

Result<confmap::Value> MarshalComponents(const ComponentConfigs& m, const confmap::MarshalOptions& opts) {
  confmap::Map out;
  for (const auto& [id, cfg] : m) {
    if (!cfg) {
      // The ID is kept with a null value, so the output still shows that the component was
      // declared.
      out[id.String()] = nullptr;
      continue;
    }
    auto v = cfg->MarshalConfig(opts);
    if (!v.ok()) return v.error();
    out[id.String()] = std::move(*v);
  }
  return confmap::Value(std::move(out));
}

}  // namespace

Error Config::Validate() const {
  // This holds even when the gate below allows missing pipelines. The service section doesn't
  // count: a document with nothing else is still empty.
  if (Receivers.empty() && Exporters.empty() && Processors.empty() && Connectors.empty() && Extensions.empty()) {
    return NewError("empty configuration file");
  }
  if (!service::pipelines::AllowNoPipelines().IsEnabled()) {
    if (Receivers.empty()) return NewError("no receiver configuration specified in config");
    if (Exporters.empty()) return NewError("no exporter configuration specified in config");
  }
  // Pipelines may name a connector as a receiver or as an exporter, so an ID shared with either
  // kind would not say which component is meant. For a connector foo that is also an exporter, the
  // message suggests the name foo/connector.
  for (const auto& [id, cfg] : Connectors) {
    const std::string t = id.String();
    const auto ambiguous = [&](std::string_view kind) {
      return Errorf(
          "connectors::{}: ambiguous ID: Found both {} {} and {} connector. Change one of the components' IDs to "
          "eliminate ambiguity (e.g. rename {} connector to {})",
          t, text::Quote(t), kind, text::Quote(t), text::Quote(t), text::Quote(t + "/connector"));
    };
    if (Exporters.count(id)) return ambiguous("exporter");
    if (Receivers.count(id)) return ambiguous("receiver");
  }
  for (const auto& id : Service.Extensions) {
    auto it = Extensions.find(id);
    // A null config counts as not configured for extensions and processors. For receivers,
    // exporters and connectors the ID alone is enough.
    if (it == Extensions.end() || !it->second) {
      return Errorf("service::extensions: references extension {} which is not configured", text::Quote(id.String()));
    }
  }
  for (const auto& [pid, p] : Service.Pipelines) {
    const std::string name = pid.String();
    for (const auto& id : p.Receivers) {
      // A connector can stand in for a receiver here, and for an exporter below.
      if (!Receivers.count(id) && !Connectors.count(id)) {
        return Errorf("service::pipelines::{}: references receiver {} which is not configured", name,
                      text::Quote(id.String()));
      }
    }
    for (const auto& id : p.Processors) {
      auto it = Processors.find(id);
      if (it == Processors.end() || !it->second) {
        return Errorf("service::pipelines::{}: references processor {} which is not configured", name,
                      text::Quote(id.String()));
      }
    }
    for (const auto& id : p.Exporters) {
      if (!Exporters.count(id) && !Connectors.count(id)) {
        return Errorf("service::pipelines::{}: references exporter {} which is not configured", name,
                      text::Quote(id.String()));
      }
    }
  }
  return Error();
}

Error ValidateConfig(const Config& cfg) {
  std::vector<Error> failures;
  // Config::Validate stops at its first problem, so it adds at most one failure. It gets no prefix
  // because its messages already name the place. The component checks run regardless, so one pass
  // can report problems of both sorts.
  if (Error err = cfg.Validate()) failures.push_back(err);
  ValidateComponents("receivers", cfg.Receivers, failures);
  ValidateComponents("exporters", cfg.Exporters, failures);
  ValidateComponents("processors", cfg.Processors, failures);
  ValidateComponents("connectors", cfg.Connectors, failures);
  ValidateComponents("extensions", cfg.Extensions, failures);
  AddPrefixed(confmap::Validate(cfg.Service), {"service"}, failures);
  return Join(failures, "\n");
}

Result<confmap::Conf> MarshalConfig(const Config& cfg, const confmap::MarshalOptions& opts) {
  confmap::Map top;
  const std::pair<const char*, const ComponentConfigs*> kinds[] = {{"receivers", &cfg.Receivers},
                                                                   {"exporters", &cfg.Exporters},
                                                                   {"processors", &cfg.Processors},
                                                                   {"connectors", &cfg.Connectors},
                                                                   {"extensions", &cfg.Extensions}};
  // All five sections are written, even when they are empty.
  for (const auto& [key, m] : kinds) {
    auto v = MarshalComponents(*m, opts);
    if (!v.ok()) return v.error();
    top[key] = std::move(*v);
  }
  confmap::Map svc;
  if (cfg.Service.Telemetry) {
    auto t = cfg.Service.Telemetry->MarshalConfig(opts);
    if (!t.ok()) return t.error();
    svc["telemetry"] = std::move(*t);
  } else {
    svc["telemetry"] = nullptr;
  }
  // Unlike the sections above, an empty extension list is left out. Otherwise the order of the
  // list is kept.
  if (!cfg.Service.Extensions.empty()) {
    confmap::List exts;
    for (const auto& id : cfg.Service.Extensions) exts.emplace_back(id.String());
    svc["extensions"] = std::move(exts);
  }
  auto p = confmap::Encode(cfg.Service.Pipelines, opts);
  if (!p.ok()) return p.error();
  svc["pipelines"] = std::move(*p);
  top["service"] = std::move(svc);
  confmap::Conf out;
  if (Error err = out.Merge(confmap::Conf::NewFromStringMap(std::move(top)))) return err;
  return out;
}

Result<Config> unmarshal(const confmap::Conf& conf, const Factories& factories) {
  // Checked first because the factory is dereferenced below to create the default telemetry
  // config.
  if (!factories.Telemetry) {
    return NewError(
        "kescol.Factories.Telemetry must not be nil. For example, you can use kesconftelemetry.NewFactory to build "
        "a telemetry factory");
  }
  ConfigSettings cs{
      Configs<receiver::Factory>(factories.Receivers),   Configs<processor::Factory>(factories.Processors),
      Configs<exporter::Factory>(factories.Exporters),   Configs<connector::Factory>(factories.Connectors),
      Configs<extension::Factory>(factories.Extensions), service::Config{},
  };
  // Has to happen before decoding; set afterwards, the default would overwrite what the document
  // gave.
  cs.Service.Telemetry = factories.Telemetry->CreateDefaultConfig();
  // conf is const and the caller still needs it, so the decoding works on a copy.
  confmap::Conf copy = conf;
  if (Error err = copy.Unmarshal(cs)) return err;
  // Just the decoded configs are moved out; the Configs wrappers, built around the factories, end
  // with this call.
  Config cfg;
  cfg.Receivers = std::move(cs.Receivers.configs());
  cfg.Processors = std::move(cs.Processors.configs());
  cfg.Exporters = std::move(cs.Exporters.configs());
  cfg.Connectors = std::move(cs.Connectors.configs());
  cfg.Extensions = std::move(cs.Extensions.configs());
  cfg.Service = std::move(cs.Service);
  return cfg;
}

Result<ResolvedConfig> ConfigProvider::GetWithConf(const Context& ctx, const Factories& factories) {
  // The two wrapped messages tell a source that could not be resolved from a document that could
  // not be decoded.
  auto conf = map_resolver_->Resolve(ctx);
  if (!conf.ok()) return Wrap(conf.error(), "cannot resolve the configuration");
  auto cfg = unmarshal(*conf, factories);
  if (!cfg.ok()) return Wrap(cfg.error(), "cannot unmarshal the configuration");
  // conf may be moved from only now, after unmarshal has read it.
  return ResolvedConfig{std::move(*cfg), std::move(*conf)};
}

Result<std::unique_ptr<ConfigProvider>> NewConfigProvider(const ConfigProviderSettings& settings) {
  auto r = confmap::NewResolver(settings.ResolverSettings);
  // A failed resolver is reported before any provider exists, so a provider made here always holds
  // a resolver that was built successfully.
  if (!r.ok()) return r.error();
  return std::unique_ptr<ConfigProvider>(new ConfigProvider(std::move(*r)));
}

}  // namespace kes::kescol
