#include "host/prefix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/path.h"
#include "host/dirs.h"

namespace vizidu::host {
namespace {

constexpr std::string_view kTmp = "/tmp/";
constexpr std::string_view kPrefixStart = "zelvo-vfs-write-poc-";  // the wire's (prefix.h)
constexpr size_t kMaxNameTail = 64;  // characters after the fixed start
constexpr size_t kDigestSize = 65;   // 64 hex digits and a line feed

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool validPrefixName(std::string_view name) {
  if (!name.starts_with(kPrefixStart)) return false;
  name.remove_prefix(kPrefixStart.size());
  if (name.empty() || name.size() > kMaxNameTail || !isAsciiAlnum(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return isAsciiAlnum(c) || c == '.' || c == '-'; });
}

Error readOnly() { return Error::fromErrno(EROFS); }

// Creates the prefix directory when missing (mode 0700) and opens it without
// following a link. A link, a directory of another user or one whose
// permission bits are not 0700 is refused with EROFS.
Result<ClaimedDir> openPrefixDir(const std::string& root, std::string_view name) {
  ClaimedDir dir{UniqueFd(), path::Join({root, name})};
  if (::mkdir(dir.path.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return Fail(Error::path("mkdir", dir.path, errno));
    if (Result<void> r = MakeDirs(root, 0700); !r) return Fail(r.error());
    if (::mkdir(dir.path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::path("mkdir", dir.path, errno));
  }
  Result<UniqueFd> fd = OpenDirNoFollow(AT_FDCWD, dir.path);
  if (!fd) {
    if (fd.error().isErrno(ELOOP)) return Fail(readOnly());
    if (fd.error().isErrno(ENOTDIR)) return Fail(Error::path("mkdir", dir.path, ENOTDIR));
    return Fail(Error::path("stat", dir.path, fd.error()));
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Fail(Error::path("stat", dir.path, errno));
  // In world-writable /tmp anyone may have made the directory first.
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) return Fail(readOnly());
  dir.fd = std::move(*fd);
  return dir;
}

std::string markerPath(const ClaimedDir& dir) { return dir.path + "/" + std::string(kMarkerName); }

// Fallback where the file system has no unnamed temporary files: create the
// marker only if absent. A concurrent claimant may then briefly see it short.
Result<void> createMarkerExclusive(const ClaimedDir& dir, const std::string& digest) {
  UniqueFd fd(::openat(dir.fd.get(), kMarkerName.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return {};  // lost to a concurrent claim; verification decides
    return Fail(Error::path("open", markerPath(dir), errno));
  }
  if (Result<void> r = WriteAll(fd.get(), digest); !r) return Fail(Error::path("write", markerPath(dir), r.error()));
  return {};
}

// Writes the digest into an unnamed file and links it in as the marker, so
// the marker appears whole or not at all, and only if no claim was first.
Result<void> createMarker(const ClaimedDir& dir, const std::string& digest) {
  UniqueFd fd(::openat(dir.fd.get(), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return createMarkerExclusive(dir, digest);
    return Fail(Error::path("open", markerPath(dir), errno));
  }
  if (Result<void> r = WriteAll(fd.get(), digest); !r) return Fail(Error::path("write", markerPath(dir), r.error()));
  std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), dir.fd.get(), kMarkerName.data(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EEXIST) return {};  // lost to a concurrent claim; verification decides
    if (errno == ENOENT) return createMarkerExclusive(dir, digest);  // no /proc
    return Fail(Error::path("open", markerPath(dir), errno));
  }
  return {};
}

// The marker must be a regular file (never a link), mode 0600, holding
// exactly digest.
Result<void> verifyMarker(const ClaimedDir& dir, const std::string& digest) {
  UniqueFd fd(::openat(dir.fd.get(), kMarkerName.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return Fail(readOnly());
    return Fail(Error::path("open", markerPath(dir), errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600) return Fail(readOnly());
  char buf[kDigestSize + 1];  // one more than a marker holds, so a longer one differs
  size_t have = 0;
  while (have < sizeof buf) {
    ssize_t n = ReadSome(fd.get(), buf + have, sizeof buf - have);
    if (n < 0) return Fail(Error::path("read", markerPath(dir), static_cast<int>(-n)));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (!crypto::ConstantTimeEqual(std::string_view(buf, have), digest)) return Fail(readOnly());
  return {};
}

Result<void> claimOrVerify(const ClaimedDir& dir, const std::string& digest) {
  const size_t entries = CountEntries(dir.fd.get());
  struct stat st;
  if (::fstatat(dir.fd.get(), kMarkerName.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    if (entries > 0) return Fail(readOnly());  // someone else's directory
    if (Result<void> r = createMarker(dir, digest); !r) return r;
  }
  return verifyMarker(dir, digest);
}

}  // namespace

std::string DetectTemporaryRoot() {
  struct stat st;
  return ::stat("/private/tmp", &st) == 0 ? "/private/tmp" : "/tmp";
}

Result<void> CheckWritePrefix(std::string_view prefix) {
  if (!prefix.starts_with(kTmp) || !validPrefixName(prefix.substr(kTmp.size()))) return Fail(readOnly());
  return {};
}

std::string markerDigest(std::string_view capability) { return crypto::Hex(crypto::Sha256(capability)) + "\n"; }

Result<Target> RelativeTarget(std::string_view prefix, std::string path) {
  std::string_view rel = path;
  if (!rel.starts_with(prefix)) return Fail(readOnly());
  rel.remove_prefix(prefix.size());
  if (!rel.empty()) {
    if (rel[0] != '/') return Fail(readOnly());  // a longer name that merely starts alike
    rel.remove_prefix(1);
  }
  if (rel.empty() || rel == kMarkerName) return Fail(readOnly());
  std::vector<std::string> parts;
  for (;;) {
    size_t slash = rel.find('/');
    std::string_view c = rel.substr(0, slash);
    if (c.empty() || c == "." || c == "..") return Fail(readOnly());
    parts.emplace_back(c);
    if (slash == std::string_view::npos) return Target{std::move(path), std::move(parts)};
    rel.remove_prefix(slash + 1);
  }
}

Result<ClaimedDir> ClaimedPrefix(const std::string& root, std::string_view prefix, std::string_view capability) {
  const std::string digest = markerDigest(capability);
  Result<ClaimedDir> dir = openPrefixDir(root, prefix.substr(kTmp.size()));
  if (!dir) return dir;
  if (Result<void> r = claimOrVerify(*dir, digest); !r) return Fail(r.error());
  return dir;
}

}  // namespace vizidu::host
