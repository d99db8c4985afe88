/*
 * Keeps the table of jobs in one data directory: starts them, finds them again after a daemon
 * restart, follows their monitors and deletes the oldest ended ones. Start stages a record,
 * launches a monitor, sends its configuration, commits the record and waits for the command to
 * start, then leaves the connection to a single epoll thread. That thread passes messages to the
 * Job and reaps monitors watched by pidfd. An end, seen there or in Start, goes through ended,
 * which audits it, queues it in endedOrder_ and trims. mu_ guards jobs_, watched_ and endedOrder_.
 */
#include "jobs/jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "audit/line.h"
#include "audit/trail.h"
#include "base/crypto.h"
#include "jobs/link.h"

namespace vizidu::jobs {
namespace {

// How long job.start waits for the monitor to say the command started. It
// takes milliseconds; the limit only keeps a wedged monitor from holding the
// request for ever (the job is answered as running then).
constexpr std::chrono::seconds kStartWait{60};
// How long job.cancel waits for the monitor to record the end.
constexpr std::chrono::seconds kCancelWait{60};

// The lock lasts as long as the returned descriptor, which Jobs keeps. O_CLOEXEC stops programs
// the daemon starts from inheriting it and holding the lock after the daemon exits.
Result<UniqueFd> takeLock(const Store& store) {
  std::string path = store.Path() + "/.lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(Error::path("open", path, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail(Error::runtimeError("the jobs in " + store.Path() + " belong to another daemon"));
    return Fail(Error::path("flock", path, errno));
  }
  return fd;
}

void setNonBlocking(int fd) { (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string daemonDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : "/";
}

}  // namespace

// forker_ is made from options_, since the parameter has been moved from by then, so options_ has
// to be declared before it in the class. With systemdRun set there is no forker and Start uses
// StartMonitor.
Jobs::Jobs(Store store, UniqueFd lock, JobsOptions options, UniqueFd epoll, UniqueFd wake)
    : store_(std::move(store)), lock_(std::move(lock)), options_(std::move(options)), epoll_(std::move(epoll)),
      wake_(std::move(wake)),
      forker_(options_.launcher.systemdRun.empty() ? std::make_unique<MonitorForker>(options_.launcher) : nullptr) {}

Result<std::unique_ptr<Jobs>> Jobs::Open(const std::string& dataDir, JobsOptions options,
                                         const std::function<void(const std::string&)>& warn) {
  Result<Store> store = Store::Open(dataDir);
  if (!store) return Fail(store.error());
  // Taken before load, which may declare jobs lost and kill their groups; a second daemon on the
  // same directory stops here.
  Result<UniqueFd> lock = takeLock(*store);
  if (!lock) return Fail(lock.error());
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return Fail(Error::syscall("epoll_create1", errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Error::syscall("eventfd", errno));
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = wake.get();
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return Fail(Error::syscall("epoll_ctl", errno));
  std::unique_ptr<Jobs> jobs(new Jobs(std::move(*store), std::move(*lock), std::move(options), std::move(epoll),
                                      std::move(wake)));
  // load runs before the thread starts, so old ends are queued in order ahead of any the loop
  // sees. Messages arriving meanwhile wait in their sockets.
  jobs->load(warn);
  jobs->thread_ = std::thread([j = jobs.get()] { j->loop(); });
  jobs->trim();
  return jobs;
}

Jobs::~Jobs() {
  // The write makes wake_ readable, which ends loop; the join must come before the members the
  // thread uses are destroyed.
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

namespace {

// The audit trail's line for a job this daemon saw end (with a trail). One
// that ended while no daemon ran has none: its status says how it ended.
void auditEnd(Job& job) {
  if (audit::Installed() == nullptr) return;
  std::optional<JobEnd> end = job.End();
  if (!end) return;
  const json::Value status = job.Status();
  const json::Value* started = json::Member(status, "started_ns");
  audit::JobEnd line;
  line.JobId = job.Id();
  line.StartedNs = started && started->is_number_integer() ? started->get<int64_t>() : 0;
  line.DurationNs = line.StartedNs > 0 ? end->endedNs - line.StartedNs : 0;
  line.ReturnCode = end->returncode;
  line.TimedOut = end->timedOut;
  line.Cancelled = end->cancelled;
  line.Lost = end->lost;
  audit::JobEnded(line);
}

}  // namespace

void Jobs::load(const std::function<void(const std::string&)>& warn) {
  Result<std::vector<std::string>> ids = store_.Ids();
  if (!ids) {
    warn("cannot list jobs: " + ids.error().text());
    return;
  }
  std::vector<std::pair<int64_t, std::string>> ends;
  for (const std::string& id : *ids) {
    std::shared_ptr<Job> job = adopt(id, warn);
    if (!job) continue;
    // Locked per job and not around adopt, because follow takes mu_ itself and the mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(mu_);
    jobs_[id] = job;
    if (std::optional<JobEnd> end = job->End()) ends.emplace_back(end->endedNs, id);
  }
  // Sorted by end time, then id, so that the front of endedOrder_ is the oldest, the one trim
  // takes first.
  std::sort(ends.begin(), ends.end());
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [ns, id] : ends) endedOrder_.push_back(std::move(id));
}

// A job found in the directory: ended, running (its monitor answers on the
// job's socket) or lost (neither).
std::shared_ptr<Job> Jobs::adopt(const std::string& id, const std::function<void(const std::string&)>& warn) {
  Result<UniqueFd> dir = store_.OpenJob(id);
  if (!dir) {
    warn("skipping job " + store_.JobPath(id) + ": " + dir.error().text());
    return nullptr;
  }
  Result<JobRecord> record = ReadRecord(dir->get());
  if (record && record->id != id) record = Fail(Error::plain("the record names job " + record->id));
  if (!record) {
    warn("skipping damaged job record " + store_.JobPath(id) + ": " + record.error().text());
    return nullptr;
  }
  int fd = dir->get();
  auto job = std::make_shared<Job>(std::move(*record), std::move(*dir));
  // A recorded end settles the matter without contacting a monitor. Otherwise a failed connect
  // goes to MonitorGone, which looks for the end once more, in case it was written in between,
  // before recording the job as lost.
  if (job->LoadEnd()) return job;
  Result<UniqueFd> conn = ConnectAt(fd, store_.JobPath(id), kSocketFile);
  if (!conn) {
    (void)job->MonitorGone();
    return job;
  }
  job->Attach(std::move(*conn));
  follow(job);
  return job;
}

void Jobs::follow(const std::shared_ptr<Job>& job) {
  int fd = job->ConnFd();
  setNonBlocking(fd);
  std::lock_guard<std::mutex> lock(mu_);
  // The entry goes in before epoll knows the descriptor, both under mu_, so an event cannot arrive
  // without its entry. The Job owns the descriptor; the map holds only its number.
  watched_[fd] = Watched{job, 0, UniqueFd()};
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) watched_.erase(fd);
}

void Jobs::watchChild(pid_t pid, UniqueFd pidfd) {
  if (!pidfd) return;  // reaped only by whoever reaps orphans
  int fd = pidfd.get();
  std::lock_guard<std::mutex> lock(mu_);
  // A null job marks the entry as a child process; here the map itself owns the descriptor, which
  // turns readable when the process ends.
  watched_[fd] = Watched{nullptr, pid, std::move(pidfd)};
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) watched_.erase(fd);
}

void Jobs::loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::usleep(10000);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_.get()) return;
      onReadable(events[i].data.fd);
    }
  }
}

void Jobs::onReadable(int fd) {
  std::shared_ptr<Job> job;
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = watched_.find(fd);
    if (it == watched_.end()) return;
    job = it->second.job;
    pid = it->second.pid;
    // A readable pidfd means the monitor has exited, so the waitpid below does not block. It would
    // stay readable, hence the watch is dropped.
    if (!job) {
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      UniqueFd pidfd = std::move(it->second.pidfd);
      watched_.erase(it);
    }
  }
  if (!job) {
    int status;
    (void)RetryEintr([&] { return ::waitpid(pid, &status, 0); });
    return;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = RetryEintr([&] { return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT); });
    if (n < 0 && errno == EAGAIN) return;
    if (n > 0) {
      // mu_ is not held here: TakeMessages may run a callback, and ended takes mu_ itself. Reading
      // goes on after an end until the monitor closes, when MonitorGone returns false, so that end
      // is not handled again.
      if (job->TakeMessages(std::string_view(buf, static_cast<size_t>(n)))) ended(job);
      continue;
    }
    {
      // The watch is removed before MonitorGone closes the descriptor; otherwise a new connection
      // could get the same number and lose its own entry to this erase.
      std::lock_guard<std::mutex> lock(mu_);
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      watched_.erase(fd);
    }
    if (job->MonitorGone()) ended(job);
    return;
  }
}

void Jobs::ended(const std::shared_ptr<Job>& job) {
  auditEnd(*job);
  {
    std::lock_guard<std::mutex> lock(mu_);
    endedOrder_.push_back(job->Id());
  }
  trim();
}

// The oldest ended jobs past the limit go, their output with them.
void Jobs::trim() {
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With kept at 2 and a, b, c queued, a goes. Ids are collected under mu_ and their files
    // removed after its release, so slow deletion does not block the table.
    while (endedOrder_.size() > options_.kept) {
      gone.push_back(endedOrder_.front());
      jobs_.erase(endedOrder_.front());
      endedOrder_.erase(endedOrder_.begin());
    }
  }
  for (const std::string& id : gone) (void)store_.Remove(id);
}

void Jobs::handshake(Job& job, UniqueFd conn) {
  Clock::time_point until = Clock::now() + kStartWait;
  char buf[4096];
  while (!job.Settled() && Clock::now() < until) {
    // Each poll lasts at most a second, so the limit is checked again even if the monitor is
    // silent. The epoll thread does not know this connection yet and cannot take its messages.
    pollfd p = {conn.get(), POLLIN, 0};
    if (RetryEintr([&] { return ::poll(&p, 1, 1000); }) <= 0) continue;
    ssize_t n = RetryEintr([&] { return ::recv(conn.get(), buf, sizeof buf, 0); });
    if (n <= 0) {
      (void)job.MonitorGone();
      return;
    }
    (void)job.TakeMessages(std::string_view(buf, static_cast<size_t>(n)));
  }
  job.Attach(std::move(conn));
}

Result<json::Value> Jobs::Start(const JobSpec& spec) {
  Result<std::string> id = crypto::NewUUID();
  if (!id) return Fail(id.error());
  JobRecord record{*id, spec.command, spec.argv, spec.report, spec.envNames, NowNs()};
  Result<Store::Staged> staged = store_.Stage(record);
  if (!staged) return Fail(staged.error());
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    store_.Discard(*id);
    return Fail(Error::syscall("socketpair", errno));
  }
  UniqueFd ours(pair[0]), theirs(pair[1]);
  Result<StartedMonitor> monitor = forker_ ? forker_->Start(theirs.get()) : Fail(Error::plain("no helper"));
  if (!monitor) monitor = StartMonitor(options_.launcher, *id, theirs.get());
  // This copy of the monitor's end must go, or the monitor's exit would not show as a closed
  // connection on ours.
  theirs.reset();
  MonitorConfig config;
  config.jobId = *id;
  config.dir = store_.JobPath(*id);
  config.argv = spec.argv;
  config.env = spec.env;
  config.cwd = spec.cwd.empty() ? daemonDir() : spec.cwd;
  if (spec.timeout) config.timeoutNs = spec.timeout->count();
  config.keepBytes = options_.outputBytes;
  config.user = spec.user;
  config.container = spec.container;
  Result<void> sent = monitor ? Result<void>() : Fail(monitor.error());
  if (sent) {
    config.group = monitor->ownGroup;
    // The directory and group descriptors are duplicated, since fds owns what it holds and
    // staged->dir and monitor->group are still used below.
    MonitorFds fds{std::move(staged->listener), UniqueFd(::fcntl(staged->dir.get(), F_DUPFD_CLOEXEC, 0)), UniqueFd()};
    if (monitor->commandGroup) fds.commandGroup = UniqueFd(::fcntl(monitor->group.fd(), F_DUPFD_CLOEXEC, 0));
    sent = SendConfig(ours.get(), config, fds);
  }
  // Watched even if the configuration could not be sent, since a child that exits must be reaped
  // either way.
  if (monitor) watchChild(monitor->pid, std::move(monitor->pidfd));
  if (!sent) {
    store_.Discard(*id);
    return Fail(Error::wrap("job monitor could not start: " + sent.error().text(), sent.error()));
  }
  // The record goes to stable storage while the monitor starts the
  // command, and the answer waits for both. Told that the record is whole,
  // the monitor runs on whatever happens to this daemon; a daemon that goes
  // before (its connection closed without the word) cancels the job, which
  // no daemon would ever find.
  if (Result<void> committed = store_.Commit(*id, staged->dir.get()); !committed) return Fail(committed.error());
  const char recorded[] = {kRecorded, '\n'};
  (void)RetryEintr([&] { return ::send(ours.get(), recorded, sizeof recorded, MSG_NOSIGNAL); });
  auto job = std::make_shared<Job>(std::move(record), std::move(staged->dir));
  // Set before the handshake, which may already read the message that triggers it.
  job->OnShellMissing(spec.shellMissing);
  handshake(*job, std::move(ours));
  // The monitor and the command are in the group now; it goes once both
  // have left it.
  monitor->group.Release();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // In the table before ended runs: with kept at 0, trim removes this job at once, and a later
    // insert would leave an entry without its directory.
    jobs_[*id] = job;
  }
  if (job->Running()) follow(job);
  else ended(job);
  return job->Status();
}

Result<std::shared_ptr<Job>> Jobs::Find(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return Fail(Error::kinded("KeyError", "unknown job: " + id));
  return it->second;
}

Result<json::Value> Jobs::Cancel(const std::string& id) {
  Result<std::shared_ptr<Job>> job = Find(id);
  if (!job) return Fail(job.error());
  // With no monitor to tell, as for an ended job, the status is answered at once. After
  // kCancelWait it is returned even if it still says running.
  if ((*job)->SendCancel()) (void)(*job)->WaitEnd(Clock::now() + kCancelWait, {});
  return (*job)->Status();
}

Result<json::Value> Jobs::Remove(const std::string& id) {
  Result<std::shared_ptr<Job>> job = Find(id);
  if (!job) return Fail(job.error());
  if ((*job)->Running()) return Fail(Error::runtimeError("job is running: " + id));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // trim or another Remove may have taken the job since Find; only the call that erases the
    // entry goes on to delete the directory.
    if (jobs_.erase(id) == 0) return Fail(Error::kinded("KeyError", "unknown job: " + id));
    endedOrder_.erase(std::remove(endedOrder_.begin(), endedOrder_.end(), id), endedOrder_.end());
  }
  if (Result<void> r = store_.Remove(id); !r) return Fail(r.error());
  return json::Value{{"job_id", id}, {"removed", true}};
}

json::Value Jobs::List(std::optional<bool> running) {
  std::vector<std::shared_ptr<Job>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The pointers are copied so that sorting and taking each job's own lock happen outside mu_; a
    // job trimmed meanwhile stays alive through its pointer.
    for (auto& [id, job] : jobs_) all.push_back(job);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    // Oldest start first, with equal times ordered by id, so the order does not depend on that of
    // the table.
    return std::pair(a->Record().startedNs, a->Id()) < std::pair(b->Record().startedNs, b->Id());
  });
  json::Value list = json::Value::array();
  for (const auto& job : all) {
    if (running && job->Running() != *running) continue;
    list.push_back(job->Status());
  }
  return json::Value{{"jobs", std::move(list)}};
}

size_t Jobs::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.size();
}

}  // namespace vizidu::jobs
