// The print-config subcommand: the configuration resolved and decoded as a run does, written back
// with secrets redacted (or in clear) as YAML or JSON.
#include <algorithm>
#include <cctype>
#include <ostream>

#include "core/kescol/command.h"
#include "core/kescol/config.h"
#include "core/kescol/output.h"

namespace kes::kescol {

namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// State for one run of the command. The stream is held by reference and must outlive this object,
// while settings and options are held by value. PrintConfig leads from GetPrintableConfig through
// optional validation and marshalling to PrintConfigData, and the first failure ends the run.
struct PrintContext {
  std::ostream& out;
  CollectorSettings set;
  PrintOptions opts;

  Result<Config> GetPrintableConfig(const Context& ctx) {
    Factories factories;
    // Without a Factories function, the default-constructed set is used.
    if (set.Factories) {
      auto f = set.Factories();
      if (!f.ok()) return Wrap(f.error(), "failed to get factories");
      factories = std::move(*f);
    }
    auto provider = NewConfigProvider(set.ConfigProviderSettings);
    if (!provider.ok()) return Wrap(provider.error(), "failed to create config provider");
    // The result is kept while the provider shuts down, so shutdown also happens after a failed
    // load and its own error cannot hide the load error.
    auto resolved = (*provider)->GetWithConf(ctx, factories);
    (*provider)->Shutdown(ctx).IgnoreError();
    if (!resolved.ok()) return Wrap(resolved.error(), "failed to get config");
    return std::move(resolved->config);
  }

  Error PrintConfig(const Context& ctx, bool unredacted) {
    auto cfg = GetPrintableConfig(ctx);
    if (!cfg.ok()) return cfg.error();
    // Runs before anything is written, so an invalid configuration gives an error and no output.
    if (opts.validate) {
      if (Error err = ValidateConfig(*cfg)) return Wrap(err, "invalid configuration");
    }
    auto conf = MarshalConfig(*cfg, confmap::MarshalOptions{.OpaqueUnredacted = unredacted});
    if (!conf.ok()) return Wrap(conf.error(), "failed to marshal config");
    return PrintConfigData(conf->ToStringMap());
  }

  Error PrintRedactedConfig(const Context& ctx) { return PrintConfig(ctx, false); }
  Error PrintUnredactedConfig(const Context& ctx) { return PrintConfig(ctx, true); }

  Error PrintConfigData(const confmap::Value& data) {
    // An empty format means YAML. The lowered copy serves the comparison, so JSON and json both
    // work, while the error shows the format as typed.
    const std::string format = Lower(opts.format.empty() ? "yaml" : opts.format);
    if (format == "yaml") {
      // ToYAML already ends its text with a newline, so this one leaves a blank line after the
      // document; ToJSON gets no extra one.
      out << ToYAML(data) << '\n';
    } else if (format == "json") {
      out << ToJSON(data);
    } else {
      return Errorf("unrecognized print format: {}", opts.format);
    }
    // Flushed before the stream is tested, so that a failure in writing buffered data is reported
    // too.
    out.flush();
    return out ? Error() : NewError("write error");
  }
};

}  // namespace

Error ConfigPrintSubCommand(const Context& ctx, CollectorSettings set, const FlagSet& flags, const PrintOptions& opts,
                            std::ostream& out) {
  // The flags must be applied before set is moved into the context below.
  if (Error err = UpdateSettingsUsingFlags(set, flags)) return err;
  PrintContext pc{out, std::move(set), opts};
  const std::string mode = Lower(opts.mode);
  if (mode == "redacted") return pc.PrintRedactedConfig(ctx);
  if (mode == "unredacted") return pc.PrintUnredactedConfig(ctx);
  return Errorf("invalid mode {}: modes are: redacted, unredacted", text::Quote(opts.mode));
}

}  // namespace kes::kescol
