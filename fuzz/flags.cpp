// The flag parser on argument lists split at NUL bytes: the arguments left
// over are a suffix of the input, and the values it settles on, written back
// canonically, parse to the same result.
#include <string>
#include <vector>

#include "base/flags.h"
#include "check.h"

using namespace vizidu;

namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string message;
  std::vector<std::string> values, rest;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  FlagSet set("fuzz");
  std::string& socket = set.Define("socket", "/run/x.sock", "socket");
  std::string& dataDir = set.Define("data-dir", "", "data");
  std::string& v = set.Define("v", "0", "level");
  Parsed p;
  p.outcome = set.Parse(args, &p.message);
  p.values = {socket, dataDir, v};
  p.rest = set.Args();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in = AsText(data, size);
  while (!in.empty()) {
    size_t end = in.find('\0');
    args.emplace_back(in.substr(0, end));
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  }
  Parsed p = ParseArgs(args);
  if (p.outcome == FlagSet::Outcome::kError) {
    FUZZ_CHECK(!p.message.empty());
    return 0;
  }
  if (p.outcome == FlagSet::Outcome::kHelp) return 0;
  FUZZ_CHECK(p.rest.size() <= args.size());
  FUZZ_CHECK(std::equal(p.rest.begin(), p.rest.end(), args.end() - static_cast<std::ptrdiff_t>(p.rest.size())));
  // Whatever stops the flags is left over untouched: a non-flag or "--".
  if (!p.rest.empty() && p.rest.size() < args.size()) {
    const std::string& before = args[args.size() - p.rest.size() - 1];
    const std::string& first = p.rest.front();
    FUZZ_CHECK(before == "--" || first.size() < 2 || first[0] != '-' || before[0] != '-');
  }

  std::vector<std::string> canonical = {"-socket=" + p.values[0], "--data-dir", p.values[1], "-v=" + p.values[2], "--"};
  canonical.insert(canonical.end(), p.rest.begin(), p.rest.end());
  Parsed q = ParseArgs(canonical);
  FUZZ_CHECK(q.outcome == FlagSet::Outcome::kOk);
  FUZZ_CHECK(q.values == p.values && q.rest == p.rest);
  return 0;
}
