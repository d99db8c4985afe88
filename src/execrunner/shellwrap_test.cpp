/*
 * Two tables fix the exact output of WrapExecArgv and shellQuote, one row per input. Each row's
 * input is added as a trace, so a failure tells which row it came from.
 */
#include "execrunner/shellwrap.h"

#include <gtest/gtest.h>

namespace vizidu::execrunner {
namespace {

using Argv = std::vector<std::string>;

// Rows with equal sides must pass through untouched. {"sh", "-c"} does so for want of an operator,
// being too short to count as already shelled. {"sh", "x", ";"} has no command flag and fish is
// not a recognised shell, so both are wrapped in a further sh.
TEST(WrapExecArgv, Table) {
  struct Case {
    Argv in;
    Argv want;
  } cases[] = {
      {{}, {}},
      {{"echo", "a|b"}, {"echo", "a|b"}},
      {{"echo", "2>&1"}, {"echo", "2>&1"}},
      {{"ls", "|", "wc"}, {"sh", "-c", "ls | wc"}},
      {{"echo", "it's", ">", "out"}, {"sh", "-c", "echo 'it'\\''s' > out"}},
      {{"echo", "", "&&", "true"}, {"sh", "-c", "echo '' && true"}},
      {{"a", "||", "b", ";", "c", "&", ">>", "f", "<", "g"}, {"sh", "-c", "a || b ; c & >> f < g"}},
      {{"printf", "%s\\n", "a b", "$x", "`y`", "\"q\"", "t\tu", "n\nl", ";"},
       {"sh", "-c", "printf '%s\\n' 'a b' '$x' '`y`' '\"q\"' 't\tu' 'n\nl' ;"}},
      {{"echo hi | wc -c"}, {"sh", "-c", "echo hi | wc -c"}},
      {{"ls -la"}, {"ls -la"}},
      {{"echo $HOME"}, {"echo $HOME"}},
      {{"echo ${HOME}"}, {"sh", "-c", "echo ${HOME}"}},
      {{"echo $(date)"}, {"sh", "-c", "echo $(date)"}},
      {{"a;b"}, {"sh", "-c", "a;b"}},
      {{"a&b"}, {"sh", "-c", "a&b"}},
      {{"x<y"}, {"sh", "-c", "x<y"}},
      {{"(x)"}, {"sh", "-c", "(x)"}},
      {{"`x`"}, {"sh", "-c", "`x`"}},
      {{"cost $5"}, {"cost $5"}},
      {{"trailing $"}, {"trailing $"}},
      {{"bash", "-lc", "a | b"}, {"bash", "-lc", "a | b"}},
      {{"/usr/bin/BASH", "-c", "x; y"}, {"/usr/bin/BASH", "-c", "x; y"}},
      {{"zsh", "-ic", "a", "|"}, {"zsh", "-ic", "a", "|"}},
      {{"dash", "-x", "-c", "a", ";"}, {"dash", "-x", "-c", "a", ";"}},
      {{"sh", "x", ";"}, {"sh", "-c", "sh x ;"}},
      {{"fish", "-c", "a", "|"}, {"sh", "-c", "fish -c a |"}},
      {{"sh", "-c"}, {"sh", "-c"}},
  };
  for (const Case& c : cases) {
    // A vector has no stream operator, so gtest's printer makes the text.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(WrapExecArgv(c.in), c.want);
  }
}

// Two quotes alone grow to ten characters: the opening quote, four for each inner one and the
// closing quote.
TEST(ShellQuote, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "''"},
      {"plain-word_1.txt", "plain-word_1.txt"},
      {"a|b", "a|b"},  // only the trigger set quotes
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"back\\slash", "'back\\slash'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shellQuote(c.in), c.want);
  }
}

}  // namespace
}  // namespace vizidu::execrunner
