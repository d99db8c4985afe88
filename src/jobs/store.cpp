/*
 * Keeps jobs as directories under one jobs directory and moves them between states by renaming.
 * Stage builds a job under a .new- name with its record, its "no end yet" block and a listening
 * socket; Commit flushes it and renames it to its id, while Discard deletes it instead. Remove
 * renames a job to a .gone- name before deleting it. Open sweeps away directories with either
 * prefix, which an interrupted Stage or Remove leaves behind.
 */
#include "jobs/store.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/fs.h"

namespace vizidu::jobs {
namespace {

// The leading dot is outside what plausibleId accepts, so Ids passes over directories in either
// state.
constexpr std::string_view kNewPrefix = ".new-";
constexpr std::string_view kGonePrefix = ".gone-";

UniqueFd openDir(int at, const std::string& name) {
  return UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<void> syncFd(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return Fail(Error::path("fsync", path, errno));
  return {};
}

// A job id as this store makes them: so a name read from the directory can
// never lead outside it.
bool plausibleId(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

Result<sockaddr_un> addressFor(int dir, const std::string& dirPath, const std::string& name, socklen_t* len) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = dirPath + "/" + name;
  // sun_path is short (108 bytes on Linux, so 107 characters and the zero). A longer path is
  // reached through this process's own descriptor, so dir must stay open until the bind or connect
  // is done.
  if (path.size() >= sizeof addr.sun_path) path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
  if (path.size() >= sizeof addr.sun_path) return Fail(Error::path("bind", dirPath + "/" + name, ENAMETOOLONG));
  memcpy(addr.sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return addr;
}

}  // namespace

// Writes a temporary file beside the target and renames it over, so a reader sees the old content
// or the new, not a part. Nothing is flushed here, so a crash may still lose the data. The
// temporary name is fixed: writers of one name must take turns.
Result<void> WriteFileAt(int dir, const std::string& dirPath, const std::string& name, std::string_view data) {
  const std::string tmp = "." + name + ".tmp";
  UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(Error::path("open", dirPath + "/" + tmp, errno));
  Result<void> r = WriteAll(fd.get(), data);
  if (!r) r = Fail(Error::path("write", dirPath + "/" + tmp, r.error().errnum()));
  if (r && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    r = Fail(Error::link("rename", dirPath + "/" + tmp, dirPath + "/" + name, errno));
  }
  if (!r) (void)::unlinkat(dir, tmp.c_str(), 0);
  return r;
}

Result<std::string> ReadAt(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(Error::path("open", name, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ReadSome(fd.get(), buf, sizeof buf);
    if (n < 0) return Fail(Error::path("read", name, static_cast<int>(-n)));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Exactly 1 MiB is still accepted; the check follows the append, so out passes the limit by at
    // most one buffer.
    if (out.size() > (1 << 20)) return Fail(Error::path("read", name, EFBIG));
  }
}

void RemoveTree(int dir, const std::string& name) {
  UniqueFd sub = openDir(dir, name);
  if (sub) {
    if (Result<Directory> d = Directory::Adopt(std::move(sub), name)) {
      if (Result<std::vector<std::string>> names = d->Names()) {
        for (const std::string& n : *names) {
          // Symbolic links are removed and not followed. Linux answers EISDIR for a directory,
          // which the recursion then empties and removes.
          if (::unlinkat(d->fd(), n.c_str(), 0) != 0 && errno == EISDIR) RemoveTree(d->fd(), n);
        }
      }
    }
  }
  (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

Result<UniqueFd> ListenAt(int dir, const std::string& dirPath, const std::string& name) {
  socklen_t len = 0;
  Result<sockaddr_un> addr = addressFor(dir, dirPath, name, &len);
  if (!addr) return Fail(addr.error());
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Fail(Error::path("socket", dirPath + "/" + name, errno));
  // Fails with EADDRINUSE when the name exists, so the directory must hold no earlier socket.
  // Connections are refused until listen, which comes after the attempt to narrow the mode.
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&*addr), len) != 0) {
    return Fail(Error::path("bind", dirPath + "/" + name, errno));
  }
  (void)!::fchmodat(dir, name.c_str(), 0600, 0);
  if (::listen(s.get(), 64) != 0) return Fail(Error::path("listen", dirPath + "/" + name, errno));
  return s;
}

Result<UniqueFd> ConnectAt(int dir, const std::string& dirPath, const std::string& name) {
  socklen_t len = 0;
  Result<sockaddr_un> addr = addressFor(dir, dirPath, name, &len);
  if (!addr) return Fail(addr.error());
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Fail(Error::path("socket", dirPath + "/" + name, errno));
  // The errno passed on tells two cases apart: ENOENT when there is no socket file, ECONNREFUSED
  // when the file is there but nobody listens on it.
  if (RetryEintr([&] { return ::connect(s.get(), reinterpret_cast<const sockaddr*>(&*addr), len); }) != 0) {
    return Fail(Error::path("connect", dirPath + "/" + name, errno));
  }
  return s;
}

Result<JobRecord> ReadRecord(int jobDir) {
  Result<std::string> text = ReadAt(jobDir, kRecordFile);
  if (!text) return Fail(text.error());
  return DecodeRecord(*text);
}

Result<std::optional<JobEnd>> ReadEnd(int jobDir) {
  Result<std::string> block = ReadAt(jobDir, kEndFile);
  if (!block) return Fail(block.error());
  return DecodeEndBlock(*block);
}

Result<void> WriteEnd(int jobDir, const JobEnd& end) {
  // Without O_CREAT this works only on the block that fill wrote when the job was staged.
  UniqueFd fd(::openat(jobDir, kEndFile, O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(Error::path("open", kEndFile, errno));
  std::string block = EncodeEndBlock(end);
  // One positioned write over blocks the file already has: no new space.
  ssize_t n = RetryEintr([&] { return ::pwrite(fd.get(), block.data(), block.size(), 0); });
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(block.size())) return Fail(Error::path("write", kEndFile, n < 0 ? errno : EIO));
  // The file keeps its size, so flushing the data is enough. The caller may announce the end only
  // after this succeeds.
  if (::fdatasync(fd.get()) != 0) return Fail(Error::path("fdatasync", kEndFile, errno));
  return {};
}

Result<Store> Store::Open(const std::string& dataDir) {
  std::string path = dataDir + "/jobs";
  // Makes one level only, so dataDir must exist. EEXIST can also mean a plain file or a link,
  // which openDir then refuses.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::path("mkdir", path, errno));
  UniqueFd dir = openDir(AT_FDCWD, path);
  if (!dir) return Fail(Error::path("open", path, errno));
  Store store(std::move(path), std::move(dir));
  // Removes staging directories whoever made them, so no other Store may be staging in the same
  // dataDir at this time.
  store.sweep();
  return store;
}

void Store::sweep() const {
  Result<Directory> d = Directory::Open(path_);
  if (!d) return;
  Result<std::vector<std::string>> names = d->Names();
  if (!names) return;
  for (const std::string& n : *names) {
    if (n.starts_with(kNewPrefix) || n.starts_with(kGonePrefix)) RemoveTree(dir_.get(), n);
  }
}

namespace {

// A file of a staged job: nobody reads the staging directory, which takes
// the job's name whole, so no temporary name is needed.
Result<void> writeStaged(int dir, const std::string& dirPath, const char* name, std::string_view data) {
  UniqueFd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(Error::path("open", dirPath + "/" + name, errno));
  Result<void> r = WriteAll(fd.get(), data);
  if (!r) return Fail(Error::path("write", dirPath + "/" + name, r.error().errnum()));
  return {};
}

}  // namespace

// The record and the end block, written; the flushes are Commit's.
Result<UniqueFd> Store::fill(int dirFd, const std::string& dirPath, const JobRecord& record) const {
  if (Result<void> r = writeStaged(dirFd, dirPath, kRecordFile, EncodeRecord(record)); !r) return Fail(r.error());
  if (Result<void> r = writeStaged(dirFd, dirPath, kEndFile, EncodeEndBlock(std::nullopt)); !r) return Fail(r.error());
  // The socket is bound under the staging path, but renaming the directory does not detach it:
  // after Commit the same listener is reached through the job's final path.
  return ListenAt(dirFd, dirPath, kSocketFile);
}

std::string Store::stagingName(const std::string& id) const { return std::string(kNewPrefix) + id; }

void Store::Discard(const std::string& id) const { RemoveTree(dir_.get(), stagingName(id)); }

Result<Store::Staged> Store::Stage(const JobRecord& record) const {
  const std::string staging = stagingName(record.id);
  const std::string stagingPath = path_ + "/" + staging;
  // An id that is already staged fails here with EEXIST and returns without Discard, which would
  // delete the other staging directory.
  if (::mkdirat(dir_.get(), staging.c_str(), 0700) != 0) return Fail(Error::path("mkdir", stagingPath, errno));
  Staged staged;
  staged.dir = openDir(dir_.get(), staging);
  Result<UniqueFd> listener = staged.dir ? fill(staged.dir.get(), stagingPath, record)
                                         : Fail(Error::path("open", stagingPath, errno));
  if (!listener) {
    Discard(record.id);
    return Fail(listener.error());
  }
  staged.listener = std::move(*listener);
  return staged;
}

// Three flushes make a job whole on stable storage: the record, then the
// staging directory's entries, then the jobs directory with the job's name.
// The "no end yet" block is written (so that its space is taken while there
// is some) but not flushed: a crash that loses it leaves an end that reads
// as none, and a job with no end whose monitor is gone is lost, which is
// what such a crash makes of it anyway. The monitor's end is flushed where
// it is written.
Result<void> Store::Commit(const std::string& id, int stagedDir) const {
  const std::string staging = stagingName(id);
  const std::string stagingPath = path_ + "/" + staging;
  Result<void> r;
  // fill has closed its descriptor, but fsync on a new one flushes the same file's data.
  UniqueFd record(::openat(stagedDir, kRecordFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!record) r = Fail(Error::path("open", stagingPath + "/" + kRecordFile, errno));
  if (r) r = syncFd(record.get(), stagingPath + "/" + kRecordFile);
  if (r) r = syncFd(stagedDir, stagingPath);
  // A rename onto a directory with entries fails, so a job that already has this id is not
  // replaced.
  if (r && ::renameat(dir_.get(), staging.c_str(), dir_.get(), id.c_str()) != 0) {
    r = Fail(Error::link("rename", stagingPath, JobPath(id), errno));
  } else if (r) {
    r = syncFd(dir_.get(), path_);
    // Discard looks for the staging name, so the job is moved back to it first; under its id it
    // would stay listed by Ids although Commit failed.
    if (!r) (void)::renameat(dir_.get(), id.c_str(), dir_.get(), staging.c_str());
  }
  if (!r) Discard(id);
  return r;
}

Result<std::vector<std::string>> Store::Ids() const {
  Result<Directory> d = Directory::Open(path_);
  if (!d) return Fail(d.error());
  Result<std::vector<std::string>> names = d->Names();
  if (!names) return Fail(names.error());
  std::vector<std::string> ids;
  for (std::string& n : *names) {
    if (plausibleId(n)) ids.push_back(std::move(n));
  }
  return ids;
}

Result<UniqueFd> Store::OpenJob(const std::string& id) const {
  UniqueFd fd = openDir(dir_.get(), id);
  if (!fd) return Fail(Error::path("open", JobPath(id), errno));
  return fd;
}

Result<void> Store::Remove(const std::string& id) const {
  Result<std::string> suffix = crypto::RandomBytes(4);
  // The random part keeps the new name clear of a directory left by an earlier removal of the same
  // id; the constant serves when no random bytes can be had.
  const std::string gone = std::string(kGonePrefix) + id + "-" + crypto::Hex(suffix.value_or("0000"));
  // One rename hides the job from Ids and OpenJob at once. The deletion after it may stop halfway,
  // and the sweep of the next Open takes up the rest.
  if (::renameat(dir_.get(), id.c_str(), dir_.get(), gone.c_str()) != 0) {
    return Fail(Error::link("rename", JobPath(id), path_ + "/" + gone, errno));
  }
  (void)syncFd(dir_.get(), path_);
  RemoveTree(dir_.get(), gone);
  return {};
}

}  // namespace vizidu::jobs
