#include "stream/task_pool.h"

#include <system_error>
#include <thread>

namespace vizidu::stream {

TaskPool::TaskPool() : state_(std::make_shared<State>()) {}

TaskPool::~TaskPool() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stopping = true;
  state_->ready.notify_all();
}

void TaskPool::Submit(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->queue.push_back(std::move(task));
  if (state_->queue.size() <= static_cast<size_t>(state_->idle)) {
    state_->ready.notify_one();
    return;
  }
  try {
    std::thread(work, state_).detach();
    ++state_->workers;
    return;
  } catch (const std::system_error&) {
    // Out of threads: a busy worker takes the task when it is done.
  }
  if (state_->workers > 0) return;
  std::function<void()> inline_task = std::move(state_->queue.back());
  state_->queue.pop_back();
  lock.unlock();
  inline_task();
}

void TaskPool::work(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> lock(state->mu);
  for (;;) {
    ++state->idle;
    state->ready.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
    --state->idle;
    if (state->queue.empty()) break;  // stopping, and nothing left to run
    std::function<void()> task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured before waiting again
    lock.lock();
  }
  --state->workers;
}

}  // namespace vizidu::stream
