// The configuration of the profiling extension: where its HTTP endpoint listens (loopback by
// default: profiles expose the process's memory layout and command line), the sampling settings
// and the optional whole-run CPU profile file.
#pragma once

#include <cstdint>
#include <string>

#include "core/config/confignet/confignet.h"

namespace kes::pprofextension {

struct Config {
  confignet::TCPAddrConfig TCPAddr;
  int BlockProfileFraction = 0;
  int MutexProfileFraction = 0;
  std::string SaveToFile;

  template <class V>
  void Visit(V& v) {
    v.Squash("tcpaddr", TCPAddr);
    v("block_profile_fraction", BlockProfileFraction);
    v("mutex_profile_fraction", MutexProfileFraction);
    v("save_to_file", SaveToFile);
  }
};

}  // namespace kes::pprofextension
