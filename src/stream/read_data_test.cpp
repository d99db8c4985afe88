/*
 * Checks that spliced and pread file data go out as the same DATA frame, and that a spliced frame
 * keeps its announced length when the file shrinks before the write. Outputs are mostly memfds, so
 * a whole frame can be read back and compared with one built by WriteData. The grown-pipe test
 * drains its output on a second thread instead.
 */
#include "stream/read_data.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/testing.h"
#include "stream/frame.h"
#include "stream/frame_testing.h"

namespace vizidu::stream {
namespace {

UniqueFd memoryFile(const std::string& content) {
  UniqueFd fd(::memfd_create("data", MFD_CLOEXEC));
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, so it cannot be used in
  // a function that returns one.
  EXPECT_TRUE(WriteAll(fd.get(), content).has_value());
  return fd;
}

std::string contentOf(int fd) {
  // Seeking to the end yields the size and leaves the offset there; pread then reads from 0
  // whatever the offset is.
  std::string out(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // i * 7 alone repeats every 256 bytes, so all 4096-byte pages would look alike. Adding i / 4096
  // makes neighbouring pages differ: byte 0 is 0, byte 4096 is 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 4096);
  return s;
}

// The frame a DATA answer must be, byte for byte.
std::string dataFrame(uint64_t id, std::string_view data, bool end) {
  UniqueFd out(::memfd_create("want", MFD_CLOEXEC));
  EXPECT_TRUE(WriteData(out.get(), id, data, end).has_value());
  return contentOf(out.get());
}

TEST(ReadData, BothFormsWriteTheSameFrame) {
  std::string content = pattern((3 << 20) + 100);
  UniqueFd file = memoryFile(content);
  // The content is 3145828 bytes: {100, 16 << 20} is cut to 3145728, offset 4095 starts one byte
  // before a 4096 boundary, and the last case starts at the end and expects no data.
  struct Case {
    off_t offset;
    size_t length;
  } cases[] = {{0, 1}, {0, content.size()}, {4095, 2 << 20}, {100, 16 << 20}, {static_cast<off_t>(content.size()), 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string want = content.substr(std::min<size_t>(c.offset, content.size()), c.length);
    std::unique_ptr<ReadData> spliced = ReadData::Splice(file.get(), c.offset, c.length);
    ASSERT_TRUE(spliced);
    Result<std::unique_ptr<ReadData>> read = ReadData::Pread(file.get(), c.offset, c.length);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(spliced->size(), want.size());
    EXPECT_EQ((*read)->size(), want.size());
    for (ReadData* d : {spliced.get(), read->get()}) {
      UniqueFd out(::memfd_create("out", MFD_CLOEXEC));
      ASSERT_TRUE(d->WriteDataFrame(out.get(), 42, true).has_value());
      EXPECT_EQ(contentOf(out.get()), dataFrame(42, want, true));
    }
  }
}

TEST(ReadData, SplicedCountHoldsWhenTheFileShrinks) {
  std::string content = pattern(1 << 20);
  UniqueFd file = memoryFile(content);
  std::unique_ptr<ReadData> spliced = ReadData::Splice(file.get(), 0, content.size());
  ASSERT_TRUE(spliced);
  ASSERT_EQ(::ftruncate(file.get(), 10), 0);
  ASSERT_EQ(::pwrite(file.get(), "overwrite!", 10, 0), 10);
  // The frame still carries exactly the bytes its header announces.
  UniqueFd out(::memfd_create("out", MFD_CLOEXEC));
  ASSERT_TRUE(spliced->WriteDataFrame(out.get(), 1, false).has_value());
  std::string got = contentOf(out.get());
  // Only the length and the header are compared: 1048576 data bytes are still due, but their
  // values may have changed with the file.
  ASSERT_EQ(got.size(), kHeaderBytes + kDataHeaderBytes + content.size());
  EXPECT_EQ(got.substr(0, kHeaderBytes + kDataHeaderBytes),
            dataFrame(1, content, false).substr(0, kHeaderBytes + kDataHeaderBytes));
}

// The same through a grown pipe, from a file on disk whose pages leave the
// page cache when it is cut: the frame still has every byte it announces.
TEST(ReadData, SplicedFrameIntoAGrownPipeKeepsItsLengthWhenTheFileShrinks) {
  vizidu::testing::TempDir dir;
  const std::string path = dir.file("file");
  std::string content = pattern(3 << 20);
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(WriteAll(file.get(), content).has_value());
  std::unique_ptr<ReadData> spliced = ReadData::Splice(file.get(), 0, content.size());
  ASSERT_TRUE(spliced);
  ASSERT_EQ(::ftruncate(file.get(), 0), 0);
  ASSERT_EQ(::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
  ASSERT_EQ(::pwrite(file.get(), "overwrite!", 10, 0), 10);

  Pipe out = MakePipe().value();
  GrowPipe(out.write.get());
  std::string got;
  // Drains the pipe during the write, which would block once the unread bytes fill the pipe.
  std::thread reader([&] {
    char buf[1 << 16];
    ssize_t n;
    while ((n = ReadSome(out.read.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  // Asserted only after the join, because returning early would destroy a joinable thread and
  // terminate the program. Closing the write end is what ends the reader's loop.
  Result<void> written = spliced->WriteDataFrame(out.write.get(), 1, false);
  out.write.reset();
  reader.join();
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(got.size(), kHeaderBytes + kDataHeaderBytes + content.size());
  EXPECT_EQ(got.substr(0, kHeaderBytes + kDataHeaderBytes),
            dataFrame(1, content, false).substr(0, kHeaderBytes + kDataHeaderBytes));
}

TEST(ReadData, GrowPipeReachesTheSystemLimit) {
  Pipe p = MakePipe().value();
  GrowPipe(p.write.get());
  unsigned long max = 0;
  FILE* f = ::fopen("/proc/sys/fs/pipe-max-size", "re");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(::fscanf(f, "%lu", &max), 1);
  ::fclose(f);
  // F_GETPIPE_SZ reports the capacity in bytes, the same unit as pipe-max-size.
  EXPECT_EQ(static_cast<unsigned long>(::fcntl(p.write.get(), F_GETPIPE_SZ)), max);
  // Not a pipe: left alone, no failure.
  UniqueFd mem(::memfd_create("plain", MFD_CLOEXEC));
  GrowPipe(mem.get());
}

}  // namespace
}  // namespace vizidu::stream
