// The configuration of the file storage extension: where the database files live, how they are
// opened (lock wait, size limit, syncing) and how they are compacted.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::filestorage {

inline constexpr std::string_view kDefaultDirectory = "/var/lib/kescol/file_storage";

struct CompactionConfig {
  // Compact each database file when its client is opened.
  bool OnStart = false;
  // Run the background rebound check of each client.
  bool OnRebound = false;
  // Directory of the temporary compaction files.
  std::string Directory = std::string(kDefaultDirectory);
  // Rebound compaction needs a file of at least this many MiB ...
  int64_t ReboundNeededThresholdMiB = 100;
  // ... holding at most this many MiB of data.
  int64_t ReboundTriggerThresholdMiB = 10;
  // The copy commits each time this many bytes were copied; 0 copies in one transaction.
  int64_t MaxTransactionSize = 65536;
  std::chrono::nanoseconds CheckInterval = std::chrono::seconds(5);
  // Remove leftover temporary compaction files when the extension starts.
  bool CleanupOnStart = false;

  template <class V>
  void Visit(V& v) {
    v("on_start", OnStart);
    v("on_rebound", OnRebound);
    v("directory", Directory);
    v("rebound_needed_threshold_mib", ReboundNeededThresholdMiB);
    v("rebound_trigger_threshold_mib", ReboundTriggerThresholdMiB);
    v("max_transaction_size", MaxTransactionSize);
    v("check_interval", CheckInterval);
    v("cleanup_on_start", CleanupOnStart);
  }
};

struct Config {
  std::string Directory = std::string(kDefaultDirectory);
  // How long opening a file waits for its exclusive lock; 0 waits without limit.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(1);
  // Upper limit of each database file's size in bytes; 0: no limit.
  int64_t MaxSize = 0;
  CompactionConfig Compaction;
  // Sync every committed transaction to disk. Without it a commit survives the end of the process
  // (kill -9 included) but not a crash of the machine.
  bool Fsync = false;
  bool CreateDirectory = false;
  // Octal permission bits of the directories that CreateDirectory makes. Defaults to 0700: the
  // files hold queued telemetry, which is nobody else's to read.
  std::string DirectoryPermissions = "0700";
  // Rename a file that is too damaged to open to a backup and start an empty one.
  bool Recreate = false;

  template <class V>
  void Visit(V& v) {
    v("directory", Directory);
    v("timeout", Timeout);
    v("max_size", MaxSize);
    v("compaction", Compaction);
    v("fsync", Fsync);
    v("create_directory", CreateDirectory);
    v("directory_permissions", DirectoryPermissions);
    v("recreate", Recreate);
  }

  // The checks, in order; the first failure is returned.
  Error Validate() const;

  // The directories that must exist: Directory, then the compaction directory when a compaction
  // mode is on.
  std::vector<std::string> Directories() const;
};

// DirectoryPermissions read as octal: "directory_permissions value must be a valid octal
// representation" or "directory_permissions contain invalid bits for file access".
Result<uint32_t> ParseDirectoryPermissions(const std::string& text);

}  // namespace kes::filestorage
