#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vizidu::execrunner {

// The directory of this process's cgroup v2 group: the cgroup2 mount that
// holds it (from /proc/self/mountinfo, never an assumed path) joined with the
// group's path (the "0::" line of /proc/self/cgroup). A plain error saying why
// there is none.
Result<std::string> ownGroupDir(std::string_view mountinfo, std::string_view procCgroup);

// The directory of the cgroup v2 group that process pid is in (0: this
// process), found as ownGroupDir finds this process's own. Container runs
// use it to reach the container's group.
Result<std::string> CgroupDirOf(pid_t pid);

// Writes value to the control file of the group whose directory is dirFd.
bool WriteCgroupControl(int dirFd, const char* file, std::string_view value);

// The start time of a process, in clock ticks after boot (field 22 of
// /proc/PID/stat); nullopt when there is no such process.
std::optional<unsigned long long> processStartTime(pid_t pid);

// The name of a daemon's parent group, "vizidu-PID-START", and back. A pid
// alone could have been reused by the time another daemon looks.
std::string ownerGroupName(pid_t pid, unsigned long long start);
bool parseOwnerGroupName(std::string_view name, pid_t* pid, unsigned long long* start);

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
