/*
 * Parses string flags into a map keyed by name and prints the usage from the same map. Define must
 * come before Parse: it stores the default and returns a reference through which the caller later
 * sees the parsed value. ParseOrExit wraps Parse and ends the process on help or error.
 */
#include "base/flags.h"

#include <stdlib.h>

#include "base/fd.h"

namespace vizidu {

std::string& FlagSet::Define(const std::string& name, std::string defaultValue, std::string help) {
  Flag& f = flags_[name];
  f.value = defaultValue;
  f.defaultValue = std::move(defaultValue);
  f.help = std::move(help);
  // Map nodes do not move when others are inserted, so later Define calls leave this reference
  // valid.
  return f.value;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* message) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-" or a word without a dash stops the loop with i still on it, so
    // it becomes the first entry of rest_.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *message = "bad flag syntax: " + arg;
      return Outcome::kError;
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so "socket=/a=b" gives "/a=b". "socket=" gives an empty value but
    // still sets hasValue, which keeps the next argument from being consumed.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so a defined flag called "help" or "h" takes
      // precedence.
      if (name == "help" || name == "h") return Outcome::kHelp;
      *message = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        *message = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // The next argument is taken as it stands, even if it begins with a dash.
      value = args[++i];
    }
    it->second.value = std::move(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args, int errFd) {
  std::string message;
  switch (Parse(args, &message)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      (void)WriteAll(errFd, Usage());
      exit(0);
    case Outcome::kError:
      (void)WriteAll(errFd, message + "\n" + Usage());
      exit(2);
  }
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + " string\n    \t";
    for (char c : flag.help) out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!flag.defaultValue.empty()) out += " (default \"" + flag.defaultValue + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace vizidu
