/*
 * Checks how the data directory and socket path follow from four environment variables by changing
 * the test process's own environment row by row and comparing both results.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace vizidu::config {
namespace {

struct Env {
  const char* home;
  const char* dataHome;
  const char* xdg;
  const char* socket;
};

void Apply(const Env& e) {
  // Null unsets the variable while "" sets it to an empty text; the rows need both, as an empty
  // value must fall through to the next choice just like a missing one.
  auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  set("HOME", e.home);
  set("ZELVO_DATA_HOME", e.dataHome);
  set("XDG_DATA_HOME", e.xdg);
  set("VIZIDU_SOCKET", e.socket);
}

TEST(Config, DefaultLocations) {
  struct Case {
    Env env;
    std::string dataHome, socket;
  } cases[] = {
      {{"/h", "~/agent", nullptr, nullptr}, "/h/agent", "/h/agent/vizidu.sock"},
      {{"/h", "/srv/z/", nullptr, nullptr}, "/srv/z/", "/srv/z/vizidu.sock"},
      {{"/h", nullptr, "/data/", nullptr}, "/data/vizidu", "/data/vizidu/vizidu.sock"},
      {{"/h", "", "", ""}, "/h/.local/share/vizidu", "/h/.local/share/vizidu/vizidu.sock"},
      {{nullptr, nullptr, nullptr, nullptr}, ".local/share/vizidu", ".local/share/vizidu/vizidu.sock"},
      {{"/h", nullptr, nullptr, "~/run/z.sock"}, "/h/.local/share/vizidu", "/h/run/z.sock"},
      {{"/h", nullptr, nullptr, "~user/s"}, "/h/.local/share/vizidu", "~user/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    Apply(c.env);
    EXPECT_EQ(DataHome(), c.dataHome);
    EXPECT_EQ(DefaultSocketPath(), c.socket);
  }
  // The environment outlives the test, so the last row's values are cleared; HOME is left unset
  // too.
  Apply({nullptr, nullptr, nullptr, nullptr});
}

}  // namespace
}  // namespace vizidu::config
