/*
 * Lays out a temporary tree with several candidates called tool, points the process's own PATH at
 * parts of it and checks which candidate the lookup picks.
 */
#include "dispatch/look_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing.h"

namespace vizidu::dispatch {
namespace {

namespace fs = std::filesystem;

TEST(LookPath, FirstExecutableFileOnPath) {
  vizidu::testing::TempDir tmp;
  fs::path dir = tmp.path();
  auto makeFile = [&](const fs::path& p, mode_t mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  };
  makeFile(dir / "plain/tool", 0644);
  // A directory usually carries execute bits too, so only a look at the file type passes it over.
  fs::create_directories(dir / "isdir/tool");
  makeFile(dir / "exec/tool", 0755);
  makeFile(dir / "later/tool", 0755);
  const char* saved = ::getenv("PATH");
  // Copied at once, since the setenv calls below may overwrite or release the text getenv points
  // to.
  std::string savedPath = saved ? saved : "";

  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {(dir / "plain").string() + ":" + (dir / "isdir").string() + ":" + (dir / "exec").string() + ":" +
           (dir / "later").string(),
       (dir / "exec/tool").string()},
      {(dir / "plain").string(), std::nullopt},
      {"", std::nullopt},
  };
  // The first case passes over two unusable entries and stops at exec, before later.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ::setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(LookPath("tool"), c.want);
  }
  ::setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
}  // namespace vizidu::dispatch
