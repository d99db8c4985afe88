/*
 * Runs a Server on two pipes with Serve on its own thread, while the test thread plays the client.
 * Each answer is read before the next request is sent, so answers come in a known order although
 * requests run on pool threads. Closing the input's write end makes Serve return, and only then
 * can its thread be joined.
 */
#include "stream/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "stream/frame.h"
#include "stream/frame_testing.h"

namespace vizidu::stream {
namespace {

// The count includes ".", ".." and the descriptor opendir itself holds. These are the same in each
// call, so only differences between counts mean anything.
int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// The end of the input closes every handle still open before Serve returns.
TEST(Server, EndOfInputClosesOpenHandles) {
  // A writable array, because mkstemp replaces the Xs in place with the name it chose.
  char path[] = "/tmp/vizidu-server-test-XXXXXX";
  UniqueFd file(::mkstemp(path));
  ASSERT_TRUE(file.valid());
  file.reset();
  Pipe in = MakePipe().value();
  Pipe out = MakePipe().value();
  // Counted once the temporary file is closed and both pipes exist, so the three handles opened
  // below are the only difference.
  int before = openDescriptors();
  auto server = std::make_shared<Server>(in.read.get(), out.write.get(), "n");
  Error ended = Error::plain("");
  std::thread serving([&] { ended = server->Serve(); });
  json::Value open = {{"node", "n"}, {"environment", "e"}, {"path", path}};
  for (uint64_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(WriteControl(in.write.get(), id, kOpen, open).has_value());
    Result<Frame> answer = ReadFrame(out.read.get());
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->Opcode, kOpenOk) << answer->Payload;
  }
  EXPECT_EQ(openDescriptors(), before + 3);
  in.write.reset();
  serving.join();
  EXPECT_EQ(ended.text(), "EOF");
  EXPECT_EQ(openDescriptors(), before - 1);  // the input's write end is gone too
  ::unlink(path);
}

// The opcode table decodes a payload only for requests that carry a control
// object: PING answers whatever follows it, the others refuse bad JSON.
TEST(Server, DecodesPayloadsAtTheTable) {
  Pipe in = MakePipe().value();
  Pipe out = MakePipe().value();
  auto server = std::make_shared<Server>(in.read.get(), out.write.get(), "n");
  std::thread serving([&] { (void)server->Serve(); });
  // [1] and "x" are valid JSON but not objects, so they are refused just like broken text.
  struct Case {
    uint8_t opcode;
    std::string payload;
    uint8_t answer;
  } cases[] = {
      {kPing, "not json", kPong}, {kPing, "", kPong},     {kHello, "not json", kError},
      {kOpen, "[1]", kError},     {kStat, "{", kError},   {kClose, "\"x\"", kError},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    ASSERT_TRUE(WriteFrame(in.write.get(), ++id, c.opcode, c.payload).has_value());
    Result<Frame> answer = ReadFrame(out.read.get());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->RequestID, id);
    EXPECT_EQ(answer->Opcode, c.answer) << answer->Payload;
    if (c.answer == kError) {
      EXPECT_EQ(json::Member(DecodeControl(*answer).value(), "errno")->get<std::string>(), "EIO");
    }
  }
  in.write.reset();
  serving.join();
}

}  // namespace
}  // namespace vizidu::stream
