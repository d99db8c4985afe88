#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vizidu {

// Creates dir and its missing parents with mode (before the umask); existing
// directories are left as they are. Fails with the path error of the first
// directory that cannot be made ("mkdir PATH: not a directory" when a file is
// in the way).
Result<void> MakeDirs(const std::string& dir, mode_t mode);

// The whole file, or the path error of its open or read ("open PATH: ...",
// "read PATH: ..."), the errno kept so a caller can tell a missing file
// apart. For small files: the text is held whole.
Result<std::string> ReadFile(const std::string& file);

// An open directory read one name at a time, "." and ".." left out. Errors
// are path errors naming the call: "open PATH: ...", "fdopendir PATH: ...",
// "readdirent PATH: ...". Closes the directory (and its descriptor) when it
// goes.
class Directory {
 public:
  // Opens path as opendir(3) does.
  static Result<Directory> Open(const std::string& path);
  // Takes fd, an open directory descriptor, closing it on failure too; path
  // only names it in errors.
  static Result<Directory> Adopt(UniqueFd fd, const std::string& path);

  // The next name, nullopt at the end. The view holds until the next call.
  Result<std::optional<std::string_view>> Next();
  // Every name not yet read, in directory order.
  Result<std::vector<std::string>> Names();
  // For calls relative to the directory (fstatat and the like).
  int fd() const { return ::dirfd(dir_.get()); }

 private:
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  Directory(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}

  std::unique_ptr<DIR, Closer> dir_;
  std::string path_;
};

}  // namespace vizidu
