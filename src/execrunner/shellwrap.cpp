/*
 * Decides whether an argument vector needs a shell and, if so, folds it into one command line for
 * sh -c. WrapExecArgv asks needsShell, which first rules out vectors that already go through a
 * shell; those that do need one go to joinShellArgv, which treats them word by word.
 */
#include "execrunner/shellwrap.h"

#include <algorithm>
#include <array>

namespace vizidu::execrunner {
namespace {

constexpr std::array<std::string_view, 8> kOperatorTokens = {"|", "||", "&&", ";", "&", ">", "<", ">>"};

bool isOperatorToken(std::string_view s) {
  return std::find(kOperatorTokens.begin(), kOperatorTokens.end(), s) != kOperatorTokens.end();
}

// The single-word pattern [|;&<>()`]|\$\(|\$\{|&&|\|\| matched by hand: the
// two-character alternatives && and || are covered by their first character.
bool hasShellSyntax(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '|': case ';': case '&': case '<': case '>': case '(': case ')': case '`':
        return true;
      case '$':
        // A $ at the end or before a plain name does not count, so "echo $HOME" as a single
        // element is not wrapped.
        if (i + 1 < s.size() && (s[i + 1] == '(' || s[i + 1] == '{')) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string baseNameLower(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  std::string out(path);
  for (char& c : out) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool alreadyShelled(const std::vector<std::string>& argv) {
  // Shell, flag and command make three, so a bare {"sh", "-c"} does not qualify.
  if (argv.size() < 3) return false;
  std::string shell = baseNameLower(argv[0]);
  if (shell != "sh" && shell != "bash" && shell != "zsh" && shell != "dash") return false;
  // Looks past the first argument because other flags may come before it, as in dash -x -c.
  return std::any_of(argv.begin() + 1, argv.end(),
                     [](const std::string& a) { return a == "-c" || a == "-lc" || a == "-ic"; });
}

bool needsShell(const std::vector<std::string>& argv) {
  if (argv.empty() || alreadyShelled(argv)) return false;
  if (argv.size() == 1) return hasShellSyntax(argv[0]);
  return std::any_of(argv.begin(), argv.end(), [](const std::string& a) { return isOperatorToken(a); });
}

std::string shellQuote(std::string_view word) {
  // Without the quotes an empty argument would vanish from the command line.
  if (word.empty()) return "''";
  if (word.find_first_of(" \t\n'\"\\$`") == std::string_view::npos) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string joinShellArgv(const std::vector<std::string>& argv) {
  if (argv.size() == 1) return argv[0];
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += isOperatorToken(argv[i]) ? argv[i] : shellQuote(argv[i]);
  }
  return line;
}

std::vector<std::string> WrapExecArgv(const std::vector<std::string>& argv) {
  if (!needsShell(argv)) return argv;
  return {"sh", "-c", joinShellArgv(argv)};
}

}  // namespace vizidu::execrunner
