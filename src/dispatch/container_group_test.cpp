#include "dispatch/container_group.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/fd.h"
#include "execrunner/cgroup_fs.h"

extern char** environ;

namespace vizidu::dispatch {
namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Within(std::chrono::seconds limit, const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool Alive(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat[stat.rfind(')') + 2] != 'Z';
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// sh -c script with standard input and output as given; a child of the test.
pid_t Spawn(const std::string& script, int in = -1, int out = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One line from fd, waiting at most limit; empty at the end or past it.
std::string ReadLine(int fd, std::chrono::milliseconds limit = 20000ms) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + limit;
  for (char c; line.empty() || line.back() != '\n';) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (::read(fd, &c, 1) != 1) break;
    line.push_back(c);
  }
  return line;
}

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read = UniqueFd(fds[0]), write = UniqueFd(fds[1]);
  }
};

// A container as the engine makes one, without the engine: a group below
// this process's own, named for a random Id, whose first process is PID 1 of
// a pid namespace of its own (in a group below it, like a systemd-style init,
// when initBelow). Everything it started is killed and its groups removed
// when it goes. Skips the test where the machine cannot make one.
class FakeContainer {
 public:
  explicit FakeContainer(bool initBelow = false) {
    Result<std::string> own = execrunner::CgroupDirOf(0);
    Result<std::string> id = crypto::RandomBytes(32);
    if (::geteuid() != 0 || !own || !id || !Exists("/usr/bin/unshare")) return;
    id_ = crypto::Hex(*id);
    top_ = *own + "/vizidu-test-" + id_.substr(0, 8);
    dir_ = top_ + "/docker/" + id_;
    if (!std::filesystem::create_directories(dir_)) return;
    std::string initGroup = initBelow ? dir_ + "/init.scope" : dir_;
    std::filesystem::create_directories(initGroup);
    pid_t unshare = Start("exec unshare --pid --fork sleep 1000", initGroup);
    std::string children = "/proc/" + std::to_string(unshare) + "/task/" + std::to_string(unshare) + "/children";
    if (unshare < 0 || !Within(10s, [&] { return !Slurp(children).empty(); })) return;
    init_ = std::stoi(Slurp(children));
  }
  ~FakeContainer() {
    if (top_.empty()) return;
    UniqueFd dir(::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) execrunner::KillCgroup(dir.get());
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    Within(10s, [&] { return execrunner::removeGroupTree(top_); });
  }

  bool ok() const { return init_ > 0; }
  const std::string& id() const { return id_; }
  const std::string& dir() const { return dir_; }
  pid_t init() const { return init_; }

  // What the engine does for an exec: script runs in the group at sub below
  // the container's (empty: the container's own).
  pid_t Start(const std::string& script, const std::string& group, int in = -1, int out = -1) {
    pid_t pid = Spawn("echo $$ >'" + group + "/cgroup.procs' && " + script, in, out);
    if (pid > 0) children_.push_back(pid);
    return pid;
  }
  pid_t Exec(const std::string& script, int in, int out, const std::string& sub = "") {
    std::string group = sub.empty() ? dir_ : dir_ + "/" + sub;
    std::filesystem::create_directories(group);
    return Start(script, group, in, out);
  }
  // The run shell of group: it waits for its line, as the prologue's does.
  pid_t Shell(const ContainerGroup& group, const std::string& then, int in, int out, const std::string& sub = "") {
    return Exec("exec sh -c ': " + group.Mark() + "; read -r x || exit 0; " + then + "'", in, out, sub);
  }
  void Reap(pid_t pid) {
    ::waitpid(pid, nullptr, 0);
    std::erase(children_, pid);
  }

 private:
  std::string id_, top_, dir_;
  pid_t init_ = -1;
  std::vector<pid_t> children_;
};

#define NEED_CONTAINER(c) \
  if (!(c).ok()) GTEST_SKIP() << "needs root, a cgroup2 mount and unshare"

TEST(ContainerGroupDir, OnlyTheFirstProcessOfAContainerOnThisHost) {
  FakeContainer c(true);
  NEED_CONTAINER(c);
  pid_t dead = Spawn("exit 0");
  ::waitpid(dead, nullptr, 0);
  struct Case {
    double pid;
    std::string id;
    std::string want;  // the directory, or the start of the error
  } cases[] = {
      {static_cast<double>(c.init()), c.id(), c.dir()},  // its init in init.scope, below the container's group
      {c.init() + 0.5, c.id(), "no group for the container of State.Pid " + std::to_string(c.init()) + ".5: not a process id"},
      {1, c.id(), "no group for the container of State.Pid 1: not a process id"},
      {0, c.id(), "no group for the container of State.Pid 0: not a process id"},
      {-3, c.id(), "no group for the container of State.Pid -3: not a process id"},
      {1e300, c.id(), "no group for the container of State.Pid 1e+300: not a process id"},
      {std::nan(""), c.id(), "no group for the container of State.Pid nan: not a process id"},
      {static_cast<double>(c.init()), "", "no group for the container of State.Pid " + std::to_string(c.init()) + ": no container Id"},
      {static_cast<double>(::getpid()), c.id(), "no group for the container of State.Pid " + std::to_string(::getpid()) +
                                                     ": not the first process of a pid namespace below this one"},
      {static_cast<double>(dead), c.id(), "no group for the container of State.Pid " + std::to_string(dead) +
                                              ": not the first process of a pid namespace below this one"},
      {static_cast<double>(c.init()), std::string(64, 'f'), "no group for the container of State.Pid " +
                                                                std::to_string(c.init()) + ": its group "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.pid) + " " + k.id);
    Result<std::string> dir = containerGroupDir(k.pid, k.id);
    std::string got = dir ? *dir : dir.error().text();
    EXPECT_EQ(got.substr(0, k.want.size()), k.want);
    EXPECT_EQ(ContainerGroup::Make(std::make_shared<ContainerPlacer>(), k.pid, k.id) != nullptr, k.want == c.dir());
  }
}

// The engine starts an exec'd process in the container's group, or (where
// the init has a group of its own) in one below it: one placer finds every
// waiting shell wherever it is, and moves each into its own run's group.
TEST(ContainerGroup, PlacesEachShellWhereverTheEngineStartsIt) {
  FakeContainer c(true);
  NEED_CONTAINER(c);
  auto placer = std::make_shared<ContainerPlacer>();
  const std::string subs[] = {"", "", "init.scope", "exec.scope/deeper", ""};
  struct Run {
    std::shared_ptr<ContainerGroup> group;
    Pipe in, out;
    pid_t shell;
  } runs[std::size(subs)];
  for (size_t i = 0; i < std::size(subs); ++i) {
    runs[i].group = ContainerGroup::Make(placer, c.init(), c.id());
    ASSERT_TRUE(runs[i].group);
    runs[i].shell = c.Shell(*runs[i].group, "grep ^0:: /proc/self/cgroup", runs[i].in.read.get(),
                            runs[i].out.write.get(), subs[i]);
    runs[i].group->Started(runs[i].in.write.get());
  }
  for (Run& run : runs) {
    std::string line = ReadLine(run.out.read.get());
    EXPECT_TRUE(line.ends_with("/" + run.group->Mark() + "\n")) << line;
    c.Reap(run.shell);
    run.group->Finish(false);
    EXPECT_FALSE(Exists(run.group->Dir()));
  }
  EXPECT_GT(placer->Typical().count(), 0);
  EXPECT_TRUE(placer->ShouldTry());
}

TEST(ContainerGroup, AKilledRunEndsEverythingInItsGroupButItsShell) {
  FakeContainer c;
  NEED_CONTAINER(c);
  auto group = ContainerGroup::Make(std::make_shared<ContainerPlacer>(), c.init(), c.id());
  ASSERT_TRUE(group);
  Pipe in, out;
  // The shell lives on, as the prologue's does, to reap what it started.
  // Its line comes once both are started, so that the kill finds them both.
  pid_t shell = c.Shell(*group, "setsid sleep 1000 </dev/null >/dev/null 2>&1 & e=$!; sleep 1000 & echo $e; wait; echo reaped",
                        in.read.get(), out.write.get());
  group->Started(in.write.get());
  std::string line = ReadLine(out.read.get());
  ASSERT_FALSE(line.empty());
  pid_t escaped = std::stoi(line);
  group->Finish(true);
  EXPECT_EQ(ReadLine(out.read.get()), "reaped\n");
  c.Reap(shell);
  EXPECT_TRUE(Within(10s, [&] { return !Alive(escaped); }));
  EXPECT_TRUE(Within(10s, [&] { return !Exists(group->Dir()); }));
}

TEST(ContainerGroup, ANormalEndLeavesBackgroundWorkAndTheGroupGoesWhenItEnds) {
  FakeContainer c;
  NEED_CONTAINER(c);
  auto group = ContainerGroup::Make(std::make_shared<ContainerPlacer>(), c.init(), c.id());
  ASSERT_TRUE(group);
  Pipe in, out;
  pid_t shell = c.Shell(*group, "sleep 2 </dev/null >/dev/null 2>&1 & echo $!", in.read.get(), out.write.get());
  group->Started(in.write.get());
  std::string line = ReadLine(out.read.get());
  ASSERT_FALSE(line.empty());
  c.Reap(shell);
  group->Finish(false);
  EXPECT_TRUE(Alive(std::stoi(line)));
  EXPECT_TRUE(Exists(group->Dir()));
  EXPECT_TRUE(Within(15s, [&] { return !Exists(group->Dir()); }));
}

// A shell the placer never finds (a runtime that starts it elsewhere) goes
// on unplaced after the bound, and runs there then get no group.
TEST(ContainerGroup, AShellNeverFoundGoesOnAfterTheBound) {
  FakeContainer c;
  NEED_CONTAINER(c);
  auto placer = std::make_shared<ContainerPlacer>();
  auto group = ContainerGroup::Make(placer, c.init(), c.id());
  ASSERT_TRUE(group);
  Pipe in;
  auto start = std::chrono::steady_clock::now();
  group->Started(in.write.get());
  EXPECT_EQ(ReadLine(in.read.get()), "\n");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, ContainerPlacer::kLeastWait - 10ms);
  EXPECT_LT(took, ContainerPlacer::kLeastWait + 5s);
  EXPECT_FALSE(placer->ShouldTry());
  group->Finish(false);
  EXPECT_FALSE(Exists(group->Dir()));
}

// The groups that processes now gone left below a container's go once
// empty; those of a process that runs, and what is not a run's group, stay.
TEST(ContainerGroup, TheFirstGroupInAContainerSweepsWhatTheGoneLeft) {
  FakeContainer c;
  NEED_CONTAINER(c);
  std::optional<unsigned long long> start = execrunner::ProcessStartTime(::getpid());
  ASSERT_TRUE(start);
  const std::string gone = "zelvo-run-" + execrunner::OwnerGroupName(::getpid(), *start + 1);
  const std::string emptyGone = c.dir() + "/" + gone + "-00", busyGone = c.dir() + "/" + gone + "-11",
                    unnamed = c.dir() + "/zelvo-run-0123456789abcdef",
                    mine = c.dir() + "/zelvo-run-" + execrunner::OwnOwnerName() + "-22", other = c.dir() + "/other";
  for (const std::string& dir : {emptyGone, busyGone, unnamed, mine, other}) ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  pid_t busy = c.Start("exec sleep 1000", busyGone);
  ASSERT_TRUE(Within(10s, [&] { return !Slurp(busyGone + "/cgroup.procs").empty(); }));
  ASSERT_TRUE(ContainerGroup::Make(std::make_shared<ContainerPlacer>(), c.init(), c.id()));
  EXPECT_FALSE(Exists(emptyGone));
  EXPECT_FALSE(Exists(unnamed));
  EXPECT_TRUE(Exists(mine) && Exists(other) && Exists(busyGone));
  ::kill(busy, SIGKILL);
  c.Reap(busy);
  EXPECT_TRUE(Within(15s, [&] { return !Exists(busyGone); }));
}

}  // namespace
}  // namespace vizidu::dispatch
