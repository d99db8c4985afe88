/*
 * Compares the buffer's text with one built straight from the whole input, for sizes at and around
 * the limit and for chunks from one byte to more than the limit.
 */
#include "execrunner/head_tail_buffer.h"

#include <gtest/gtest.h>

namespace vizidu::execrunner {
namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 26 term shifts each row of letters, 'a' at 0 but 'b' at 26, so a cut misplaced by 26
  // bytes still shows.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST(HeadTailBuffer, KeepsWholeUpToLimitThenHeadAndTail) {
  constexpr size_t kKeep = HeadTailBuffer::kKeep;
  struct Case {
    size_t size;
    size_t chunk;
  } cases[] = {
      {0, 1},           {100, 7},           {2 * kKeep, 4096},         {2 * kKeep + 1, 2 * kKeep + 1},
      {2 * kKeep + 1, 1}, {5 * kKeep + 13, 1000}, {40 * kKeep, 3 * kKeep + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in chunks of " + std::to_string(c.chunk));
    std::string all = pattern(c.size);
    HeadTailBuffer b;
    for (size_t i = 0; i < all.size(); i += c.chunk) b.Append(std::string_view(all).substr(i, c.chunk));
    std::string want = all;
    if (c.size > 2 * kKeep) {
      want = all.substr(0, kKeep) + "\n[... " + std::to_string(c.size - 2 * kKeep) + " bytes left out ...]\n" +
             all.substr(c.size - kKeep);
    }
    EXPECT_EQ(b.Text(), want);
  }
}

TEST(HeadTailBuffer, JoinLineStartsOnItsOwnLine) {
  HeadTailBuffer b;
  // The head ends in a newline, so Text adds none. In all 2 * kKeep + 10 bytes go in, which leaves
  // 10 out.
  b.Append(std::string(HeadTailBuffer::kKeep - 1, 'x') + "\n");
  b.Append(std::string(HeadTailBuffer::kKeep + 10, 'y'));
  EXPECT_NE(b.Text().find("x\n[... 10 bytes left out ...]\ny"), std::string::npos);
}

}  // namespace
}  // namespace vizidu::execrunner
