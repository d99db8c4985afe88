/*
 * Reads whole files, creates directory trees and lists directories, turning system call failures
 * into path errors that keep the errno. Directory wraps a DIR stream from either Open or Adopt;
 * Names drains it by calling Next, so both advance the same position.
 */
#include "base/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/path.h"

namespace vizidu {

Result<std::string> ReadFile(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::path("open", file, errno));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ReadSome(fd.get(), buf, sizeof buf);
    if (n < 0) return Fail(Error::path("read", file, static_cast<int>(-n)));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<void> MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::path("mkdir", dir, ENOTDIR));
  }
  std::string parent = path::Dir(dir);
  // The recursion ends at an existing directory, at a path that is its own parent, or at ".". If
  // only /a exists, a request for /a/b/c makes /a/b first and then /a/b/c.
  if (parent != dir && parent != ".") {
    if (Result<void> r = MakeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved at once because the stat below can overwrite errno.
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::path("mkdir", dir, err));
  }
  return {};
}

Result<Directory> Directory::Open(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());  // close-on-exec
  if (dir == nullptr) return Fail(Error::path("open", path, errno));
  return Directory(dir, path);
}

Result<Directory> Directory::Adopt(UniqueFd fd, const std::string& path) {
  // Until this succeeds fd still owns the descriptor, so the failure return closes it.
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return Fail(Error::path("fdopendir", path, errno));
  fd.release();  // the stream owns it now
  return Directory(dir, path);
}

Result<std::optional<std::string_view>> Directory::Next() {
  for (;;) {
    // readdir returns null both at the end and on error, and leaves errno alone at the end, so
    // only a cleared errno tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir_.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(Error::path("readdirent", path_, errno));
      return std::nullopt;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") return name;
  }
}

Result<std::vector<std::string>> Directory::Names() {
  std::vector<std::string> names;
  for (;;) {
    Result<std::optional<std::string_view>> name = Next();
    if (!name) return Fail(name.error());
    if (!*name) return names;
    // Copies the name, since the view does not outlive the next call to Next.
    names.emplace_back(**name);
  }
}

}  // namespace vizidu
