#include "audit/trail.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace vizidu::audit {
namespace {

Trail* installed = nullptr;

std::string lostText(size_t count, const std::string& why) {
  return "vizidu serve: audit trail: " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " lost: " + why + "\n";
}

}  // namespace

Result<std::unique_ptr<Trail>> Trail::Open(const std::string& path, TrailOptions options) {
  Sink sink;
  sink.name = path;
  if (path == "-") {
    sink.fd = 2;
    struct stat st;
    sink.regular = ::fstat(2, &st) == 0 && S_ISREG(st.st_mode);
  } else {
    sink.rotates = true;
    if (Result<void> r = sink.reopen(); !r) return Fail(r.error());
  }
  return std::unique_ptr<Trail>(new Trail(std::move(sink), options));
}

Trail::Trail(Sink sink, TrailOptions options) : options_(options), sink_(std::move(sink)) {}

Trail::~Trail() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

// Opens the file that the path names now. The old descriptor is kept until a
// new one is had, though no line goes to it any more.
Result<void> Trail::Sink::reopen() {
  int opened = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (opened < 0) return Fail(Error::path("open", name, errno));
  UniqueFd file(opened);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return Fail(Error::path("stat", name, errno));
  owned = std::move(file);
  fd = owned.get();
  regular = S_ISREG(st.st_mode);  // a pipe or a device has nothing to cut off
  dev = st.st_dev;
  ino = st.st_ino;
  recheck = false;
  return {};
}

// Looks at the path again when due: a new file there is taken, one moved
// away is let go.
Result<void> Trail::Sink::follow() {
  if (!rotates || !recheck) return {};
  struct stat st;
  if (fd < 0 || ::stat(name.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
    if (Result<void> r = reopen(); !r) return r;
  }
  recheck = false;
  return {};
}

Result<void> Trail::Sink::write(std::string_view line) {
  if (Result<void> r = follow(); !r) return r;
  ssize_t n = RetryEintr([&] { return ::write(fd, line.data(), line.size()); });
  if (n == static_cast<ssize_t>(line.size())) return {};
  recheck = true;  // the file may have gone: look again before the next line
  if (n < 0) return Fail(Error::path("write", name, errno));
  // A short write (a file system that filled up mid-line): the rest once,
  // which either completes the line or says why it cannot be.
  ssize_t more = RetryEintr([&] { return ::write(fd, line.data() + n, line.size() - static_cast<size_t>(n)); });
  if (more == static_cast<ssize_t>(line.size()) - n) return {};
  const int err = more < 0 ? errno : ENOSPC;
  cutBack(n + (more > 0 ? more : 0));
  return Fail(Error::path("write", name, err));
}

bool Trail::Sink::writeAll(std::string_view lines) {
  if (!regular || !follow()) return false;
  ssize_t n = RetryEintr([&] { return ::write(fd, lines.data(), lines.size()); });
  if (n == static_cast<ssize_t>(lines.size())) return true;
  recheck = true;
  if (n > 0) cutBack(n);
  return false;
}

// Cuts the last count bytes written off again, so the file holds whole
// lines only. Only this trail appends to it (the end is where it wrote).
void Trail::Sink::cutBack(ssize_t count) {
  if (!regular) return;
  off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) return;
  // Should the cut fail too, the torn part stays: nothing more can be done
  // here, and the loss is counted all the same.
  if (::ftruncate(fd, end - count) != 0) return;
}

void Trail::Append(Line line) { queue(std::move(line)); }

void Trail::Append(std::string line) { queue(Line(std::move(line))); }

void Trail::queue(Line line) {
  const size_t size = line.Size();
  std::unique_lock<std::mutex> lock(mu_);
  if (queuedBytes_ + size > options_.maxQueuedBytes) {
    lostLocked(1, "more than " + std::to_string(options_.maxQueuedBytes) + " bytes waiting for " + sink_.name);
    std::string due = dueReportLocked();
    lock.unlock();
    report(due);
    return;
  }
  queuedBytes_ += size;
  queued_.push_back(std::move(line));
  if (!writer_.joinable()) return startWriterLocked();
  if (!asleep_) return;  // it takes the line with the next batch
  asleep_ = false;
  lock.unlock();
  wake_.notify_one();
}

void Trail::WriteOut(std::chrono::steady_clock::duration wait) {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  wake_.notify_one();
  if (!writer_.joinable()) return;  // no line yet, or no thread to write them
  stopped_.wait_for(lock, wait, [&] { return writerDone_; });
}

// With the first line, not at Open: the daemon opens its trail before its
// start-up is over, while it still changes what only a process without
// threads may change (its umask).
void Trail::startWriterLocked() {
  try {
    writer_ = std::thread([this] { writerLoop(); });
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): tried again with the next
    // line, and the queued lines wait for it.
  }
}

// Sleeps until a line comes, then writes batches, each after a pause that
// lets lines gather, until one pause brings none.
void Trail::writerLoop() {
  std::vector<Line> batch;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queued_.empty()) {
      if (stopping_) {
        writerDone_ = true;
        stopped_.notify_all();
        return;
      }
      asleep_ = true;
      wake_.wait(lock, [&] { return !asleep_ || stopping_; });
      asleep_ = false;
      continue;
    }
    batch.swap(queued_);
    queuedBytes_ = 0;
    lock.unlock();
    writeBatch(batch);
    {
      lock.lock();
      std::string due = dueReportLocked();
      lock.unlock();
      report(due);
    }
    // A stopping trail writes what is left at once.
    lock.lock();
    if (!stopping_) wake_.wait_for(lock, kGather, [&] { return stopping_; });
  }
}

// On a regular file a batch goes out in few system calls, each of whole
// lines; lines that do not go out together go line by line, so that every
// line that fits is written and only the others are lost.
void Trail::writeBatch(std::vector<Line>& batch) {
  if (sink_.rotates) sink_.recheck = true;
  size_t lost = 0;
  std::string why;
  for (size_t i = 0; i < batch.size();) {
    text_.clear();
    ends_.clear();
    do {
      batch[i++].AppendTo(text_);
      ends_.push_back(text_.size());
    } while (i < batch.size() && text_.size() + batch[i].Size() <= kBytesPerWrite);
    lost += writeLaidOut(why);
  }
  batch.clear();
  // What a burst made the buffer grow to is not kept.
  if (text_.capacity() > 2 * kBytesPerWrite) std::string().swap(text_);
  if (lost == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  lostLocked(lost, std::move(why));
}

size_t Trail::writeLaidOut(std::string& why) {
  if (ends_.size() > 1 && sink_.writeAll(text_)) return 0;
  size_t lost = 0;
  size_t begin = 0;
  for (size_t end : ends_) {
    if (Result<void> r = sink_.write(std::string_view(text_).substr(begin, end - begin)); !r) {
      ++lost;
      why = r.error().text();
    }
    begin = end;
  }
  return lost;
}

void Trail::lostLocked(size_t count, std::string why) {
  lost_ += count;
  lostWhy_ = std::move(why);
}

// The report of the lines lost since the last one, once the interval has
// passed; empty otherwise. Claimed here, so two threads never both say it.
std::string Trail::dueReportLocked() {
  if (lost_ == 0) return {};
  const auto now = std::chrono::steady_clock::now();
  if (reported_ && now - lastReport_ < options_.reportEvery) return {};
  reported_ = true;
  lastReport_ = now;
  return lostText(std::exchange(lost_, 0), lostWhy_);
}

void Trail::report(const std::string& text) const {
  if (!text.empty()) (void)WriteAll(options_.reportFd, text);
}

void Install(std::unique_ptr<Trail> trail) { installed = trail.release(); }

Trail* Installed() { return installed; }

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = stopSignals();
  (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<void> WriteOutOnStop() {
  const sigset_t set = stopSignals();
  try {
    std::thread([set] {
      int sig = 0;
      while (::sigwait(&set, &sig) != 0) {
      }
      if (Trail* trail = Installed()) trail->WriteOut(std::chrono::seconds(1));
      // Ended by the signal, as without a trail: this thread alone takes it now.
      (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      ::raise(sig);
    }).detach();
  } catch (const std::system_error& e) {
    // The signals end the process at once again: this thread takes them.
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return Fail(Error::plain(std::string("cannot start a thread: ") + e.what()));
  }
  return {};
}

}  // namespace vizidu::audit
