/*
 * Packs what stat reports about a file's type, special bits and permissions into one 32-bit word,
 * which ModeTypeName later turns into a name without needing the stat again.
 */
#include "base/mode.h"

namespace vizidu {
namespace {

constexpr uint32_t kDir = 1u << 31;
constexpr uint32_t kSymlink = 1u << 27;
constexpr uint32_t kDevice = 1u << 26;
constexpr uint32_t kPipe = 1u << 25;
constexpr uint32_t kSocket = 1u << 24;
constexpr uint32_t kSetuid = 1u << 23;
constexpr uint32_t kSetgid = 1u << 22;
constexpr uint32_t kCharDevice = 1u << 21;
constexpr uint32_t kSticky = 1u << 20;
constexpr uint32_t kIrregular = 1u << 19;

}  // namespace

uint32_t ModeWord(const struct stat& st) {
  uint32_t m = st.st_mode & 0777;
  // The type field is a value, not a set of flags: S_IFBLK contains the bits of S_IFDIR, so only
  // whole values may be compared. A directory with permissions 0755 gives 0x800001ED.
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: m |= kDir; break;
    case S_IFLNK: m |= kSymlink; break;
    case S_IFBLK: m |= kDevice; break;
    case S_IFCHR: m |= kDevice | kCharDevice; break;
    case S_IFIFO: m |= kPipe; break;
    case S_IFSOCK: m |= kSocket; break;
    default: break;
  }
  if (st.st_mode & S_ISUID) m |= kSetuid;
  if (st.st_mode & S_ISGID) m |= kSetgid;
  if (st.st_mode & S_ISVTX) m |= kSticky;
  return m;
}

const char* ModeTypeName(uint32_t mode) {
  // Setuid, setgid and sticky are left out of the mask, so a setuid program is still a "file".
  if ((mode & (kDir | kSymlink | kDevice | kPipe | kSocket | kCharDevice | kIrregular)) == 0) return "file";
  if (mode & kDir) return "directory";
  if (mode & kSymlink) return "symlink";
  return "other";
}

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace vizidu
