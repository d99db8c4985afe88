/*
 * Removes control group directories on a background thread once nothing runs in them. Watch queues
 * an entry and writes to an eventfd; loop wakes, takes the whole queue and passes each entry to
 * adopt, which tries it at once and otherwise files it by inotify watch descriptor or in a list
 * retried by time. That map and list belong to the thread alone and need no lock, while the mutex
 * covers the queue, the stop flag and the count AwaitNoneLeft waits on.
 */
#include "execrunner/group_reaper.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "execrunner/cgroup_fs.h"

namespace vizidu::execrunner {

Result<std::unique_ptr<GroupReaper>> GroupReaper::Start() {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return Fail(Error::syscall("inotify_init1", errno));
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return Fail(Error::syscall("eventfd", errno));
  std::unique_ptr<GroupReaper> r(new GroupReaper(std::move(inotify), std::move(wake)));
  try {
    r->thread_ = std::thread([p = r.get()] { p->loop(); });
  } catch (const std::system_error& e) {
    return Fail(Error::syscall("thread", e.code().value()));
  }
  return r;
}

GroupReaper::~GroupReaper() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)WriteAll(wake_.get(), std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
  thread_.join();
}

void GroupReaper::Watch(std::string path, std::string alsoParent) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Queued and counted under one lock, so AwaitNoneLeft cannot see zero while an entry is still
    // waiting here.
    incoming_.push_back(Entry{std::move(path), std::move(alsoParent)});
    ++left_;
  }
  uint64_t one = 1;
  (void)WriteAll(wake_.get(), std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
}

bool GroupReaper::removed(const Entry& e) {
  if (!removeGroupTree(e.path)) return false;
  // Fails while the parent still holds other groups, so the removal of the last one takes the
  // parent with it.
  if (!e.alsoParent.empty()) (void)::rmdir(e.alsoParent.c_str());
  return true;
}

bool GroupReaper::AwaitNoneLeft(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  return noneLeft_.wait_until(lock, until, [this] { return left_ == 0; });
}

// The file system work is done before the lock is taken, so a slow removal does not hold up Watch.
bool GroupReaper::removedCounted(const Entry& e) {
  if (!removed(e)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (--left_ == 0) noneLeft_.notify_all();
  return true;
}

// The watch goes in before the first try, so a group that empties in between
// still raises an event.
void GroupReaper::adopt(Entry e) {
  int wd = ::inotify_add_watch(inotify_.get(), (e.path + "/cgroup.events").c_str(), IN_MODIFY);
  if (removedCounted(e)) {
    if (wd >= 0) (void)::inotify_rm_watch(inotify_.get(), wd);
    return;
  }
  if (wd >= 0) {
    watched_[wd] = std::move(e);
    return;
  }
  // Out of watches: tried once a second.
  if (unwatched_.empty()) nextRetry_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  unwatched_.push_back(std::move(e));
}

void GroupReaper::readEvents() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t got = ReadSome(inotify_.get(), buf, sizeof buf);
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // Advanced before the continue below can skip the rest; a record is its header plus len
      // bytes of name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      auto it = watched_.find(ev->wd);
      if (it == watched_.end() || !removedCounted(it->second)) continue;
      (void)::inotify_rm_watch(inotify_.get(), ev->wd);
      watched_.erase(it);
    }
  }
}

// The poll's timeout: none while every group is watched.
int GroupReaper::untilRetry() const {
  if (unwatched_.empty()) return -1;
  // Rounded up: 0.4 ms left gives 1, where rounding down would give 0 and make poll spin until the
  // time came.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(nextRetry_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

void GroupReaper::loop() {
  for (;;) {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, untilRetry());
    if (ready < 0) {
      // Out of kernel memory for the poll: the groups still need removing,
      // so the thread waits a moment and goes on rather than ending.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (fds[0].revents != 0) {
      // The read sets the eventfd back to zero. Several writes may have merged into one wake-up,
      // hence the swap of the whole queue.
      uint64_t count;
      (void)ReadSome(wake_.get(), &count, sizeof count);
      std::vector<Entry> fresh;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        fresh.swap(incoming_);
      }
      for (Entry& e : fresh) adopt(std::move(e));
    }
    if (fds[1].revents != 0) readEvents();
    // Checked on every pass, not just when poll times out, as steady events could keep it from
    // ever timing out.
    if (!unwatched_.empty() && std::chrono::steady_clock::now() >= nextRetry_) {
      std::erase_if(unwatched_, [this](const Entry& e) { return removedCounted(e); });
      nextRetry_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
  }
}

}  // namespace vizidu::execrunner
