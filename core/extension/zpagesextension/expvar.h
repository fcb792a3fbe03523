// The exported-variables page ("/debug/expvarz"): the process's published variables as one JSON
// object, keys in order: "cmdline" (the command line's arguments) and "memstats" (the allocator's
// heap statistics, in bytes).
#pragma once

#include <ostream>

namespace kes::zpagesextension {

void WriteExpvarJSON(std::ostream& out);

}  // namespace kes::zpagesextension
