/*
 * Works on paths as text, without looking at the file system, so symlinks are not followed when
 * ".." is resolved. Join and Dir finish in Clean, and ExpandUser goes through Join for "~/rest";
 * only HomeDir reads the environment.
 */
#include "base/path.h"

#include <stdlib.h>

namespace vizidu::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  size_t dotdotFloor = out.size();  // ".." may not back up past here
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == p.size() || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == p.size() || p[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdotFloor) {
        // Drops the last element with its slash: "/a/b" is cut to "/a", and "/a" to "/", since the
        // floor keeps the root.
        size_t cut = out.size() - 1;
        while (cut > dotdotFloor && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A kept ".." must not be removed by the next one: "../.." stays as it is.
        dotdotFloor = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < p.size() && p[i] != '/') out.push_back(p[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  // The slash is kept so that "/s.sock" gives "/"; an empty string would clean to ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return Clean(dir);
}

std::string HomeDir() {
  const char* home = getenv("HOME");
  return home ? home : "";
}

std::string ExpandUser(std::string_view p) {
  if (p != "~" && !p.starts_with("~/")) return std::string(p);
  return ExpandUser(p, HomeDir());
}

std::string ExpandUser(std::string_view p, std::string_view home) {
  if (p == "~") return std::string(home);
  if (p.size() >= 2 && p.starts_with("~/")) return Join({home, p.substr(2)});
  return std::string(p);
}

}  // namespace vizidu::path
