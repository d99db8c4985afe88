#include "host/dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/fs.h"

namespace vizidu::host {

Result<UniqueFd> OpenDirNoFollow(int parent, const std::string& name) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  const int saved = errno;
  if (saved != ENOTDIR && saved != ELOOP) return Fail(Error::fromErrno(saved));
  // Linux answers ENOTDIR, not ELOOP, for a link opened this way: look at the
  // entry itself before choosing the error. A directory there now was
  // something else a moment ago: it is being swapped, most likely with a link.
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
    return Fail(Error::fromErrno(ELOOP));
  }
  return Fail(Error::fromErrno(saved));
}

size_t CountEntries(int fd) {
  UniqueFd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return 0;
  Result<Directory> d = Directory::Adopt(std::move(own), ".");
  if (!d) return 0;
  size_t count = 0;
  for (Result<std::optional<std::string_view>> name = d->Next(); name && *name; name = d->Next()) ++count;
  return count;
}

std::string PathBelow(const std::string& base, std::span<const std::string> components) {
  std::string out = base;
  for (const std::string& c : components) {
    out.push_back('/');
    out += c;
  }
  return out;
}

}  // namespace vizidu::host
