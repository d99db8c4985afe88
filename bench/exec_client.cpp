// Client side of the exec benchmarks.
//
//   exec_client spawn SECONDS           posix_spawn+waitpid of /bin/true: spawns/s (the floor)
//   exec_client raw BYTES               read `head -c BYTES /dev/zero | cat` through a pipe: MB/s
//   exec_client stream SOCKET BYTES     exec.stream of the same command, each event
//                                       decoded from JSON and Base64: MB/s
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "base/base64.h"
#include "base/fd.h"
#include "base/unix_socket.h"

extern char** environ;

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Spawn(double seconds) {
  auto start = std::chrono::steady_clock::now();
  long n = 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  while (Seconds(start) < seconds) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return 1;
    int status;
    waitpid(pid, &status, 0);
    ++n;
  }
  printf("spawn: %.0f/s\n", static_cast<double>(n) / Seconds(start));
  return 0;
}

int Raw(const char* bytes) {
  std::string cmd = std::string("head -c ") + bytes + " /dev/zero | cat";
  auto start = std::chrono::steady_clock::now();
  FILE* f = popen(cmd.c_str(), "r");
  std::string buf(1 << 16, '\0');
  size_t total = 0, n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) total += n;
  pclose(f);
  printf("raw pipe: %.0f MB/s (%zu bytes)\n", static_cast<double>(total) / 1e6 / Seconds(start), total);
  return 0;
}

// Pulls "data_base64":"..." out of each event line without a full JSON parse
// of the payload; the daemon writes members in byte order, so it comes first.
int Stream(const char* socketPath, const char* bytes) {
  auto conn = vizidu::DialUnix(socketPath);
  if (!conn) return 1;
  std::string req = std::string(R"({"id":1,"method":"exec.stream","params":{"command":["sh","-c","head -c )") + bytes +
                    R"( /dev/zero"]}})" + "\n";
  auto start = std::chrono::steady_clock::now();
  if (!vizidu::WriteAll(conn->get(), req)) return 1;
  std::string buf, line;
  size_t total = 0;
  std::string chunk(1 << 20, '\0');
  bool done = false;
  while (!done) {
    ssize_t n = vizidu::ReadSome(conn->get(), chunk.data(), chunk.size());
    if (n <= 0) break;
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t pos = 0, lf;
    while ((lf = buf.find('\n', pos)) != std::string::npos) {
      std::string_view l(buf.data() + pos, lf - pos);
      constexpr std::string_view key = "{\"data_base64\":\"";
      if (l.starts_with(key)) {
        size_t end = l.find('"', key.size());
        auto data = vizidu::base64::Decode(l.substr(key.size(), end - key.size()));
        total += data ? data->size() : 0;
      } else {
        done = true;
      }
      pos = lf + 1;
    }
    buf.erase(0, pos);
  }
  printf("exec.stream: %.0f MB/s (%zu bytes)\n", static_cast<double>(total) / 1e6 / Seconds(start), total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "spawn") == 0) return Spawn(atof(argv[2]));
  if (argc == 3 && strcmp(argv[1], "raw") == 0) return Raw(argv[2]);
  if (argc == 4 && strcmp(argv[1], "stream") == 0) return Stream(argv[2], argv[3]);
  fprintf(stderr, "usage: exec_client spawn SECONDS | raw BYTES | stream SOCKET BYTES\n");
  return 2;
}
