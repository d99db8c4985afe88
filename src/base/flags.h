#pragma once

#include <map>
#include <string>
#include <vector>

namespace vizidu {

// A set of string flags with the command-line conventions every subcommand
// shares: one or two dashes, the value in the next argument or after "=",
// parsing stops at the first non-flag argument or after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a flag; the returned reference stays valid for the set's life
  // and holds the default until Parse sets it.
  std::string& Define(const std::string& name, std::string defaultValue, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  // Parses args. On kError, *message holds the parser's diagnostic.
  Outcome Parse(const std::vector<std::string>& args, std::string* message);

  // Parses in exit-on-error mode: -h/-help prints the usage to errFd and
  // exits 0; any other problem prints the diagnostic and the usage and exits 2.
  void ParseOrExit(const std::vector<std::string>& args, int errFd);

  // "Usage of NAME:" and one entry per flag, in name order.
  std::string Usage() const;

  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string value;
    std::string defaultValue;
    std::string help;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace vizidu
