/*
 * Checks the frame format byte by byte, using memory files in place of a connection. Writing tests
 * run a writer through written and compare the bytes it left; reading tests feed hand-built input
 * from inputOf to ReadFrame and look at the frame, the error or what stays unread. Both helpers
 * rewind the file, because writing and reading share one file offset.
 */
#include "stream/frame.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "stream/frame_testing.h"

namespace vizidu::stream {
namespace {

// A readable descriptor holding exactly bytes (a memory file, so any size fits).
UniqueFd inputOf(const std::string& bytes) {
  UniqueFd fd(::memfd_create("frame", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  EXPECT_TRUE(WriteAll(fd.get(), bytes).has_value());
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

// Drains fd from its current offset, which shows how far an earlier read got. A read error ends
// the loop just as the end of input does.
std::string remaining(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ReadSome(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Builds the header independently of PutFrameHeader, so a mistake there cannot cancel itself out
// in the comparison.
std::string header(uint32_t length, uint64_t id, uint8_t op) {
  std::string h;
  for (int i = 3; i >= 0; --i) h += static_cast<char>(length >> (8 * i));
  for (int i = 7; i >= 0; --i) h += static_cast<char>(id >> (8 * i));
  h += static_cast<char>(op);
  return h;
}

// Runs write against a memory file and returns the bytes it wrote.
template <class F>
std::string written(F write) {
  UniqueFd fd(::memfd_create("out", MFD_CLOEXEC));
  Result<void> r = write(fd.get());
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return remaining(fd.get());
}

TEST(Frame, WritesExactBytes) {
  EXPECT_EQ(written([](int fd) { return WriteFrame(fd, 0x0102030405060708, kPong, ""); }),
            std::string("\0\0\0\0\x01\x02\x03\x04\x05\x06\x07\x08\x0f", 13));
  // 13 header bytes plus 3 of payload make 16. The length is passed because the literal holds
  // NULs, and the literal is split because \x03 would otherwise take "abc" as further hex digits.
  EXPECT_EQ(written([](int fd) { return WriteFrame(fd, UINT64_MAX, kOpen, "abc"); }),
            std::string("\0\0\0\x03\xff\xff\xff\xff\xff\xff\xff\xff\x03" "abc", 16));
  // A DATA frame without data still carries its 8-byte data header, so the frame length is 8 while
  // the count inside is 0. With "xyz" below they are 11 and 3.
  EXPECT_EQ(written([](int fd) { return WriteData(fd, 9, "", true); }),
            header(8, 9, kData) + std::string("\0\0\0\0\x01\0\0\0", 8));
  EXPECT_EQ(written([](int fd) { return WriteData(fd, 9, "xyz", false); }),
            header(11, 9, kData) + std::string("\0\0\0\x03\0\0\0\0xyz", 11));
}

TEST(Frame, ControlPayloadIsCompactSortedAndEscaped) {
  json::Value v = {{"b", "<a&b>"}, {"a", 16777224}, {"c", "\u2028\u2029"}, {"d", "bad\xff"}};
  std::string want = R"({"a":16777224,"b":"\u003ca\u0026b\u003e","c":"\u2028\u2029","d":"bad\ufffd"})";
  EXPECT_EQ(written([&](int fd) { return WriteControl(fd, 1, kStatOk, v); }),
            header(static_cast<uint32_t>(want.size()), 1, kStatOk) + want);
}

TEST(Frame, ErrorMessageIsCutTo64KiB) {
  // 65535 letters and the first byte of the two-byte character fill the 65536 bytes exactly, so
  // its second byte and "tail" are dropped.
  std::string message = std::string(kMaxErrorMessage - 1, 'a') + "\xc3\xa9" + "tail";
  std::string out = written([&](int fd) { return WriteError(fd, 2, "EIO", message); });
  Result<Frame> frame = ReadFrame(inputOf(out).get());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->Opcode, kError);
  Result<json::Value> v = DecodeControl(*frame);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["errno"], "EIO");
  // The cut split the two-byte character; its first byte reads back as U+FFFD.
  EXPECT_EQ((*v)["message"], std::string(kMaxErrorMessage - 1, 'a') + "\xef\xbf\xbd");
}

TEST(Frame, ReadsAFrameAndLeavesTheNext) {
  // 200 is no value of the Opcode enum: ReadFrame passes unknown opcodes on and leaves judging
  // them to its caller.
  UniqueFd in = inputOf(header(3, UINT64_MAX, 200) + "abc" + header(0, 7, kPing) + "rest");
  Result<Frame> a = ReadFrame(in.get());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->RequestID, UINT64_MAX);
  EXPECT_EQ(a->Opcode, 200);
  EXPECT_EQ(a->Payload, "abc");
  Result<Frame> b = ReadFrame(in.get());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->RequestID, 7u);
  EXPECT_EQ(b->Payload, "");
  EXPECT_EQ(remaining(in.get()), "rest");
}

TEST(Frame, LimitIsCheckedBeforeThePayload) {
  // Exactly the limit must pass and one byte more must fail, which pins the comparison as strictly
  // greater.
  UniqueFd atLimit = inputOf(header(kMaxFrameBytes, 1, kPing) + std::string(kMaxFrameBytes, 'x'));
  Result<Frame> ok = ReadFrame(atLimit.get());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Payload.size(), kMaxFrameBytes);

  UniqueFd over = inputOf(header(kMaxFrameBytes + 1, 1, kPing) + "payload");
  Result<Frame> refused = ReadFrame(over.get());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "incoming frame exceeds the configured limit");
  EXPECT_EQ(remaining(over.get()), "payload");  // not one payload byte consumed

  // Uses its own memory file since written expects the write to succeed.
  UniqueFd out(::memfd_create("out", MFD_CLOEXEC));
  Result<void> w = WriteFrame(out.get(), 1, kData, std::string(kMaxFrameBytes + 1, 'x'));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "outgoing frame exceeds the configured limit");
  EXPECT_EQ(::lseek(out.get(), 0, SEEK_END), 0);  // nothing written
}

TEST(Frame, CleanEndVersusCutFrame) {
  struct Case {
    std::string input;
    bool clean;
  } cases[] = {
      {"", true},
      {std::string("\0\0\0", 3), false},                 // inside the header
      {header(0, 1, kPing).substr(0, 12), false},        // one byte short
      {header(10, 1, kOpen) + "{}", false},              // inside the payload
  };
  // The last row declares 10 payload bytes and supplies 2, so the header is read whole and the
  // failure comes from the payload.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    // The temporary descriptor lives until the end of this full expression, so it is still open
    // while ReadFrame runs.
    Result<Frame> r = ReadFrame(inputOf(c.input).get());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(IsEndOfInput(r.error()), c.clean);
    EXPECT_EQ(r.error().text(), c.clean ? "EOF" : "unexpected EOF");
  }
}

// Of two equal keys the last wins, and a lone surrogate becomes U+FFFD. Other JSON types, text
// after the object and an unfinished object are errors.
TEST(Frame, DecodeControl) {
  struct Case {
    std::string payload;
    bool ok;
    json::Value want;
  } cases[] = {
      {"", true, json::Value::object()},
      {"null", true, json::Value::object()},
      {R"({"a":1,"a":2})", true, {{"a", 2.0}}},
      {R"({"p":"\ud800x"})", true, {{"p", "\xef\xbf\xbdx"}}},
      {"[1]", false, nullptr},
      {R"("s")", false, nullptr},
      {"{} x", false, nullptr},
      {"{", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Frame f;
    f.Payload = c.payload;
    Result<json::Value> v = DecodeControl(f);
    ASSERT_EQ(v.has_value(), c.ok);
    // Failing rows hold nullptr only as a filler; it is never compared.
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    } else {
      EXPECT_FALSE(v.error().text().empty());
    }
  }
}

}  // namespace
}  // namespace vizidu::stream
