#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vizidu::execrunner {

// Shell wrapping of a request's argument vector. All functions are pure and
// thread-safe.

// The vector to run: unchanged when it needs no shell, else
// {"sh", "-c", joinShellArgv(argv)}. A one-element vector needs a shell when
// its element holds shell syntax (| ; & < > ( ) ` $( ${); a longer one when
// some element is exactly an operator token (| || && ; & > < >>). A vector
// that already runs through sh/bash/zsh/dash with -c, -lc or -ic is left alone.
std::vector<std::string> WrapExecArgv(const std::vector<std::string>& argv);

bool needsShell(const std::vector<std::string>& argv);

// At least three elements, the program's base name (case-folded) is sh, bash,
// zsh or dash, and some later element is exactly -c, -lc or -ic.
bool alreadyShelled(const std::vector<std::string>& argv);

// The command line for sh -c: a single element verbatim; otherwise operator
// tokens verbatim and every other element through shellQuote, joined by
// single blanks.
std::string joinShellArgv(const std::vector<std::string>& argv);

// One word for a POSIX shell: '' for an empty word; the word itself when it
// holds no blank, tab, newline, quote, backslash, $ or backquote; else the
// word in single quotes with each inner ' written as '\''.
std::string shellQuote(std::string_view word);

}  // namespace vizidu::execrunner
