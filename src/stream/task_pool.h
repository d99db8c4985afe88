#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vizidu::stream {

// Runs every submitted task at once on its own thread, reusing threads that
// have finished earlier tasks instead of starting one per task. Workers are
// detached and keep only the shared queue alive, so a pool may be destroyed
// while tasks still run (a session ends without waiting for its requests).
// Thread-safe.
class TaskPool {
 public:
  TaskPool();
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Starts task on an idle worker, or on a new one when none is idle. When no
  // thread can be started and no worker exists, runs it on the caller.
  void Submit(std::function<void()> task);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;  // GUARDED_BY(mu)
    int idle = 0;                             // GUARDED_BY(mu): workers waiting for a task
    int workers = 0;                          // GUARDED_BY(mu)
    bool stopping = false;                    // GUARDED_BY(mu)
  };
  static void work(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace vizidu::stream
