#include "dispatch/container_records.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vizidu::dispatch {
namespace {

using Forgotten = std::vector<std::pair<std::string, std::string>>;

TEST(ContainerRecords, OneRecordPerIdGoingWithItsContainerAndPastTheBound) {
  Forgotten forgotten;
  ContainerRecords known([&](std::string_view name, std::string_view keep) { forgotten.emplace_back(name, keep); }, 3);
  std::shared_ptr<ContainerPlacer> a = known.Seen("a", "id-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(known.Seen("a", "id-a"), a);  // the same container: the same record
  EXPECT_EQ(forgotten, (Forgotten{{"a", "id-a"}, {"a", "id-a"}}));  // activations of other containers named a go
  ASSERT_TRUE(known.Seen("b", "id-b"));
  known.MarkShellLess("id-a");
  known.MarkShellLess("id-unseen");  // makes no record
  EXPECT_TRUE(known.ShellLess("id-a"));
  EXPECT_FALSE(known.ShellLess("id-b"));
  EXPECT_FALSE(known.ShellLess("id-unseen"));
  EXPECT_EQ(known.Size(), 2u);

  // Made anew under its name: the old record goes, the new one starts afresh.
  std::shared_ptr<ContainerPlacer> a2 = known.Seen("a", "id-a2");
  EXPECT_NE(a2, a);
  EXPECT_FALSE(known.ShellLess("id-a"));
  EXPECT_FALSE(known.ShellLess("id-a2"));
  // Gone.
  forgotten.clear();
  EXPECT_EQ(known.Seen("b", ""), nullptr);
  EXPECT_EQ(forgotten, (Forgotten{{"b", ""}}));
  EXPECT_EQ(known.Size(), 1u);

  // The least recently seen goes first, its activations with it.
  ASSERT_TRUE(known.Seen("c", "id-c") && known.Seen("d", "id-d") && known.Seen("a", "id-a2"));
  known.MarkShellLess("id-a2");
  forgotten.clear();
  ASSERT_TRUE(known.Seen("e", "id-e"));
  EXPECT_EQ(forgotten, (Forgotten{{"e", "id-e"}, {"c", ""}}));
  EXPECT_EQ(known.Size(), 3u);
  EXPECT_TRUE(known.ShellLess("id-a2"));
  EXPECT_NE(known.Seen("c", "id-c"), nullptr);  // a new record
  EXPECT_EQ(known.Size(), 3u);                  // d went
}

TEST(ContainerRecords, TheShellLessMarkExpires) {
  using Clock = ContainerRecords::Clock;
  const auto age = std::chrono::milliseconds(300);
  ContainerRecords known([](std::string_view, std::string_view) {}, ContainerRecords::kMostRecords, age);
  ASSERT_TRUE(known.Seen("a", "id-a"));
  Clock::time_point marked = Clock::now();
  known.MarkShellLess("id-a");
  bool held = known.ShellLess("id-a");
  EXPECT_TRUE(held || Clock::now() - marked >= age);  // a machine stalled that long proves nothing
  std::this_thread::sleep_for(age + std::chrono::milliseconds(100));
  EXPECT_FALSE(known.ShellLess("id-a"));
  known.MarkShellLess("id-a");  // found again: a fresh age
  marked = Clock::now();
  held = known.ShellLess("id-a");
  EXPECT_TRUE(held || Clock::now() - marked >= age);
}

}  // namespace
}  // namespace vizidu::dispatch
