#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vizidu::host {

// A fresh directory under /tmp that stands in for the temporary root, so
// tests claim prefixes without touching the real /tmp names.
class ScopedRoot {
 public:
  ScopedRoot() {
    char tmpl[] = "/tmp/vizidu-host-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScopedRoot() { std::filesystem::remove_all(path_); }
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

}  // namespace vizidu::host
