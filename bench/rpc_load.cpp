// Load client for the daemon's socket: N threads each send one request line
// per connection, as the relay does, for a fixed time; prints requests/s.
//
//   rpc_load SOCKET CLIENTS SECONDS 'REQUEST LINE'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/unix_socket.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: rpc_load SOCKET CLIENTS SECONDS REQUEST\n");
    return 2;
  }
  std::string socketPath = argv[1];
  int clients = atoi(argv[2]);
  double seconds = atof(argv[3]);
  std::string request = std::string(argv[4]) + "\n";
  std::atomic<long> done{0}, failed{0};
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::string answer(1 << 16, '\0');
      while (std::chrono::steady_clock::now() < until) {
        auto conn = vizidu::DialUnix(socketPath);
        if (!conn || !vizidu::WriteAll(conn->get(), request)) {
          ++failed;
          continue;
        }
        ssize_t n;
        size_t total = 0;
        while ((n = vizidu::ReadSome(conn->get(), answer.data(), answer.size())) > 0) total += static_cast<size_t>(n);
        total > 0 ? ++done : ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  printf("clients=%d requests/s=%.0f failed=%ld\n", clients, static_cast<double>(done) / seconds, failed.load());
  return failed > 0 ? 1 : 0;
}
