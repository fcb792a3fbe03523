// The check a database file passes before LMDB maps it. LMDB trusts its file: a page number past
// the end of the file, a node offset outside its page or a free-list record longer than its data
// makes it read outside the mapping (SIGBUS, SIGSEGV) or hand out pages that are still in use.
// ProbeDatabaseFile reads the file with bounds-checked reads (pread, never a mapping) and accepts
// it only when every structure LMDB will follow is inside the file and consistent:
// - both meta pages (flags, magic, version, page size), the newer one's last page inside the file;
// - every page reachable from the newer meta's free-list and main trees and from every named
//   database in the main tree: in range, visited once (no cycles, no sharing), of the kind its
//   parent expects, header bounds, node offsets and sizes inside the page, keys in order and
//   inside their parent's separators, equal leaf depth matching the recorded depth, overflow runs
//   of the exact length inside the file;
// - free-list records: 8-byte transaction keys, page lists of exactly their stated length, in
//   range, descending, and naming no reachable page and no page twice.
// Only the layouts this extension writes are accepted (named databases without duplicate-key
// flags), so whatever passes can be opened, walked, written and compacted.
#pragma once

#include <string>

#include "core/base/error.h"

namespace kes::filestorage {

// The reason a file was refused (the caller adds which file).
class DamagedFileError final : public ErrorNode {
 public:
  explicit DamagedFileError(std::string reason) : reason_(std::move(reason)) {}
  std::string Message() const override { return reason_; }

 private:
  std::string reason_;
};

// Success for an empty file (LMDB starts a new database in it) and for a file that passes every
// check above; a DamagedFileError naming the first fault otherwise; a SystemError when fd cannot
// be read.
Error ProbeDatabaseFile(int fd);

}  // namespace kes::filestorage
