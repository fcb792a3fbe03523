// The kescol command: the root command that runs the collector from the configuration flags, and
// its subcommands featuregate, components, validate and print-config (alias
// print-initial-config), with -h/--help, help and -v/--version.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/kescol/settings.h"

namespace kes::kescol {

class Command {
 public:
  virtual ~Command() = default;
  // Parses the arguments (without the program name) and runs the chosen command. On failure
  // writes "Error: <message>" as one line to the error stream and returns the error.
  virtual Error Execute(const std::vector<std::string>& args) = 0;
  // Where results and errors are written: standard output and standard error by default.
  virtual void SetOut(std::ostream& out) = 0;
  virtual void SetErr(std::ostream& err) = 0;
};

// The root command over copies of the settings; its configuration flags bind to the global
// feature-gate registry.
std::unique_ptr<Command> NewCommand(const CollectorSettings& set);

// The subcommands' run functions, given the command's output stream and arguments (tested
// directly).
Error ComponentsCommand(const CollectorSettings& set, std::ostream& out);
Error FeatureGateCommand(const std::vector<std::string>& args, std::ostream& out);
Error ValidateCommand(const Context& ctx, CollectorSettings set, const FlagSet& flags);

struct PrintOptions {
  std::string format = "yaml";
  std::string mode = "redacted";
  bool validate = true;
};
Error ConfigPrintSubCommand(const Context& ctx, CollectorSettings set, const FlagSet& flags,
                            const PrintOptions& opts, std::ostream& out);

}  // namespace kes::kescol
