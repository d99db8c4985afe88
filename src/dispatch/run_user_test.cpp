/*
 * Checks user lookup against the host's real databases, and the RunUser methods on hand-made
 * values that need no such users to exist. Root serves as the known entry because its uid is
 * fixed, while its name and home are read from the database instead of assumed. Errors and
 * successes are both flattened to text, so one comparison covers either outcome.
 */
#include "dispatch/run_user.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace vizidu::dispatch {
namespace {

using namespace std::string_literals;

// The outcome of a lookup as one text: the ids and entry, or the error.
std::string Looked(std::string_view user) {
  // An entry adds its name and home after the groups, so a bare uid's text ends at the word
  // "groups".
  Result<HostUser> u = lookUpHostUser(user);
  if (!u) return u.error().kind() + ": " + u.error().text();
  std::string text = std::to_string(u->ids.uid) + ":" + std::to_string(u->ids.gid) + " groups";
  for (gid_t g : u->ids.groups) text += " " + std::to_string(g);
  if (u->hasEntry) text += " " + u->name + " " + u->home;
  return text;
}

TEST(LookUpHostUser, NamesNumbersAndWhatIsNoUser) {
  passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  std::string rootText = Looked(root->pw_name);
  EXPECT_TRUE(rootText.starts_with("0:0 groups 0")) << rootText;
  EXPECT_TRUE(rootText.ends_with(" "s + root->pw_name + " " + root->pw_dir)) << rootText;
  // The uid, with or without leading zeros, must lead to the same entry as the name.
  EXPECT_EQ(Looked("0"), rootText);
  EXPECT_EQ(Looked("000"), rootText);
  // The next check needs a uid that has no entry on this host, so that is made sure of first.
  ASSERT_EQ(::getpwuid(3999999999u), nullptr);
  EXPECT_EQ(Looked("3999999999"), "3999999999:3999999999 groups");
  // The cases cover a missing name, the uid value setresuid reserves, a number too large for 64
  // bits, a name with a NUL after "root", which must not pass as root, and two texts that are not
  // all digits.
  struct Case {
    std::string user;
  } unknown[] = {{"vizidu-no-such-user"}, {"4294967295"}, {"99999999999999999999"}, {"root\0x"s}, {"-1"}, {" 0"}};
  for (const Case& c : unknown) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(Looked(c.user), "KeyError: unknown user: " + c.user);
  }
}

TEST(RunUser, EnvironmentComesFromTheEntryOrHasNoUserVariables) {
  const std::vector<std::string> base = {"HOME=/root", "PATH=/bin", "USER=root", "SHELL=/bin/bash", "LOGNAME=root"};
  RunUser entry{"alice", HostUser{{1000, 1000, {1000}}, true, "alice", "/home/alice", "/bin/zsh"}};
  // The merged list comes back sorted by name, unlike base, so the expected entries are in that
  // order.
  EXPECT_EQ(entry.Environment(base), (std::vector<std::string>{"HOME=/home/alice", "LOGNAME=alice", "PATH=/bin",
                                                               "SHELL=/bin/zsh", "USER=alice"}));
  RunUser bare{"4000", HostUser{{4000, 4000, {}}, false, "", "", ""}};
  // Root's four user variables must not leak into the run of a uid that has no entry of its own to
  // replace them.
  EXPECT_EQ(bare.Environment(base), (std::vector<std::string>{"PATH=/bin"}));
  EXPECT_EQ(bare.Home(), std::optional<std::string>(""));
  RunUser container{"alice", std::nullopt};
  // Compared with base in its original order: a container run gets the list untouched, not merged.
  EXPECT_EQ(container.Environment(base), base);
  EXPECT_EQ(container.Home(), std::nullopt);
  EXPECT_EQ(container.Switch(), std::nullopt);
  // Apart per user, and on the host per uid too.
  EXPECT_NE(entry.CacheKey(), container.CacheKey());
  EXPECT_NE(entry.CacheKey(), bare.CacheKey());
}

TEST(ReadRunUser, AbsentNullOrAString) {
  // The same unknown name is accepted with onHost false and refused with it true, which shows that
  // only a host run consults the database.
  struct Case {
    std::string params;
    bool onHost;
    std::string want;  // the user asked for, "none", or the error
  } cases[] = {
      {R"({})", true, "none"},
      {R"({"user":null})", true, "none"},
      {R"({"user":"0"})", true, "0"},
      {R"({"user":"no-such-user-in-the-host"})", false, "no-such-user-in-the-host"},
      {R"({"user":"no-such-user-in-the-host"})", true, "KeyError: unknown user: no-such-user-in-the-host"},
      {R"({"user":""})", false, "ValueError: user must be a non-empty string"},
      {R"({"user":5})", true, "ValueError: user must be a non-empty string"},
      {R"({"user":["root"]})", true, "ValueError: user must be a non-empty string"},
      {R"({"user":false})", false, "ValueError: user must be a non-empty string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Result<std::optional<RunUser>> user = readRunUser(json::Parse(c.params).value(), c.onHost);
    std::string got = !user ? user.error().kind() + ": " + user.error().text() : *user ? (*user)->requested : "none";
    EXPECT_EQ(got, c.want);
    // A user that was read carries a host entry exactly when the run is on the host.
    if (user && *user) {
      EXPECT_EQ((*user)->host.has_value(), c.onHost);
    }
  }
}

}  // namespace
}  // namespace vizidu::dispatch
