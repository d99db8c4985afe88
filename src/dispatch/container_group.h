#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/fd.h"

namespace vizidu::dispatch {

// A container run's own control group, made below the container's cgroup v2
// group on the host, so that a time-out or cancellation ends every process
// of the run, also those that left its process group inside the container
// (setsid, a detaching daemon): the group is what survives a new session and
// the reparenting of orphans to the container's PID 1, and a command can
// neither see it among its variables nor leave it (the container's cgroup
// file system is read-only).
//
// The run's shell waits on its standard input before it starts anything;
// the daemon finds it among the container's processes by a random mark in
// its arguments, moves it into the group and only then lets it go on (a
// line on that input). Everything it starts is in the group from its first
// instruction. Where no group can be made (no cgroup2, no rights) there is
// no ContainerGroup and the run goes as before; where the shell cannot be moved
// it is let go all the same.
class ContainerGroup {
 public:
  // A group for a run in the container whose PID 1 has host pid
  // containerPid; null when none can be made.
  static std::shared_ptr<ContainerGroup> Make(long containerPid);
  ~ContainerGroup();
  ContainerGroup(const ContainerGroup&) = delete;
  ContainerGroup& operator=(const ContainerGroup&) = delete;

  // The word the run's shell carries in its arguments.
  const std::string& Mark() const { return mark_; }
  // The run's client has started; input is the daemon's end of its held
  // standard input (duplicated here, not owned).
  void Started(int input);
  // The run has ended: on a time-out or cancellation (killed) every process
  // in the group is killed but the run's shell, which reaps what it started
  // and ends. The group is removed once empty; one that a
  // normal end leaves populated goes with the container's.
  void Finish(bool killed);

 private:
  ContainerGroup(std::string containerGroup, std::string dir, UniqueFd dirFd, std::string mark)
      : containerGroup_(std::move(containerGroup)), dir_(std::move(dir)), dirFd_(std::move(dirFd)),
        mark_(std::move(mark)) {}
  void place();
  bool tryPlace();
  void stop();
  void kill();

  const std::string containerGroup_;  // the container's group directory
  const std::string dir_;             // the run's, below it
  const UniqueFd dirFd_;              // dir_, open
  const std::string mark_;
  UniqueFd input_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // GUARDED_BY(mu_)
  std::thread placer_;
  // The shell once placed: written by the placer, read once it has been joined.
  struct {
    pid_t pid = 0;
    unsigned long long start = 0;
  } shell_;
};

}  // namespace vizidu::dispatch
