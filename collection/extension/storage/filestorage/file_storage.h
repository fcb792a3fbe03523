// The file storage extension: hands every component that asks one storage client, backed by a
// database file of its own in the configured directory and named after the component's kind, type,
// name and the client name. It keeps no list of clients: each belongs to (and is closed by) the
// component that asked for it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "collection/extension/storage/filestorage/config.h"
#include "collection/extension/storage/filestorage/file_storage_client.h"
#include "core/extension/xextension/storage/storage.h"
#include "core/log/logger.h"

namespace kes::filestorage {

class LocalFileStorage final : public storage::Extension {
 public:
  // Creates the directories when create_directory is on (the first failure is returned).
  static Result<std::shared_ptr<LocalFileStorage>> New(log::Logger logger, std::shared_ptr<const Config> cfg);

  // Removes leftover temporary compaction files ("tempdb*" in the compaction directory and in the
  // database directory) when cleanup_on_start is on.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;
  // Opens (or creates) the component's database file.
  Result<std::shared_ptr<storage::Client>> GetClient(const Context& ctx, component::Kind kind,
                                                     const component::ID& id, std::string_view name) override;

 private:
  LocalFileStorage(log::Logger logger, std::shared_ptr<const Config> cfg)
      : logger_(std::move(logger)), cfg_(std::move(cfg)) {}
  // With recreate on, a damaged file is renamed to a backup and an empty one takes its place.
  Result<std::shared_ptr<FileStorageClient>> CreateClientWithRecovery(const std::string& path);

  log::Logger logger_;
  const std::shared_ptr<const Config> cfg_;
};

// The file name of a component's client: letters, digits, ".", "-" and "_" kept, every other code
// point written as "~%04X" (invalid UTF-8 counts as U+FFFD).
std::string Sanitize(std::string_view name);
// "receiver", "processor", "exporter", "extension", "connector" or "other".
std::string KindText(component::Kind kind);
// "<path>.<yyyymmdd>T<hhmmss>.<mmm>Z.backup" of the UTC time.
std::string BackupName(const std::string& path, std::chrono::system_clock::time_point now);
// Removes the "tempdb*" files of directory; removal failures are logged, not returned.
Error Cleanup(const log::Logger& logger, const std::string& directory);

}  // namespace kes::filestorage
