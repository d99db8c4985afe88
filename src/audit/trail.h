#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit/line.h"
#include "base/error.h"
#include "base/fd.h"

namespace vizidu::audit {

struct TrailOptions {
  // Where the count of lost lines is said.
  int reportFd = 2;
  // The least time between two such reports.
  std::chrono::steady_clock::duration reportEvery = std::chrono::minutes(1);
  // The most bytes of lines waiting to be written; a line that would pass
  // it is lost (counted and reported like a failed write).
  size_t maxQueuedBytes = 16 << 20;
};

// An append-only file of lines, opened O_APPEND. Each line goes out whole
// within one system call, so lines never interleave, not even with another
// process's lines in the same file: on a regular file the lines of a batch
// go out together in one write(2), which keeps them just as whole (one call
// per line would cost each request about a microsecond more); elsewhere (a
// pipe, the journal's socket) each line has a write(2) of its own.
//
// Append only queues the line: a thread of the trail's own lays it out and
// writes it, so no caller ever waits for the disk, and a caller makes no
// system call (the one that finds the writer asleep wakes it). The writer
// takes what is queued every kGather at most, so under load it wakes about
// that often and lines reach the file within about kGather; lines still
// queued when the process is killed are lost (WriteOutOnStop has them
// written at an orderly stop).
//
// Rotation by rename is noticed at the next batch, and after a failed write:
// when the path no longer names the open file, a new one is opened (created
// 0600) there. A line written while the file is being moved lands whole in
// the one moved away; a rotation that compresses the old file must leave it
// a moment (logrotate's delaycompress).
//
// A line that cannot be written is lost; the count of lost lines is said on
// reportFd, at most once per reportEvery, and writing resumes with the next
// line that can be written. Thread-safe.
class Trail {
 public:
  static constexpr std::chrono::milliseconds kGather{10};
  // The most bytes of lines that one write takes (a longer line goes alone).
  static constexpr size_t kBytesPerWrite = 1 << 20;

  // A trail on path, opened now (created 0600 if absent), or on standard
  // error for "-". Fails with the open error.
  static Result<std::unique_ptr<Trail>> Open(const std::string& path, TrailOptions options = {});
  // Writes what is queued, then stops the writer.
  ~Trail();

  // Queues one line: laid out by the writer, or a text that ends with a
  // line feed.
  void Append(Line line);
  void Append(std::string line);

  // For a process about to end: has what is queued written now, waiting for
  // that at most wait, and stops the writer (later lines stay queued).
  void WriteOut(std::chrono::steady_clock::duration wait);

 private:
  // Where lines go. Touched only by the writer thread.
  struct Sink {
    std::string name;      // the path, or "-" for standard error
    bool rotates = false;  // a path, looked at again for each batch
    bool regular = false;  // a regular file: a torn line is cut off again
    bool recheck = true;   // look at the path before the next line
    int fd = -1;
    UniqueFd owned;
    dev_t dev = 0;
    ino_t ino = 0;

    Result<void> reopen();
    Result<void> follow();
    // One line by itself; a torn one is cut off again.
    Result<void> write(std::string_view line);
    // Whole lines in one call on a regular file; false when they did not
    // all go (nothing of them is left) or this is no regular file.
    bool writeAll(std::string_view lines);
    void cutBack(ssize_t count);
  };

  Trail(Sink sink, TrailOptions options);
  void queue(Line line);
  void startWriterLocked();  // REQUIRES(mu_)
  void writerLoop();
  void writeBatch(std::vector<Line>& batch);  // the writer, mu_ not held
  // Writes text_, whose lines end at ends_; the count of lines lost, and why.
  size_t writeLaidOut(std::string& why);  // the writer

  void lostLocked(size_t count, std::string why);  // REQUIRES(mu_)
  std::string dueReportLocked();                   // REQUIRES(mu_)
  void report(const std::string& text) const;

  const TrailOptions options_;
  Sink sink_;                // the writer's
  std::string text_;         // the writer's: lines laid out for one write
  std::vector<size_t> ends_;  // the writer's: where each of them ends in text_

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Line> queued_;  // GUARDED_BY(mu_)
  size_t queuedBytes_ = 0;     // GUARDED_BY(mu_)
  bool asleep_ = false;        // GUARDED_BY(mu_): the writer waits for a line
  bool stopping_ = false;      // GUARDED_BY(mu_)
  size_t lost_ = 0;            // GUARDED_BY(mu_): lost since the last report
  std::string lostWhy_;        // GUARDED_BY(mu_): the latest reason
  bool reported_ = false;      // GUARDED_BY(mu_)
  std::chrono::steady_clock::time_point lastReport_;  // GUARDED_BY(mu_)

  std::condition_variable stopped_;
  bool writerDone_ = false;  // GUARDED_BY(mu_): the writer has returned

  std::thread writer_;  // GUARDED_BY(mu_): started with the first line, joined first
};

// The daemon's trail, for every part of the process that records. Install it
// once, at start-up, before any thread that may record is started; it lives
// as long as the process. Installed() is null when there is none (no trail
// was asked for): then nothing is recorded and nothing is even put together.
void Install(std::unique_ptr<Trail> trail);
Trail* Installed();

// Makes SIGTERM and SIGINT (an orderly stop: `systemctl stop`) write out
// the installed trail's queued lines, for a second at most, before the
// process ends by the signal as it would have without. BlockStopSignals
// comes before the process starts any thread: every thread it starts then
// leaves the signals to the one WriteOutOnStop starts, once start-up is
// over, to wait for them. A child the daemon starts has its mask cleared
// by the spawner; and there is no handler, which ThreadSanitizer would hold
// back until the accept loop's next call returns. WriteOutOnStop must come
// from the thread that called
// BlockStopSignals; when it fails (no thread to be had), the signals end
// the process at once again.
void BlockStopSignals();
Result<void> WriteOutOnStop();

}  // namespace vizidu::audit
