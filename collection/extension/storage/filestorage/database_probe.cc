/*
 * Walks an LMDB file page by page through pread and refuses it at the first inconsistency.
 * ProbeDatabaseFile passes the descriptor and size to Prober::Run, which checks both meta pages,
 * picks the newer one and walks the free list, then the main tree. WalkTree and WalkPage call each
 * other: a record found in the main tree starts a walk of its own. The walks share used_, which
 * marks reached pages, and free_pages_, which collects the pages listed free. These two can be
 * compared only after both walks have ended.
 */
#include "collection/extension/storage/filestorage/database_probe.h"

#include <fmt/format.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "collection/extension/storage/filestorage/lmdb_database.h"

namespace kes::filestorage {

namespace {

// The on-disk layout of LMDB 0.9 on a 64-bit machine.
constexpr uint32_t kMagic = 0xBEEFC0DE;
constexpr uint32_t kDataVersion = 1;
constexpr size_t kPageHeader = 16;     // pgno u64, pad u16, flags u16, lower u16, upper u16
constexpr size_t kNodeHeader = 8;      // lo u16, hi u16, flags u16, ksize u16
constexpr size_t kDbRecordSize = 48;   // pad u32, flags u16, depth u16, 4 x u64 counts, root u64
// Offsets from the start of the page: the records begin at 40, the last page number is at 136, the
// transaction ID at 144, and the part that is read ends at 152.
constexpr size_t kMetaDbs = kPageHeader + 24;  // magic, version, address, mapsize, then the two records
constexpr size_t kMetaLastPage = kMetaDbs + 2 * kDbRecordSize;
constexpr size_t kMetaTxnID = kMetaLastPage + 8;
constexpr size_t kMetaEnd = kMetaTxnID + 8;
constexpr uint16_t kPageBranch = 0x01;
constexpr uint16_t kPageLeaf = 0x02;
constexpr uint16_t kPageOverflow = 0x04;
constexpr uint16_t kPageMeta = 0x08;
constexpr uint16_t kPageKeep = 0x8000;  // a transient mark, harmless on a clean page
constexpr uint16_t kNodeBigData = 0x01;
constexpr uint16_t kNodeSubData = 0x02;
constexpr uint16_t kDbFlagsMask = 0x7E;  // reverse key, dup sort, integer key, dup fixed, integer dup, reverse dup
constexpr uint16_t kDbIntegerKey = 0x08;
constexpr uint64_t kInvalidPage = ~uint64_t{0};
constexpr uint64_t kFirstDataPage = 2;
constexpr int kMaxDepth = 32;  // LMDB's cursor stack
constexpr uint32_t kMinPageSize = 4096;
constexpr uint32_t kMaxPageSize = 32768;

// Copies the bytes out, since a field inside a page buffer may be unaligned for T. The value is
// taken in the machine's own byte order, as LMDB writes it.
template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// The fields of a tree's record that the checks use; the four counts between depth and root are
// not read. In the free-list record of a meta page, pad holds the page size.
struct DbRecord {
  uint32_t pad = 0;
  uint16_t flags = 0;
  uint16_t depth = 0;
  uint64_t root = kInvalidPage;
};

DbRecord ReadDbRecord(const uint8_t* p) {
  return DbRecord{Load<uint32_t>(p), Load<uint16_t>(p + 4), Load<uint16_t>(p + 6), Load<uint64_t>(p + 40)};
}

// What a tree holds: the free list (integer transaction keys, page lists), the main tree (named
// database records) or a named database (values, inline or on overflow pages).
enum class TreeKind { kFree, kMain, kData };

// Asks the linked LMDB, as the limit is set when the library is built; 511 is used when no
// environment can be created. The result is computed once.
int MaxKeySize() {
  static const int size = [] {
    MDB_env* env = nullptr;
    if (mdb_env_create(&env) != 0) return 511;
    const int n = mdb_env_get_maxkeysize(env);
    mdb_env_close(env);
    return n;
  }();
  return size;
}

class Prober {
 public:
  Prober(int fd, uint64_t file_size) : fd_(fd), file_size_(file_size) {}

  Error Run() {
    uint8_t meta0[kMetaEnd];
    uint8_t meta1[kMetaEnd];
    if (file_size_ < kMetaEnd) return Fail("the file is too short for a meta page");
    if (Error err = ReadAt(0, meta0, sizeof(meta0))) return err;
    if (Error err = CheckMeta(meta0, 0)) return err;
    // The second meta page starts one page into the file, so its place is known only from the page
    // size in the first.
    psize_ = ReadDbRecord(meta0 + kMetaDbs).pad;
    if (file_size_ < uint64_t{psize_} + kMetaEnd) return Fail("the file is too short for the second meta page");
    if (Error err = ReadAt(psize_, meta1, sizeof(meta1))) return err;
    if (Error err = CheckMeta(meta1, 1)) return err;
    if (ReadDbRecord(meta1 + kMetaDbs).pad != psize_) return Fail("the meta pages disagree on the page size");

    // LMDB uses the meta page with the larger transaction ID, the first one on a tie.
    const uint8_t* meta = Load<uint64_t>(meta1 + kMetaTxnID) > Load<uint64_t>(meta0 + kMetaTxnID) ? meta1 : meta0;
    last_page_ = Load<uint64_t>(meta + kMetaLastPage);
    if (last_page_ < kFirstDataPage - 1) return Fail("the last page number is below the meta pages");
    // Only whole pages count: 40960 bytes of 4096-byte pages hold pages 0 to 9, so a last page of
    // 10 is refused. This also bounds the size of used_ by the file.
    if (last_page_ >= file_size_ / psize_) {
      return Fail(fmt::format("the last page {} lies beyond the end of the file ({} bytes)", last_page_, file_size_));
    }
    used_.assign(last_page_ + 1, false);
    used_[0] = used_[1] = true;
    page_.resize(psize_);

    const DbRecord free_db = ReadDbRecord(meta + kMetaDbs);
    const DbRecord main_db = ReadDbRecord(meta + kMetaDbs + kDbRecordSize);
    if ((free_db.flags & kDbFlagsMask) != kDbIntegerKey) return Fail("the free list has unexpected flags");
    if ((main_db.flags & kDbFlagsMask) != 0) return Fail("the main database has unexpected flags");
    if (Error err = WalkTree(free_db, TreeKind::kFree, "free list")) return err;
    if (Error err = WalkTree(main_db, TreeKind::kMain, "main database")) return err;
    // Pages listed free must be neither in use nor listed twice: LMDB would hand them out again.
    for (uint64_t pgno : free_pages_) {
      if (used_[pgno]) return Fail(fmt::format("page {} is listed free but is in use or listed twice", pgno));
      used_[pgno] = true;
    }
    return Error();
  }

 private:
  static Error Fail(std::string reason) { return MakeError<DamagedFileError>(std::move(reason)); }

  Error ReadAt(uint64_t offset, uint8_t* out, size_t n) {
    // Subtracting, instead of adding offset and n, keeps a huge value from wrapping past the test.
    if (offset > file_size_ || n > file_size_ - offset) return Fail("a read past the end of the file");
    size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return NewSystemError("read", "database file", errno);
      }
      if (r == 0) return Fail("the file ended while it was read");
      done += static_cast<size_t>(r);
    }
    return Error();
  }

  Error CheckMeta(const uint8_t* m, int index) {
    const auto flags = Load<uint16_t>(m + 10);
    if ((flags & kPageMeta) == 0) return Fail(fmt::format("meta page {} is not marked as a meta page", index));
    if (Load<uint32_t>(m + kPageHeader) != kMagic) return Fail(fmt::format("meta page {} has a wrong magic", index));
    if (Load<uint32_t>(m + kPageHeader + 4) != kDataVersion) {
      return Fail(fmt::format("meta page {} has an unknown version", index));
    }
    const uint32_t psize = ReadDbRecord(m + kMetaDbs).pad;
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 5000 & 4999 is
    // not. This runs before the value is used to divide or to place pages.
    if (psize < kMinPageSize || psize > kMaxPageSize || (psize & (psize - 1)) != 0) {
      return Fail(fmt::format("meta page {} has an invalid page size {}", index, psize));
    }
    return Error();
  }

  Error CheckRange(uint64_t pgno, uint64_t count, std::string_view what) {
    // The order matters: once pgno is known to be at most last_page_, the subtraction cannot wrap.
    // With last_page_ 9 and pgno 8, a count of 2 fits and 3 does not.
    if (pgno < kFirstDataPage || pgno > last_page_ || count == 0 || count > last_page_ - pgno + 1) {
      return Fail(fmt::format("{} at page {} lies outside pages 2..{}", what, pgno, last_page_));
    }
    return Error();
  }

  // Marks a run of pages as reached. Since a page can be claimed only once, a cycle or a shared
  // page ends the walk with an error. The range is checked first because used_ has just last_page_
  // + 1 entries.
  Error Claim(uint64_t pgno, uint64_t count, std::string_view what) {
    if (Error err = CheckRange(pgno, count, what)) return err;
    for (uint64_t p = pgno; p < pgno + count; ++p) {
      if (used_[p]) return Fail(fmt::format("page {} is reached twice", p));
      used_[p] = true;
    }
    return Error();
  }

  // Checks one tree from its record; a missing root is a valid empty tree if the depth is 0.
  // Levels count from 1 at the root, so a leaf_level of 0 means that no leaf was reached yet. The
  // level of the leaves must equal the recorded depth.
  Error WalkTree(const DbRecord& db, TreeKind kind, std::string_view name) {
    if (db.root == kInvalidPage) {
      if (db.depth != 0) return Fail(fmt::format("the empty {} records a depth", name));
      return Error();
    }
    if (db.depth == 0 || db.depth > kMaxDepth) return Fail(fmt::format("the {} has an invalid depth", name));
    int leaf_level = 0;
    if (Error err = WalkPage(db.root, 1, kind, std::nullopt, std::nullopt, &leaf_level)) return err;
    if (leaf_level != db.depth) return Fail(fmt::format("the {} is not as deep as recorded", name));
    return Error();
  }

  // Free-list keys are compared as numbers: on a little-endian machine a byte comparison would put
  // 256 before 1. Both keys must hold 8 bytes then, so check_key tests the size first. Other keys
  // compare as unsigned bytes, a prefix before the longer key.
  bool Less(TreeKind kind, std::string_view a, std::string_view b) const {
    if (kind == TreeKind::kFree) return Load<uint64_t>(reinterpret_cast<const uint8_t*>(a.data())) <
                                        Load<uint64_t>(reinterpret_cast<const uint8_t*>(b.data()));
    return a < b;
  }

  // Reads the tree page pgno (claimed here) and checks its header; fills nodes with the node
  // offsets.
  Error ReadTreePage(uint64_t pgno, std::vector<uint8_t>& page, std::vector<uint16_t>& nodes, uint16_t& kind) {
    if (Error err = Claim(pgno, 1, "a tree page")) return err;
    page.resize(psize_);
    if (Error err = ReadAt(pgno * psize_, page.data(), psize_)) return err;
    const uint8_t* p = page.data();
    if (Load<uint64_t>(p) != pgno) return Fail(fmt::format("page {} records another page number", pgno));
    kind = Load<uint16_t>(p + 10) & static_cast<uint16_t>(~kPageKeep);
    if (kind != kPageBranch && kind != kPageLeaf) {
      return Fail(fmt::format("page {} is neither a branch nor a leaf page", pgno));
    }
    const auto lower = Load<uint16_t>(p + 12);
    const auto upper = Load<uint16_t>(p + 14);
    // lower ends the array of 2-byte offsets and upper starts the entries. A lower of 22 gives (22
    // - 16) / 2 = 3 entries.
    if (lower < kPageHeader || (lower - kPageHeader) % 2 != 0 || lower > upper || upper > psize_) {
      return Fail(fmt::format("page {} has invalid bounds", pgno));
    }
    const size_t count = (lower - kPageHeader) / 2;
    if (count == 0) return Fail(fmt::format("page {} holds no entries", pgno));
    nodes.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const auto off = Load<uint16_t>(p + kPageHeader + 2 * i);
      // The entry's header must fit before its key size at off + 6 is read. Evaluation stops at
      // the first test that holds, so this order keeps the read inside the page.
      if (off < upper || off % 2 != 0 || size_t{off} + kNodeHeader > psize_ ||
          size_t{off} + kNodeHeader + Load<uint16_t>(p + off + 6) > psize_) {
        return Fail(fmt::format("entry {} of page {} lies outside its page", i, pgno));
      }
      nodes[i] = off;
    }
    return Error();
  }

  // Checks the subtree at pgno, whose keys must satisfy lo <= key < hi; an absent bound is open.
  // The page buffer is local to each call, because key_of returns views into it that are still
  // needed after a child was walked.
  Error WalkPage(uint64_t pgno, int level, TreeKind kind, std::optional<std::string> lo,
                 const std::optional<std::string>& hi, int* leaf_level) {
    // The recorded depth is compared only after the walk, so this test is what bounds the
    // recursion.
    if (level > kMaxDepth) return Fail("a tree is deeper than LMDB can follow");
    std::vector<uint8_t> page;
    std::vector<uint16_t> nodes;
    uint16_t page_kind = 0;
    if (Error err = ReadTreePage(pgno, page, nodes, page_kind)) return err;
    const uint8_t* p = page.data();
    const size_t max_key = static_cast<size_t>(MaxKeySize());
    auto key_of = [&](size_t i) {
      return std::string_view(reinterpret_cast<const char*>(p + nodes[i] + kNodeHeader), Load<uint16_t>(p + nodes[i] + 6));
    };
    auto check_key = [&](size_t i, std::optional<std::string_view> prev) -> Error {
      const std::string_view key = key_of(i);
      if (kind == TreeKind::kFree ? key.size() != sizeof(uint64_t) : key.empty() || key.size() > max_key) {
        return Fail(fmt::format("entry {} of page {} has an invalid key size", i, pgno));
      }
      if ((prev && !Less(kind, *prev, key)) || (lo && Less(kind, key, *lo)) || (hi && !Less(kind, key, *hi))) {
        return Fail(fmt::format("entry {} of page {} is out of order", i, pgno));
      }
      return Error();
    };

    if (page_kind == kPageBranch) {
      for (size_t i = 0; i < nodes.size(); ++i) {
        // The first key of a branch page is never compared: it stands for the parent's bound.
        if (i > 0) {
          if (Error err = check_key(i, i > 1 ? std::optional<std::string_view>(key_of(i - 1)) : std::nullopt)) {
            return err;
          }
        }
      }
      // A second loop, so that the separators are checked before one serves as a child's bound.
      // With separators c and g, the child under c gets c <= key < g; the first child takes the
      // parent's lower bound and the last one its upper bound.
      for (size_t i = 0; i < nodes.size(); ++i) {
        const uint8_t* n = p + nodes[i];
        // In a branch entry the first three fields form a 48-bit page number: lo 5, hi 1 and flags
        // 0 give 65541.
        const uint64_t child = uint64_t{Load<uint16_t>(n)} | (uint64_t{Load<uint16_t>(n + 2)} << 16) |
                               (uint64_t{Load<uint16_t>(n + 4)} << 32);
        std::optional<std::string> child_lo = i == 0 ? lo : std::optional<std::string>(std::string(key_of(i)));
        std::optional<std::string> child_hi =
            i + 1 < nodes.size() ? std::optional<std::string>(std::string(key_of(i + 1))) : hi;
        if (Error err = WalkPage(child, level + 1, kind, std::move(child_lo), child_hi, leaf_level)) return err;
      }
      return Error();
    }

    if (*leaf_level == 0) {
      *leaf_level = level;
    } else if (*leaf_level != level) {
      return Fail(fmt::format("leaf page {} is at another depth than its siblings", pgno));
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (Error err = check_key(i, i > 0 ? std::optional<std::string_view>(key_of(i - 1)) : std::nullopt)) return err;
      const uint8_t* n = p + nodes[i];
      const auto flags = Load<uint16_t>(n + 4);
      const uint64_t dsize = uint64_t{Load<uint16_t>(n)} | (uint64_t{Load<uint16_t>(n + 2)} << 16);
      const size_t data_off = nodes[i] + kNodeHeader + key_of(i).size();
      if (kind == TreeKind::kMain) {
        if (flags != kNodeSubData || dsize != kDbRecordSize || data_off + kDbRecordSize > psize_) {
          return Fail(fmt::format("entry {} of page {} is not a named database", i, pgno));
        }
        const DbRecord sub = ReadDbRecord(p + data_off);
        if (sub.flags != 0) return Fail(fmt::format("named database {} has unexpected flags", i));
        if (Error err = WalkTree(sub, TreeKind::kData, "named database")) return err;
        continue;
      }
      if (flags != 0 && flags != kNodeBigData) {
        return Fail(fmt::format("entry {} of page {} has unexpected flags", i, pgno));
      }
      std::vector<uint8_t> big;
      std::string_view data;
      if (flags == kNodeBigData) {
        if (data_off + sizeof(uint64_t) > psize_) return Fail(fmt::format("entry {} of page {} lies outside its page", i, pgno));
        const auto first = Load<uint64_t>(p + data_off);
        // Only free-list values are read into big, as CheckPageList needs them. For other values
        // the run itself is checked and data stays empty.
        if (Error err = CheckOverflow(first, dsize, kind == TreeKind::kFree ? &big : nullptr)) return err;
        data = std::string_view(reinterpret_cast<const char*>(big.data()), big.size());
      } else {
        if (data_off + dsize > psize_) return Fail(fmt::format("entry {} of page {} lies outside its page", i, pgno));
        data = std::string_view(reinterpret_cast<const char*>(p + data_off), dsize);
      }
      if (kind == TreeKind::kFree) {
        if (Error err = CheckPageList(data)) return err;
      }
    }
    return Error();
  }

  // The overflow run of a value of dsize bytes starting at page first; its bytes go to content
  // when asked for.
  Error CheckOverflow(uint64_t first, uint64_t dsize, std::vector<uint8_t>* content) {
    if (Error err = CheckRange(first, 1, "an overflow run")) return err;
    uint8_t head[kPageHeader];
    if (Error err = ReadAt(first * psize_, head, sizeof(head))) return err;
    if (Load<uint64_t>(head) != first) return Fail(fmt::format("page {} records another page number", first));
    if ((Load<uint16_t>(head + 10) & static_cast<uint16_t>(~kPageKeep)) != kPageOverflow) {
      return Fail(fmt::format("page {} is not an overflow page", first));
    }
    const uint64_t pages = Load<uint32_t>(head + 12);
    // Only the first page of a run has a header: with 4096-byte pages a value of 4080 bytes fills
    // one page, (15 + 4080) / 4096 + 1 = 1, and 4081 bytes need two. As dsize then fits the
    // claimed pages, the resize below is bounded by the file.
    if (pages != (kPageHeader - 1 + dsize) / psize_ + 1) {
      return Fail(fmt::format("the overflow run at page {} does not fit its value", first));
    }
    if (Error err = Claim(first, pages, "an overflow run")) return err;
    if (content != nullptr) {
      content->resize(dsize);
      if (Error err = ReadAt(first * psize_ + kPageHeader, content->data(), dsize)) return err;
    }
    return Error();
  }

  // A free-list record: a count, then that many page numbers in descending order.
  Error CheckPageList(std::string_view data) {
    const auto* d = reinterpret_cast<const uint8_t*>(data.data());
    if (data.size() < sizeof(uint64_t) || data.size() % sizeof(uint64_t) != 0) {
      return Fail("a free-list record has an invalid size");
    }
    const uint64_t count = Load<uint64_t>(d);
    // 24 bytes hold the count 2 and two page numbers. Dividing the size, rather than multiplying
    // count, avoids an overflow from a false count.
    if (count != data.size() / sizeof(uint64_t) - 1) return Fail("a free-list record is not as long as it says");
    uint64_t prev = kInvalidPage;
    for (uint64_t i = 1; i <= count; ++i) {
      const auto pgno = Load<uint64_t>(d + i * sizeof(uint64_t));
      if (pgno < kFirstDataPage || pgno > last_page_) return Fail(fmt::format("free page {} is out of range", pgno));
      if (pgno >= prev) return Fail("a free-list record is out of order");
      prev = pgno;
      free_pages_.push_back(pgno);
    }
    return Error();
  }

  const int fd_;
  const uint64_t file_size_;
  uint32_t psize_ = 0;
  uint64_t last_page_ = 0;
  // One entry per page up to last_page_. It is true from the start for the two meta pages, and for
  // others once a tree, an overflow run or the free-page check has taken them.
  std::vector<bool> used_;
  std::vector<uint64_t> free_pages_;
  std::vector<uint8_t> page_;
};

}  // namespace

Error ProbeDatabaseFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return NewSystemError("stat", "database file", errno);
  if (st.st_size == 0) return Error();
  return Prober(fd, static_cast<uint64_t>(st.st_size)).Run();
}

}  // namespace kes::filestorage
