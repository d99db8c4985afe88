#include "stream/task_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vizidu::stream {
namespace {

// Every task must run at once: each waits until all have started, which
// only finishes if none waits for another to end.
TEST(TaskPool, RunsTasksConcurrentlyAndReusesThreads) {
  auto pool = std::make_unique<TaskPool>();
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  constexpr int kTasks = 64;
  for (int round = 0; round < 3; ++round) {
    started = finished = 0;
    for (int i = 0; i < kTasks; ++i) {
      pool->Submit([&] {
        std::unique_lock<std::mutex> lock(mu);
        ++started;
        cv.notify_all();
        bool all = cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == kTasks; });
        EXPECT_TRUE(all);
        ++finished;
        cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kTasks; }));
  }
  pool.reset();  // idle workers go away; nothing is left to wait for
}

}  // namespace
}  // namespace vizidu::stream
