#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "stream/control.h"
#include "stream/metadata.h"
#include "stream/request_path.h"
#include "stream/reply.h"

namespace vizidu::stream {
namespace {

Result<Directory> openDir(const std::string& path) {
  // O_DIRECTORY refuses a named pipe before an open could wait on it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(Error::path("open", path, errno));
  return Directory::Adopt(std::move(fd), path);
}

// The names in dir, without "." and "..", in ascending byte order.
Result<std::vector<std::string>> sortedNames(Directory& dir) {
  Result<std::vector<std::string>> names = dir.Names();
  if (names) std::sort(names->begin(), names->end());  // char_traits<char> compares bytes as unsigned
  return names;
}

// Appends {"entries":[...],"path":...} for one directory. Entries that vanish
// before they can be examined are left out. Stops with an error as soon as
// out passes the frame limit, so a huge answer is never built whole.
Result<void> appendListing(std::string& out, const std::string& path) {
  Result<Directory> dir = openDir(path);
  if (!dir) return Fail(dir.error());
  Result<std::vector<std::string>> names = sortedNames(*dir);
  if (!names) return Fail(names.error());
  int dirFd = dir->fd();
  out += "{\"entries\":[";
  bool first = true;
  for (const std::string& name : *names) {
    struct stat st;
    // Relative to the directory read, so the entry is the one listed.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    json::Value entry = Metadata(st);
    entry["name"] = name;
    if (!first) out += ',';
    first = false;
    (void)json::Append(out, entry, json::Escape::kHtml);  // integers and strings always encode
    if (out.size() > kMaxFrameBytes) return Fail(FrameTooLarge());
  }
  out += "],\"path\":";
  json::AppendString(out, path, json::Escape::kHtml);
  out += '}';
  return {};
}

}  // namespace

void Server::handleList(const json::Value& request, Reply& reply) {
  const json::Value* paths = json::Member(request, "paths");
  if (paths == nullptr || !paths->is_array()) {
    return reply.fail(Refused("paths must be a JSON array of path strings"));
  }
  std::string out = "{\"results\":[";
  for (const json::Value& element : *paths) {
    std::string path = element.is_string() ? element.get<std::string>() : std::string();
    if (Result<void> checked = CheckPath(path); !checked) return reply.fail(checked.error());
    if (out.back() == '}') out += ',';
    if (Result<void> listed = appendListing(out, path); !listed) return reply.fail(listed.error());
  }
  out += "]}";
  reply.frame(kListOk, out);
}

}  // namespace vizidu::stream
