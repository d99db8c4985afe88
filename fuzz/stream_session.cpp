// A whole stream session with its task threads: frames in on one pipe,
// answers out on another. Every request the session takes is answered by
// exactly one whole frame with its request ID, and the output is nothing
// but whole frames. Paths stay inside a small fixture tree, in a private
// directory made at start: the inputs name it by a placeholder, which each
// frame has replaced before the session sees it.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/fd.h"
#include "check.h"
#include "stream/control.h"
#include "stream/frame.h"
#include "stream/server.h"

using namespace vizidu;
using namespace vizidu::stream;

namespace {

// How the inputs (and the seeds) name the fixture tree.
constexpr std::string_view kPlaceholder = "/tmp/vizidu-fuzz-stream";
// The fixture tree itself, made by LLVMFuzzerInitialize.
std::string root;

// The whole frames at the front of bytes; *rest is what follows them.
std::vector<Frame> SplitFrames(std::string_view bytes, std::string_view* rest) {
  std::vector<Frame> frames;
  while (bytes.size() >= kHeaderBytes) {
    uint64_t length = BigEndian(bytes.substr(0, 4));
    if (length > kMaxFrameBytes || bytes.size() < kHeaderBytes + length) break;
    frames.push_back({BigEndian(bytes.substr(4, 8)), static_cast<uint8_t>(bytes[12]),
                      std::string(bytes.substr(kHeaderBytes, length))});
    bytes.remove_prefix(kHeaderBytes + length);
  }
  *rest = bytes;
  return frames;
}

bool Allowed(const json::Value& path) {
  if (!path.is_string()) return true;
  const std::string& p = path.get_ref<const std::string&>();
  // Relative paths and NUL bytes are refused before any file is touched.
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) return true;
  return (p == root || p.starts_with(root + "/")) && p.find("/..") == std::string::npos;
}

// Whether every path the requests name lies in the fixture tree.
bool StaysInFixture(const std::vector<Frame>& frames) {
  for (const Frame& f : frames) {
    if (f.Opcode != kOpen && f.Opcode != kStat && f.Opcode != kList) continue;
    Result<json::Value> v = DecodeControl(f);
    if (!v) continue;
    if (const json::Value* p = json::Member(*v, "path"); p && !Allowed(*p)) return false;
    if (const json::Value* ps = json::Member(*v, "paths"); ps && ps->is_array()) {
      for (const json::Value& p : *ps) {
        if (!Allowed(p)) return false;
      }
    }
  }
  return true;
}

// The threads of this process, from /proc.
int ThreadCount() {
  UniqueFd fd(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  char buf[1024];
  ssize_t n = fd.valid() ? ReadSome(fd.get(), buf, sizeof buf - 1) : -1;
  FUZZ_CHECK(n > 0);
  buf[n] = 0;
  // Field 20, counted after the command name's closing parenthesis.
  const char* p = strrchr(buf, ')');
  for (int field = 2; p != nullptr && field < 20; ++field) p = strchr(p + 1, ' ');
  FUZZ_CHECK(p != nullptr);
  return atoi(p + 1);
}

// Points the frames' placeholder at the fixture tree; the input as the
// session reads it, trailing bytes included.
std::string Relocate(std::vector<Frame>& frames, std::string_view trailing) {
  std::string out;
  for (Frame& f : frames) {
    for (size_t at = 0; (at = f.Payload.find(kPlaceholder, at)) != std::string::npos; at += root.size()) {
      f.Payload.replace(at, kPlaceholder.size(), root);
    }
    char header[kHeaderBytes];
    PutFrameHeader(header, static_cast<uint32_t>(f.Payload.size()), f.RequestID, f.Opcode);
    out.append(header, kHeaderBytes);
    out += f.Payload;
  }
  out += trailing;
  return out;
}

// Only ever in the fresh private tree, so nothing there can be a link.
void WriteFile(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  FUZZ_CHECK(fd.valid() && WriteAll(fd.get(), text).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The feeder may write into a session that has stopped reading.
  ::signal(SIGPIPE, SIG_IGN);
  root = PrivateTempDir("stream");
  FUZZ_CHECK(::mkdir((root + "/sub").c_str(), 0755) == 0);
  WriteFile(root + "/a", "alpha\n");
  WriteFile(root + "/empty", "");
  WriteFile(root + "/sub/b", std::string(70000, 'b'));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int threadsBefore = ThreadCount();
  std::string_view trailing;
  std::vector<Frame> requests = SplitFrames(AsText(data, size), &trailing);
  const std::string in = Relocate(requests, trailing);
  if (!StaysInFixture(requests)) return 0;

  Result<Pipe> input = MakePipe();
  Result<Pipe> output = MakePipe();
  FUZZ_CHECK(input && output);
  std::string answers;
  std::thread drain([&] {
    char buf[65536];
    for (ssize_t n; (n = ReadSome(output->read.get(), buf, sizeof buf)) > 0;) answers.append(buf, static_cast<size_t>(n));
  });
  std::thread feed([&] {
    (void)WriteAll(input->write.get(), in);
    input->write.reset();
  });
  auto server = std::make_shared<Server>(input->read.get(), output->write.get(), "n");
  Error ended = server->Serve();
  std::weak_ptr<Server> alive = server;
  server.reset();
  while (!alive.expired()) std::this_thread::yield();  // running tasks hold it
  // A session that stopped early leaves the feeder blocked on a full pipe.
  input->read.reset();
  feed.join();
  output->write.reset();
  drain.join();
  // The task threads end on their own once the session is gone; what they
  // hold is only freed then, so wait for them before the leak check.
  while (ThreadCount() > threadsBefore) std::this_thread::sleep_for(std::chrono::microseconds(50));

  std::string_view rest;
  std::vector<Frame> out = SplitFrames(answers, &rest);
  FUZZ_CHECK(rest.empty());
  FUZZ_CHECK(out.size() <= requests.size());
  if (ended.text() == "max in flight exceeded") {
    FUZZ_CHECK(out.size() < requests.size());
  } else {
    FUZZ_CHECK(out.size() == requests.size());
  }
  // The answers are those of the first out.size() requests, in any order.
  std::map<uint64_t, int> pending;
  for (size_t i = 0; i < out.size(); ++i) ++pending[requests[i].RequestID];
  for (const Frame& f : out) {
    FUZZ_CHECK(--pending[f.RequestID] >= 0);
    FUZZ_CHECK(f.Opcode == kHelloOk || f.Opcode == kOpenOk || f.Opcode == kData || f.Opcode == kStatOk ||
               f.Opcode == kListOk || f.Opcode == kCloseOk || f.Opcode == kError || f.Opcode == kPong);
    if (f.Opcode == kError) {
      Result<json::Value> e = DecodeControl(f);
      FUZZ_CHECK(e && json::Member(*e, "errno") && json::Member(*e, "message"));
    } else if (f.Opcode != kData && f.Opcode != kPong) {
      FUZZ_CHECK(DecodeControl(f).has_value());
    }
  }
  return 0;
}
