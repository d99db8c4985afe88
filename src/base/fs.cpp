#include "base/fs.h"

#include <errno.h>
#include <sys/stat.h>

#include "base/path.h"

namespace vizidu {

Result<void> MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::path("mkdir", dir, ENOTDIR));
  }
  std::string parent = path::Dir(dir);
  if (parent != dir && parent != ".") {
    if (Result<void> r = MakeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::path("mkdir", dir, err));
  }
  return {};
}

}  // namespace vizidu
