// host.read and host.write_atomic over the daemon's real socket, against
// reading the file directly. The server runs in this process (the same code
// as `vizidu serve`); pin the whole process to one CPU with `taskset -c 0`
// so client and server share it, as they would on a busy node.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/unix_socket.h"
#include "dispatch/dispatcher.h"
#include "inventory/inventory.h"
#include "rpcwire/wire.h"
#include "rpc/server.h"

namespace vizidu {
namespace {

constexpr size_t kFileSize = size_t{256} << 20;
constexpr size_t kChunk = size_t{16} << 20;

// One daemon and one 256 MiB file for the whole run.
struct Fixture {
  std::string dir;
  std::string socket;
  std::string file;
  std::string prefix;
  std::shared_ptr<dispatch::RpcDispatcher> dispatcher;

  Fixture() {
    char tmpl[] = "/tmp/vizidu-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    socket = dir + "/vizidu.sock";
    file = dir + "/big";
    prefix = "/tmp/zelvo-vfs-write-poc-bench" + std::to_string(::getpid());
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    for (size_t done = 0; done < kFileSize; done += block.size()) (void)WriteAll(fd.get(), block);

    Result<inventory::Inventory> inv = inventory::New(dir + "/data");
    if (!inv) abort();
    dispatcher = std::make_shared<dispatch::RpcDispatcher>(std::move(*inv));
    Result<std::unique_ptr<rpc::Server>> server = rpc::ListenUnix(socket, dispatcher);
    if (!server) abort();
    std::thread([s = std::move(*server)] { (void)s->Serve(); }).detach();
  }
  ~Fixture() {
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(prefix);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One request; the whole response is read into buf, which is sized once
// for the largest response line.
std::string_view Call(const std::string& line, std::vector<char>& buf) {
  buf.resize(rpcwire::kResponseLimit);
  Result<UniqueFd> conn = DialUnix(fixture().socket);
  if (!conn || !WriteAll(conn->get(), line)) abort();
  size_t have = 0;
  for (;;) {
    ssize_t n = ReadSome(conn->get(), buf.data() + have, buf.size() - have);
    if (n <= 0) return std::string_view(buf.data(), have);
    have += static_cast<size_t>(n);
  }
}

// The bytes of a host.read response: the Base64 text between the quotes of
// content_base64 (it never holds an escape), decoded.
std::string Content(std::string_view response) {
  constexpr std::string_view kKey = "\"content_base64\":\"";
  size_t start = response.find(kKey);
  if (start == std::string::npos) abort();
  start += kKey.size();
  size_t end = response.find('"', start);
  std::optional<std::string> bytes = base64::Decode(response.substr(start, end - start));
  if (!bytes) abort();
  return std::move(*bytes);
}

void BM_DirectRead(benchmark::State& state) {
  UniqueFd fd(::open(fixture().file.c_str(), O_RDONLY | O_CLOEXEC));
  std::string buf(kChunk, '\0');
  for (auto _ : state) {
    for (size_t off = 0; off < kFileSize; off += kChunk) {
      if (PreadFull(fd.get(), buf.data(), kChunk, static_cast<off_t>(off)) != static_cast<ssize_t>(kChunk)) abort();
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_DirectRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole file through host.read in 16 MiB requests, each response decoded
// back to bytes as a client would.
void BM_HostRead(benchmark::State& state) {
  std::vector<char> buf;
  for (auto _ : state) {
    for (size_t off = 0; off < kFileSize; off += kChunk) {
      std::string line = R"({"id":1,"method":"host.read","params":{"path":")" + fixture().file + R"(","offset":)" +
                         std::to_string(off) + R"(,"length":)" + std::to_string(kChunk) + "}}\n";
      std::string bytes = Content(Call(line, buf));
      if (bytes.size() != kChunk) abort();
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_HostRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// A reply that takes a result's text and keeps only its length.
class CountingReply final : public dispatch::Reply {
 public:
  const PeerCredentials& Peer() const override { return peer_; }
  bool Gone() override { return false; }
  void Answer(Result<json::Value>) override { abort(); }
  bool Event(json::Value) override { abort(); }
  bool EventError(const Error&) override { abort(); }
  size_t ResultRoom() override { return rpcwire::kResponseLimit - 32; }
  bool ResultText(std::string_view text, bool) override {
    benchmark::DoNotOptimize(text.data());
    bytes += text.size();
    return true;
  }
  size_t bytes = 0;

 private:
  PeerCredentials peer_;
};

// The server's share of one 16 MiB host.read: the read, the Base64 and the
// result's text, without the socket.
void BM_ReadResponseLine(benchmark::State& state) {
  const json::Value params = {{"path", fixture().file}, {"offset", 0}, {"length", static_cast<int64_t>(kChunk)}};
  for (auto _ : state) {
    CountingReply reply;
    fixture().dispatcher->HostRead(params, reply);
    if (reply.bytes < kChunk) abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_ReadResponseLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 16 MiB host.write_atomic replacing the same file each time.
void BM_HostWriteAtomic(benchmark::State& state) {
  std::string content(kChunk, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const std::string& p = fixture().prefix;
  std::string line = R"({"id":1,"method":"host.write_atomic","params":{"write_prefix":")" + p +
                     R"(","capability":"bench","path":")" + p + R"(/out","content_base64":")" +
                     base64::Encode(content) + "\"}}\n";
  std::vector<char> buf;
  for (auto _ : state) {
    if (Call(line, buf).find("\"atomic\":true") == std::string::npos) abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_HostWriteAtomic)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vizidu

BENCHMARK_MAIN();
