// Client side of the large-transfer benchmarks (bench/transfer.sh).
//
//   host_client write SOCKET PREFIX BASE64_FILE N   N host.write_atomic round trips of the
//                                                  Base64 text in BASE64_FILE onto PREFIX/out;
//                                                  prints the milliseconds of each
//   host_client read SOCKET FILE BYTES              host.read of BYTES in 16 MiB requests,
//                                                  cycling over FILE, each answer decoded
//                                                  back to bytes; prints MB/s
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "base/fd.h"
#include "base/unix_socket.h"

namespace {

// Both modes build a JSON request line by plain concatenation, pass it to Call for one round trip
// on a new connection, and search the raw answer for a marker instead of parsing it. Write
// prepares its line once and times every round separately, stopping at the first failure. Read
// times its whole loop, Base64 decoding included, and reports a single rate.
constexpr size_t kChunk = size_t{16} << 20;

double Millis(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One request line; the whole answer is read into answer.
bool Call(const char* socketPath, const std::string& line, std::string& answer) {
  auto conn = vizidu::DialUnix(socketPath);
  if (!conn || !vizidu::WriteAll(conn->get(), line)) return false;
  answer.clear();
  char buf[1 << 16];
  ssize_t n;
  while ((n = vizidu::ReadSome(conn->get(), buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  return !answer.empty();
}

int Write(const char* socketPath, const std::string& prefix, const char* textFile, int rounds) {
  std::ifstream in(textFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The prefix and the file's text go in unescaped, so neither may hold a quote, a backslash or a
  // line break.
  std::string line = R"({"id":1,"method":"host.write_atomic","params":{"write_prefix":")" + prefix +
                     R"(","capability":"bench","path":")" + prefix + R"(/out","content_base64":")" + text.str() +
                     "\"}}\n";
  std::string answer;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!Call(socketPath, line, answer) || answer.find("\"atomic\":true") == std::string::npos) {
      fprintf(stderr, "write failed: %.200s\n", answer.c_str());
      return 1;
    }
    // The time covers connecting, sending, the full answer and the marker search, but not loading
    // the file.
    printf("%.2f\n", Millis(start));
  }
  return 0;
}

int Read(const char* socketPath, const std::string& file, size_t bytes) {
  std::string answer;
  size_t total = 0;
  auto start = std::chrono::steady_clock::now();
  // BYTES is rounded up to whole chunks: 20 MiB makes two requests, 32 MiB in all.
  for (size_t done = 0; done < bytes; done += kChunk) {
    // The offset wraps at 256 MiB, so the 17th request starts at 0 again; FILE needs at least that
    // size for every chunk to be full.
    std::string line = R"({"id":1,"method":"host.read","params":{"path":")" + file + R"(","offset":)" +
                       std::to_string(done % (size_t{256} << 20)) + R"(,"length":)" + std::to_string(kChunk) + "}}\n";
    if (!Call(socketPath, line, answer)) return 1;
    constexpr std::string_view kKey = "\"content_base64\":\"";
    size_t from = answer.find(kKey);
    if (from == std::string::npos) {
      fprintf(stderr, "read failed: %.200s\n", answer.c_str());
      return 1;
    }
    from += kKey.size();
    auto content = vizidu::base64::Decode(std::string_view(answer).substr(from, answer.find('"', from) - from));
    if (!content) return 1;
    total += content->size();
  }
  // Bytes / 1e3 / ms equals MB/s: 16777216 bytes in 10 ms print as 1678.
  printf("%.0f MB/s (%zu bytes)\n", static_cast<double>(total) / 1e3 / Millis(start), total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "write") == 0) return Write(argv[2], argv[3], argv[4], atoi(argv[5]));
  if (argc == 5 && strcmp(argv[1], "read") == 0) return Read(argv[2], argv[3], strtoull(argv[4], nullptr, 10));
  fprintf(stderr, "usage: host_client write SOCKET PREFIX BASE64_FILE N | read SOCKET FILE BYTES\n");
  return 2;
}
