/*
 * Runs FlagSet through tables of argument lists, checking the stored value, the leftover words,
 * the outcome and the diagnostic, and compares the usage text in full. Each case builds a new
 * FlagSet, so no value carries over from one row to the next.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace vizidu {
namespace {

// A row expecting "def" is one where parsing stopped before reaching the flag, so the default
// survives and the unread words, "-socket" included, appear in Args().
TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string socket;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-socket", "/a"}, "/a", {}},
      {{"--socket", "/a"}, "/a", {}},
      {{"-socket=/a"}, "/a", {}},
      {{"--socket=/a=b"}, "/a=b", {}},
      {{"--socket="}, "", {}},
      {{"x", "-socket", "/a"}, "def", {"x", "-socket", "/a"}},  // stops at a non-flag
      {{"--", "-socket", "/a"}, "def", {"-socket", "/a"}},
      {{"-", "-socket"}, "def", {"-", "-socket"}},  // a lone dash is a positional word
  };
  for (const Case& c : cases) {
    FlagSet f("serve");
    // The reference is taken before Parse, so the later comparison also shows that Parse writes
    // into the very string Define returned.
    std::string& socket = f.Define("socket", "def", "unix socket path");
    std::string msg;
    ASSERT_EQ(f.Parse(c.args, &msg), FlagSet::Outcome::kOk) << msg;
    EXPECT_EQ(socket, c.socket);
    EXPECT_EQ(f.Args(), c.rest);
  }
}

// Undefined flags are reported with one dash and without their value, so "--nope=1" yields
// "-nope"; syntax errors quote the argument whole. Help leaves the message empty.
TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"--nope=1"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-socket"}, FlagSet::Outcome::kError, "flag needs an argument: -socket"},
      {{"---socket"}, FlagSet::Outcome::kError, "bad flag syntax: ---socket"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const Case& c : cases) {
    FlagSet f("serve");
    f.Define("socket", "def", "unix socket path");
    std::string msg;
    EXPECT_EQ(f.Parse(c.args, &msg), c.outcome) << c.args[0];
    EXPECT_EQ(msg, c.message);
  }
}

TEST(Flags, Usage) {
  FlagSet f("serve");
  // Defined in reverse name order to show that the output is sorted; the empty default below
  // prints no "(default ...)" part.
  f.Define("socket", "/s", "unix socket path");
  f.Define("data-dir", "", "daemon data directory");
  EXPECT_EQ(f.Usage(),
            "Usage of serve:\n"
            "  -data-dir string\n    \tdaemon data directory\n"
            "  -socket string\n    \tunix socket path (default \"/s\")\n");
}

}  // namespace
}  // namespace vizidu
