// The resource attributes of the system detector (host.name and os.type on by default) and their
// builder.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

namespace kes::resourcedetectionprocessor::internal::system::metadata {

// Holds the system detector's attribute table: setter suffix, key, default switch and value kind.
// The kind has to suit what the provider delivers: Strs for lists such as the IPs and MACs, Int
// for the L2 cache size, which is parsed as a number, and Str for the CPU family and model, which
// stay text. The stepping is a Str although the provider parses it as an integer, so it needs
// converting before it is set.
#define KES_SYSTEM_ATTRIBUTES(X)                                  \
  X(HostArch, "host.arch", false, Str)                            \
  X(HostCPUCacheL2Size, "host.cpu.cache.l2.size", false, Int)     \
  X(HostCPUFamily, "host.cpu.family", false, Str)                 \
  X(HostCPUModelID, "host.cpu.model.id", false, Str)              \
  X(HostCPUModelName, "host.cpu.model.name", false, Str)          \
  X(HostCPUStepping, "host.cpu.stepping", false, Str)             \
  X(HostCPUVendorID, "host.cpu.vendor.id", false, Str)            \
  X(HostID, "host.id", false, Str)                                \
  X(HostInterface, "host.interface", false, Strs)                 \
  X(HostIP, "host.ip", false, Strs)                               \
  X(HostMac, "host.mac", false, Strs)                             \
  X(HostName, "host.name", true, Str)                             \
  X(OsBuildID, "os.build.id", false, Str)                         \
  X(OsDescription, "os.description", false, Str)                 \
  X(OsName, "os.name", false, Str)                                \
  X(OsType, "os.type", true, Str)                                 \
  X(OsVersion, "os.version", false, Str)
// Expanded before the #undef, so the table's name ends with this header.
KES_RESOURCE_ATTRIBUTES(KES_SYSTEM_ATTRIBUTES)
#undef KES_SYSTEM_ATTRIBUTES

}  // namespace kes::resourcedetectionprocessor::internal::system::metadata
