#pragma once

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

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

// A fresh directory under /tmp for one test, removed with all it holds when
// the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vizidu-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + ::strerror(errno));
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;  // a test's own failure says more than this one would
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vizidu::testing
