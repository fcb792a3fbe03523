/*
 * Gives a component its own database file and opens it as a storage client. New creates the
 * configured directories when asked to, Start can remove leftover temporary files, and GetClient
 * turns kind, ID and name into a file name, opens the file and may compact it. Opening goes
 * through CreateClientWithRecovery, which can move a corrupted file aside and start afresh. A name
 * too long for the file system is replaced by its hash.
 */
#include "collection/extension/storage/filestorage/file_storage.h"

#include <fmt/format.h>
#include <glob.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

namespace kes::filestorage {

namespace {

// Decodes one UTF-8 code point at s[i], advancing i; invalid input gives U+FFFD and one byte.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the length and min, the smallest value that needs that length. C3 A9 gives
  // (3 << 6) | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 AF would decode to 0x2F, below the min of 0x80, so this overlong slash is rejected, as are
  // surrogates and values above the Unicode range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

std::string Sha256Hex(std::string_view s) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

// Creates dir and its missing parents with the given bits when it does not exist; other
// inspection failures are left for the open to report.
Error EnsureDirectoryExists(const std::string& dir, uint32_t perm) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return Error();
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  // Each prefix is made in turn: /a/b tries /, /a and /a/b. EEXIST is expected for the parents and
  // also covers another process creating the directory meanwhile. The umask may clear bits of
  // perm.
  for (const auto& part : p) {
    cur /= part;
    if (::mkdir(cur.c_str(), perm) != 0 && errno != EEXIST) return NewSystemError("mkdir", cur.string(), errno);
  }
  return Error();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

// Keeps ASCII letters, digits, dot, hyphen and underscore and escapes the rest. A slash becomes
// ~002F, so it cannot split the path, and ~ itself becomes ~007E, so literal text cannot pass for
// an escape.
std::string Sanitize(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    const char32_t cp = NextCodePoint(name, i);
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '.' || cp == '-' ||
        cp == '_') {
      out += static_cast<char>(cp);
    } else {
      out += fmt::format("~{:04X}", static_cast<uint32_t>(cp));
    }
  }
  return out;
}

// The text starts the database's file name, so changing one would leave existing files unfound.
std::string KindText(component::Kind kind) {
  if (kind == component::KindReceiver) return "receiver";
  if (kind == component::KindProcessor) return "processor";
  if (kind == component::KindExporter) return "exporter";
  if (kind == component::KindExtension) return "extension";
  if (kind == component::KindConnector) return "connector";
  return "other";
}

// The time is UTC with milliseconds: 1500 ms after the epoch adds .19700101T000001.500Z.backup to
// the path.
std::string BackupName(const std::string& path, std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{}.{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:03d}Z.backup", path, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// Removes the files whose names start with tempdb. Only a failed listing is returned; a file that
// cannot be removed is logged and the others are still tried. No match is not an error and leaves
// the loop with nothing to do.
Error Cleanup(const log::Logger& logger, const std::string& directory) {
  glob_t g{};
  const std::string pattern = JoinPath(directory, "tempdb*");
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    ::globfree(&g);
    Error err = Errorf("listing {}: glob failed ({})", pattern, rc);
    logger.Info("cleanup error listing temporary files", log::Err(err));
    return err;
  }
  std::vector<Error> errs;
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    const std::string file = g.gl_pathv[i];
    if (::unlink(file.c_str()) != 0) {
      errs.push_back(NewSystemError("remove", file, errno));
      continue;
    }
    logger.Debug("cleanup", log::String("deletedFile", file));
  }
  ::globfree(&g);
  if (Error err = Join(errs)) logger.Info("cleanup errors", log::Err(err));
  return Error();
}

Result<std::shared_ptr<LocalFileStorage>> LocalFileStorage::New(log::Logger logger, std::shared_ptr<const Config> cfg) {
  if (cfg->CreateDirectory) {
    auto perm = ParseDirectoryPermissions(cfg->DirectoryPermissions);
    if (!perm.ok()) return perm.error();
    for (const std::string& dir : cfg->Directories()) {
      if (Error err = EnsureDirectoryExists(dir, *perm)) return err;
    }
  }
  return std::shared_ptr<LocalFileStorage>(new LocalFileStorage(std::move(logger), std::move(cfg)));
}

Error LocalFileStorage::Start(const Context&, const std::shared_ptr<component::Host>&) {
  if (!cfg_->Compaction.CleanupOnStart) return Error();
  if (Error err = Cleanup(logger_, cfg_->Compaction.Directory)) return err;
  // A compaction across file systems leaves its temporary file beside the databases when it is
  // interrupted (database files never start with "tempdb").
  if (std::filesystem::path(cfg_->Directory).lexically_normal() !=
      std::filesystem::path(cfg_->Compaction.Directory).lexically_normal()) {
    return Cleanup(logger_, cfg_->Directory);
  }
  return Error();
}

Error LocalFileStorage::Shutdown(const Context&) { return Error(); }

Result<std::shared_ptr<FileStorageClient>> LocalFileStorage::CreateClientWithRecovery(const std::string& path) {
  const OpenOptions options{cfg_->Timeout, cfg_->MaxSize, cfg_->Fsync};
  // Points at the member but shares ownership of the whole Config, so the compaction settings stay
  // valid as long as this pointer or a copy of it is held.
  auto compaction = std::shared_ptr<const CompactionConfig>(cfg_, &cfg_->Compaction);
  auto client = FileStorageClient::New(logger_, path, options, compaction);
  // Only an error that IsCorruption accepts, with Recreate set, goes on to the rename; other
  // results go straight back to the caller.
  if (client.ok() || !cfg_->Recreate || !IsCorruption(client.error())) return client;

  logger_.Warn("Database corruption detected, recreating database file", log::String("file", path),
               log::String("panic", client.error().Message()));
  const std::string backup = BackupName(path, std::chrono::system_clock::now());
  if (::rename(path.c_str(), backup.c_str()) != 0) {
    Error cause = NewSystemError("rename", path + " " + backup, errno);
    return WithCause("error renaming corrupted database. Please remove " + path + " manually: " + cause.Message(),
                     cause);
  }
  logger_.Info("Corrupted database file renamed", log::String("original", path), log::String("backup", backup));
  // The rename has freed the path, so this starts a new file. A second failure is returned without
  // another attempt.
  return FileStorageClient::New(logger_, path, options, compaction);
}

Result<std::shared_ptr<storage::Client>> LocalFileStorage::GetClient(const Context&, component::Kind kind,
                                                                     const component::ID& id, std::string_view name) {
  // An empty ID name still leaves its underscore, as in receiver_x_, while an empty client name
  // adds nothing.
  std::string raw = KindText(kind) + "_" + id.Type().String() + "_" + id.Name();
  if (!name.empty()) raw += "_" + std::string(name);
  const std::string sanitized = Sanitize(raw);
  std::string path = JoinPath(cfg_->Directory, sanitized);
  auto client = CreateClientWithRecovery(path);
  // The hash has 64 hex digits and depends only on the sanitized name, so the same component finds
  // the same file after a restart.
  if (!client.ok() && IsErrno(client.error(), ENAMETOOLONG)) {
    const std::string hashed = JoinPath(cfg_->Directory, Sha256Hex(sanitized));
    logger_.Warn("filename too long, using hashed filename instead", log::String("originalFile", path),
                 log::String("component", sanitized), log::String("hashedFileName", hashed));
    client = CreateClientWithRecovery(hashed);
  }
  if (!client.ok()) return client.error();
  if (cfg_->Compaction.OnStart) {
    // A failed compaction is only logged, and the client is returned all the same.
    if (Error err = (*client)->Compact(cfg_->Compaction.Directory, cfg_->Timeout, cfg_->Compaction.MaxTransactionSize)) {
      logger_.Error("compaction on start failed", log::Err(err));
    }
  }
  return std::shared_ptr<storage::Client>(std::move(client).value());
}

}  // namespace kes::filestorage
