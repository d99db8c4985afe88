#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "jobs/records.h"

namespace vizidu::jobs {

// Names inside a job's directory.
inline constexpr const char* kRecordFile = "record";
inline constexpr const char* kEndFile = "end";
inline constexpr const char* kSocketFile = "sock";
inline constexpr const char* kGroupFile = "cgroup";  // the command's control group, when it has one

// The jobs directory of a data directory, DATADIR/jobs: one directory per
// job, named by its id, made whole or not at all (it is put together under
// a hidden name and renamed into place once its record and the entries
// of its files are on stable storage), and removed by a rename to a hidden name first, so
// that a crash at any moment leaves a job either whole or gone. Every path
// operation is relative to the directory's descriptor. Thread-safe.
class Store {
 public:
  // Creates the directory (0700) when missing and removes what crashes left
  // half made or half removed.
  static Result<Store> Open(const std::string& dataDir);

  const std::string& Path() const { return path_; }
  std::string JobPath(const std::string& id) const { return path_ + "/" + id; }

  // A new job's directory, staged under its hidden name: its record, an
  // end block saying "no end yet" and its monitor's listening socket, none
  // of it on stable storage yet. Fails with the OS error of the first step
  // that fails (ENOSPC on a full disk), with nothing left behind.
  struct Staged {
    UniqueFd dir;
    UniqueFd listener;
  };
  Result<Staged> Stage(const JobRecord& record) const;
  // Flushes a staged job and gives it its name: whole on stable storage
  // when this returns. On failure the staged directory is removed.
  Result<void> Commit(const std::string& id, int stagedDir) const;
  // Removes a staged job that is not to be committed.
  void Discard(const std::string& id) const;
  // The ids of the jobs present, in no order.
  Result<std::vector<std::string>> Ids() const;
  Result<UniqueFd> OpenJob(const std::string& id) const;
  // Forgets a job: its directory is gone from the jobs directory when this
  // returns, its files soon after.
  Result<void> Remove(const std::string& id) const;

 private:
  Store(std::string path, UniqueFd dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  void sweep() const;
  Result<UniqueFd> fill(int dirFd, const std::string& dirPath, const JobRecord& record) const;
  std::string stagingName(const std::string& id) const;

  std::string path_;
  UniqueFd dir_;
};

// A job's record, or a plain error saying why it cannot be read.
Result<JobRecord> ReadRecord(int jobDir);
// Its end: nullopt while there is none.
Result<std::optional<JobEnd>> ReadEnd(int jobDir);
// Records the end in place and flushes it to stable storage.
Result<void> WriteEnd(int jobDir, const JobEnd& end);

// Writes name in dir (mode 0600) as a whole: a temporary file renamed over
// name, so whole or absent, but not flushed to stable storage.
Result<void> WriteFileAt(int dir, const std::string& dirPath, const std::string& name, std::string_view data);
// The small file name in dir, whole.
Result<std::string> ReadAt(int dir, const std::string& name);
// Removes the tree below dir's entry name (no links followed).
void RemoveTree(int dir, const std::string& name);

// Listening on, and connecting to, the Unix socket dirPath/name; a path too
// long for a socket address is reached through /proc/self/fd/DIRFD instead.
Result<UniqueFd> ListenAt(int dir, const std::string& dirPath, const std::string& name);
Result<UniqueFd> ConnectAt(int dir, const std::string& dirPath, const std::string& name);

}  // namespace vizidu::jobs
