#pragma once

#include <pthread.h>

#include <functional>
#include <stdexcept>

namespace vizidu::testing {

// Runs f to completion on a thread with the given stack size: code that
// recursed once per nesting level would overflow it at the reader's depth cap.
inline void RunOnStack(size_t stackSize, const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  int err = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f));
  pthread_attr_destroy(&attr);
  if (err != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);
}

}  // namespace vizidu::testing
