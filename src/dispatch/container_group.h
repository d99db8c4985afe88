#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vizidu::dispatch {

class ContainerGroup;

// What placing the shells of runs has taught about one container, and the
// one look among its processes that serves every run waiting there.
//
// The look goes through the container's group and every group below it (an
// init that put itself into a group of its own leaves the engine starting
// exec'd processes in the container's), and touches no process's memory but
// a candidate's: only processes that came after the earliest waiting run's
// client (a pid above the last one handed out then, a start time no earlier)
// are looked at, and only their name from /proc/PID/stat, which takes no
// lock of the process; the command line, where the run's mark is, is read
// once per program a new process runs, and not at all for the runtime's own
// process before it has become the shell. Listing the groups' processes is
// the one cost that grows with the container (some 0.35 us a process), so it
// is done again only once the groups have used CPU time since the last
// listing (a process that came in has run there; the idle ones have not) or
// kListAgain has passed; in between only the candidates are looked at again.
//
// A shell that does not appear within a few times the time shells took here
// (kLeastWait at least) goes on unplaced, and then for kRetryAfter runs here
// get no group, but for one each time it has passed, which tries again.
//
// Thread-safe. Needs nothing of the daemon's: a process that runs one
// container command can place its shell with one of its own. Each group
// holds its placer, so a placer outlives the groups it serves.
class ContainerPlacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLeastWait{2000};
  static constexpr std::chrono::milliseconds kMostWait{10000};
  static constexpr std::chrono::seconds kRetryAfter{60};
  static constexpr std::chrono::milliseconds kListAgain{50};

  ContainerPlacer() = default;
  ~ContainerPlacer();
  ContainerPlacer(const ContainerPlacer&) = delete;
  ContainerPlacer& operator=(const ContainerPlacer&) = delete;

  // Whether a run here is to have a group: yes unless placement failed here
  // within kRetryAfter, and then for one run each time kRetryAfter passes.
  bool ShouldTry();
  // How long the shells here took to appear, smoothed; zero before the first.
  std::chrono::microseconds Typical();

 private:
  friend class ContainerGroup;
  struct Waiting {
    ContainerGroup* group;
    Clock::time_point firstLook;
    Clock::time_point giveUp;
    bool lookedFor = false;  // its first look has come
  };
  // One look's question: a run's mark, and since when its shell can exist.
  struct Wanted {
    std::string containerGroup;
    std::string mark;
    Clock::time_point made;
    unsigned long long startTicks;
    long lastPid;  // the last pid handed out before its client started; -1: unknown
  };
  struct Found {
    std::string mark;
    pid_t pid;
    unsigned long long start;
  };
  // What a look learnt of a new process in a container's groups: its name
  // when it was last looked at, and the generation of the marks looked for
  // then; and of each container's groups, their CPU time when their
  // processes were last listed. Only the placer's thread touches these.
  struct Seen {
    std::string containerGroup;
    std::string comm;
    uint64_t generation = 0;
  };
  struct Listed {
    UniqueFd dir;      // the container's group, open
    UniqueFd cpuStat;  // its cpu.stat, open
    long long usage = -1;
    Clock::time_point at;
  };

  // The group's shell is looked for from now on; false when no thread can
  // look (the caller lets it go at once).
  bool wait(ContainerGroup* group);
  void leave(ContainerGroup* group);
  // The first time a group is made below containerGroup: the groups that
  // processes no longer running made there go once empty.
  void sweepOnce(const std::string& containerGroup);
  void loop();
  void giveUpOverdue(Clock::time_point now);
  void place(const Found& found, Clock::time_point now);
  void learn(Clock::duration took);
  std::chrono::microseconds firstLook() const;
  std::chrono::microseconds bound() const;
  std::vector<Found> look(const std::vector<Wanted>& wanted, uint64_t generation);
  std::vector<pid_t> candidates(const std::string& dir, const Wanted& earliest);
  void examine(pid_t pid, const std::string& dir, const Wanted& earliest, const std::vector<Wanted>& wanted,
               uint64_t generation, std::vector<Found>* found);

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Waiting> waiting_;              // GUARDED_BY(mu_)
  uint64_t generation_ = 1;                   // GUARDED_BY(mu_): one more for each mark a look first seeks
  long typicalMicros_ = 0;                    // GUARDED_BY(mu_)
  std::optional<Clock::time_point> failedAt_; // GUARDED_BY(mu_)
  Clock::time_point lastTry_;                 // GUARDED_BY(mu_)
  std::string sweptBelow_;                    // GUARDED_BY(mu_)
  bool running_ = false;                      // GUARDED_BY(mu_): the thread looks
  bool stopping_ = false;                     // GUARDED_BY(mu_)
  std::thread thread_;                        // started and joined under mu_
  std::unordered_map<pid_t, Seen> seen_;      // the thread's own
  std::unordered_map<std::string, Listed> listed_;  // the thread's own
  UniqueFd lastPidFile_;                            // the thread's own
};

// A container run's own control group, made below the container's cgroup v2
// group on the host, so that a time-out or cancellation ends every process
// of the run, also those that left its process group inside the container
// (setsid, a detaching daemon): the group is what survives a new session and
// the reparenting of orphans to the container's PID 1, and a command can
// neither see it among its variables nor leave it (the container's cgroup
// file system is read-only).
//
// The run's shell waits on its standard input before it starts anything;
// the placer finds it among the container's processes by a random mark in
// its arguments, moves it into the group and only then lets it go on (a
// line on that input); past the placer's bound it lets it go unplaced.
// Everything a placed shell starts is in the group from its first
// instruction. The group's name carries the identity of the process that
// made it ("zelvo-run-vizidu-PID-START-RANDOM"), so that one that starts
// later removes the groups of one that has gone. Where no group can be made
// there is no ContainerGroup and the run goes by its watcher as before.
class ContainerGroup {
 public:
  // A group for a run in the container whose Id and State.Pid an inspection
  // gave, placed by placer; null unless containerGroupDir finds the
  // container's group and a group can be made there.
  static std::shared_ptr<ContainerGroup> Make(std::shared_ptr<ContainerPlacer> placer, double statePid,
                                              std::string_view containerId);
  ~ContainerGroup();
  ContainerGroup(const ContainerGroup&) = delete;
  ContainerGroup& operator=(const ContainerGroup&) = delete;

  // The word the run's shell carries in its arguments; also the group's name.
  const std::string& Mark() const { return mark_; }
  // The group's directory.
  const std::string& Dir() const { return dir_; }
  // The run's client has started; input is the daemon's end of its held
  // standard input (duplicated here, not owned).
  void Started(int input);
  // The run has ended: on a time-out or cancellation (killed) every process
  // in the group is killed but the run's shell, which reaps what it started
  // and ends. The group is removed once empty, now or when what a normal end
  // left running has ended (or a paused container's killed processes have
  // died).
  void Finish(bool killed);

 private:
  friend class ContainerPlacer;
  ContainerGroup(std::shared_ptr<ContainerPlacer> placer, std::string containerGroup, std::string dir, UniqueFd dirFd,
                 std::string mark);
  void letGo();
  void kill();

  const std::shared_ptr<ContainerPlacer> placer_;
  const std::string containerGroup_;  // the container's group directory
  const std::string dir_;             // the run's, below it
  const UniqueFd dirFd_;              // dir_, open
  const std::string mark_;
  // Since when the run's shell can exist: boot-time clock ticks and the last
  // pid handed out, taken before the client starts.
  ContainerPlacer::Clock::time_point made_;
  unsigned long long startTicks_ = 0;
  long lastPid_ = -1;
  ContainerPlacer::Clock::time_point started_;
  UniqueFd input_;  // set before the placer sees the group, closed once it no longer does
  // The shell once placed: written by the placer under its lock, read once
  // the placer has let go of the group.
  struct {
    pid_t pid = 0;
    unsigned long long start = 0;
  } shell_;
  bool finished_ = false;
};

// The directory of the cgroup v2 group of the container that an inspection
// describes by its Id and State.Pid, or why there is none: the pid must be a
// whole number naming a live process of this host in a pid namespace of its
// own (the last entry of its NSpid is 1), in a group whose path names the Id
// (the container's group is the deepest such; its init may sit in a group
// below it).
Result<std::string> containerGroupDir(double statePid, std::string_view containerId);

}  // namespace vizidu::dispatch
