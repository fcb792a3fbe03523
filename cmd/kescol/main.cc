// The kescol command: one run of the root command; exit code 1 when it fails.
#include <string>
#include <vector>

#include "cmd/kescol/components.h"
#include "core/confmap/conf.h"
#include "core/kescol/collector.h"
#include "core/kescol/command.h"

namespace {

kes::Error RunInteractive(const kes::kescol::CollectorSettings& set, const std::vector<std::string>& args) {
  auto cmd = kes::kescol::NewCommand(set);
  return cmd->Execute(args);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the collector's signal thread takes these signals from the kernel,
  // so none of them is lost or ends the process while it starts.
  kes::kescol::BlockSignals();
  kes::confmap::EnableMergeAppendOption();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (RunInteractive(kes::kescolcmd::BuildCollectorSettings(), args)) return 1;
  return 0;
}
