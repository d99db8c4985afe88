#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vizidu::execrunner {

// The directory of this process's cgroup v2 group: the cgroup2 mount that
// holds it (from /proc/self/mountinfo, never an assumed path) joined with the
// group's path (the "0::" line of /proc/self/cgroup). A plain error saying why
// there is none, also for a group the mount does not reach: in a cgroup
// namespace of its own, a process sees the groups outside it as paths with
// "..", and the mount's root the same way.
Result<std::string> ownGroupDir(std::string_view mountinfo, std::string_view procCgroup);

// The path of process pid's cgroup v2 group (0: this process) as its
// /proc/PID/cgroup names it, relative to this process's cgroup namespace.
Result<std::string> CgroupPathOf(pid_t pid);
// The directory of the group at such a path, found as ownGroupDir finds it.
Result<std::string> CgroupDirOfPath(std::string_view path);
// Both: the directory of the group that process pid is in.
Result<std::string> CgroupDirOf(pid_t pid);

// The processes in the group whose directory is dirFd, not those of the
// groups below it: the one reader of cgroup.procs. The path error of the read.
Result<std::vector<pid_t>> CgroupProcs(int dirFd);

// Writes value to the control file of the group whose directory is dirFd.
bool WriteCgroupControl(int dirFd, const char* file, std::string_view value);

// What /proc/PID/stat says of a process, read without touching its memory:
// its name (the file it last executed, cut to 15 bytes) and its start time
// in clock ticks after boot (field 22); nullopt when there is no such process.
struct ProcessStat {
  std::string comm;
  unsigned long long start = 0;
};
std::optional<ProcessStat> ReadProcessStat(pid_t pid);
std::optional<unsigned long long> ProcessStartTime(pid_t pid);

// The name of the groups a process owns, "vizidu-PID-START", and back. A pid
// alone could have been reused by the time another daemon looks.
std::string OwnerGroupName(pid_t pid, unsigned long long start);
bool ParseOwnerGroupName(std::string_view name, pid_t* pid, unsigned long long* start);
// This process's owner name; empty when /proc does not give its start time.
const std::string& OwnOwnerName();
// Whether name, as OwnerGroupName makes it, names a process that no longer
// runs (its pid gone, or taken by a later process). False for any other name.
bool NamesGoneOwner(std::string_view name);

// Sends SIGKILL to every process of the group whose directory is dirFd, its
// subgroups included: through cgroup.kill, or where the kernel has none by
// freezing the group, killing each member and thawing it.
void KillCgroup(int dirFd, bool hasKillFile = true);
// The freezing way, sparing one process of the group (spare, 0: none),
// which is thawed with the group and lives on.
void killGroupByFreezing(int dirFd, pid_t spare = 0);

// Removes the group at path and every group below it, deepest first. True
// when it is gone; false while a process is still in it (EBUSY).
bool removeGroupTree(const std::string& path);


}  // namespace vizidu::execrunner
