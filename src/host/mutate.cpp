#include "host/mutate.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/mode.h"
#include "host/dirs.h"
#include "host/prefix.h"

namespace vizidu::host {
namespace {

constexpr std::string_view kTempStart = ".zelvo-vfs-write-";  // the wire's (prefix.h)
constexpr int kTempAttempts = 100;

using Parts = std::vector<std::string>;

// The directory that holds a target: the claimed directory itself or one
// opened below it.
struct Parent {
  UniqueFd owned;
  int fd;
  std::string path;
};

// What opening the directories on the way failed with: ELOOP for a link,
// else the errno of the open, and how many components opened before it.
struct WalkFailure {
  Error error;
  size_t depth;
};

std::expected<Parent, WalkFailure> openParents(const ClaimedDir& dir, const Parts& parts, bool create) {
  Parent cur{UniqueFd(), dir.fd.get(), dir.path};
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    std::string next = cur.path + "/" + name;
    if (create && ::mkdirat(cur.fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(WalkFailure{Error::path("mkdir", next, errno), i});
    }
    Result<UniqueFd> fd = OpenDirNoFollow(cur.fd, name);
    if (!fd) return std::unexpected(WalkFailure{fd.error(), i});
    cur = Parent{std::move(*fd), -1, std::move(next)};
    cur.fd = cur.owned.get();
  }
  return cur;
}

// A target that must be a regular file: a directory, a link and anything
// else each have their own refusal.
Result<void> requireRegular(const struct stat& st, const std::string& name) {
  if (S_ISDIR(st.st_mode)) return Fail(Error::kinded("IsADirectoryError", "path is a directory: " + name));
  if (S_ISLNK(st.st_mode)) return Fail(Error::fromErrno(ELOOP));
  if (!S_ISREG(st.st_mode)) return Fail(Error::fromErrno(EACCES));
  return {};
}

// Flushes a directory so a rename in it survives a crash. File systems that
// cannot flush directories say EINVAL; that is no failure of the request.
Result<void> syncDir(const Parent& dir) {
  if (::fsync(dir.fd) != 0 && errno != EINVAL) return Fail(Error::path("sync", dir.path, errno));
  return {};
}

json::Value fileResult(const std::string& path, const struct stat& st) {
  json::Value out = json::Value::object();
  out["path"] = path;
  out["type"] = "file";
  out["size"] = static_cast<int64_t>(st.st_size);
  out["mtime_ns"] = MtimeNs(st);
  out["atomic"] = true;
  return out;
}

// A temporary file in the target's directory that removes itself unless it
// was renamed into place.
class TempFile {
 public:
  TempFile(int dir, std::string name, UniqueFd fd) : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}
  TempFile(TempFile&& o) noexcept : dir_(std::exchange(o.dir_, -1)), name_(std::move(o.name_)), fd_(std::move(o.fd_)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd_.reset();
    if (dir_ >= 0) (void)::unlinkat(dir_, name_.c_str(), 0);
  }

  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  // Renamed onto the target: nothing is left to remove.
  void placed() { dir_ = -1; }

 private:
  int dir_;
  std::string name_;
  UniqueFd fd_;
};

// Creates ".zelvo-vfs-write-" + 24 random hex digits exclusively, mode 0600.
Result<TempFile> createTemp(const Parent& parent) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    Result<std::string> random = crypto::RandomBytes(12);
    if (!random) return Fail(random.error());
    std::string name = std::string(kTempStart) + crypto::Hex(*random);
    int fd = ::openat(parent.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(parent.fd, std::move(name), UniqueFd(fd));
    if (errno != EEXIST) return Fail(Error::path("open", parent.path + "/" + name, errno));
  }
  return Fail(Error::fromErrno(EEXIST));
}

// The error the walk for a write gives: a link is ELOOP; a non-directory on
// the way fails the next operation below it (making the next directory, or
// looking at the target).
Error writeWalkError(const ClaimedDir& dir, const Parts& parts, const WalkFailure& f) {
  if (f.error.cls() != Error::Class::kErrno) return f.error;
  const int number = f.error.errnum();
  if (number == ELOOP) return f.error;
  std::span<const std::string> all(parts);
  if (number == ENOTDIR) {
    if (f.depth + 2 < parts.size()) return Error::path("mkdir", PathBelow(dir.path, all.first(f.depth + 2)), ENOTDIR);
    return Error::path("lstat", PathBelow(dir.path, all), ENOTDIR);
  }
  return Error::path("open", PathBelow(dir.path, all.first(f.depth + 1)), number);
}

// Writes, flushes and renames the temporary file onto parent/name.
Result<void> replaceWith(const Parent& parent, const std::string& name, const std::string& bytes) {
  Result<TempFile> tmp = createTemp(parent);
  if (!tmp) return Fail(tmp.error());
  const std::string tmpPath = parent.path + "/" + tmp->name();
  if (Result<void> r = WriteAll(tmp->fd(), bytes); !r) return Fail(Error::path("write", tmpPath, r.error()));
  if (::fsync(tmp->fd()) != 0) return Fail(Error::path("sync", tmpPath, errno));
  tmp->close();  // a close failure is of no interest after fsync
  if (::renameat(parent.fd, tmp->name().c_str(), parent.fd, name.c_str()) != 0) {
    return Fail(Error::link("rename", tmpPath, parent.path + "/" + name, errno));
  }
  tmp->placed();
  return syncDir(parent);
}

Result<json::Value> writeBelow(const ClaimedDir& dir, const Parts& parts, const std::string& bytes,
                               const std::string& requestPath) {
  auto parent = openParents(dir, parts, true);
  if (!parent) return Fail(writeWalkError(dir, parts, parent.error()));
  const std::string& name = parts.back();
  const std::string target = parent->path + "/" + name;
  struct stat st;
  if (::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (Result<void> r = requireRegular(st, name); !r) return Fail(r.error());
  } else if (errno != ENOENT) {
    return Fail(Error::path("lstat", target, errno));
  }
  if (Result<void> r = replaceWith(*parent, name, bytes); !r) return Fail(r.error());
  if (::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::path("lstat", target, errno));
  }
  return fileResult(requestPath, st);
}

// Opens the directories on the way to an existing entry. A link on the way is
// ELOOP; any other failure is what looking at the entry itself would report.
Result<Parent> existingParent(const ClaimedDir& dir, const Parts& parts) {
  auto parent = openParents(dir, parts, false);
  if (parent) return std::move(*parent);
  const Error& e = parent.error().error;
  if (e.isErrno(ELOOP)) return Fail(e);
  return Fail(Error::path("lstat", PathBelow(dir.path, parts), e));
}

Result<json::Value> removeBelow(const ClaimedDir& dir, const Parts& parts, const std::string& requestPath) {
  Result<Parent> parent = existingParent(dir, parts);
  if (!parent) return Fail(parent.error());
  const std::string& name = parts.back();
  const std::string target = parent->path + "/" + name;
  struct stat st;
  if (::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::path("lstat", target, errno));
  }
  if (Result<void> r = requireRegular(st, name); !r) return Fail(r.error());
  if (::unlinkat(parent->fd, name.c_str(), 0) != 0) return Fail(Error::path("remove", target, errno));
  json::Value out = json::Value::object();
  out["path"] = requestPath;
  out["removed"] = true;
  return out;
}

Result<json::Value> renameBelow(const ClaimedDir& dir, const Parts& from, const Parts& to,
                                const std::string& requestDestination) {
  Result<Parent> src = existingParent(dir, from);
  if (!src) return Fail(src.error());
  const std::string srcPath = PathBelow(dir.path, from);
  const std::string dstPath = PathBelow(dir.path, to);
  struct stat st;
  if (::fstatat(src->fd, from.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::path("lstat", srcPath, errno));
  }
  // Not IsADirectoryError, unlike the destination below and the write and
  // remove targets: clients tell a directory they tried to move (a plain
  // Error) from one in the way (the kinded error) by the type alone.
  if (S_ISDIR(st.st_mode)) return Fail(Error::plain("path is a directory"));

  auto dst = openParents(dir, to, false);
  if (!dst) {
    const Error& e = dst.error().error;
    if (e.isErrno(ELOOP)) return Fail(e);
    // A missing directory on the way is the rename's own failure.
    if (e.isErrno(ENOENT)) return Fail(Error::link("rename", srcPath, dstPath, ENOENT));
    return Fail(Error::path("lstat", dstPath, e));
  }
  const char* dstName = to.back().c_str();
  if (::fstatat(dst->fd, dstName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(Error::kinded("IsADirectoryError", "path is a directory"));
  } else if (errno != ENOENT) {
    return Fail(Error::path("lstat", dstPath, errno));
  }
  if (::renameat(src->fd, from.back().c_str(), dst->fd, dstName) != 0) {
    return Fail(Error::link("rename", srcPath, dstPath, errno));
  }
  if (Result<void> r = syncDir(*dst); !r) return Fail(r.error());
  if (src->path != dst->path) {
    if (Result<void> r = syncDir(*src); !r) return Fail(r.error());
  }
  if (::fstatat(dst->fd, dstName, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Error::path("lstat", dstPath, errno));
  return fileResult(requestDestination, st);
}

}  // namespace

Result<json::Value> WriteAtomic(const ClaimedDir& dir, const Target& target, const std::string& bytes) {
  return writeBelow(dir, target.parts, bytes, target.path);
}

Result<json::Value> Remove(const ClaimedDir& dir, const Target& target) {
  return removeBelow(dir, target.parts, target.path);
}

Result<json::Value> Rename(const ClaimedDir& dir, const Target& source, const Target& destination) {
  return renameBelow(dir, source.parts, destination.parts, destination.path);
}

}  // namespace vizidu::host
