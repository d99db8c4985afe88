/*
 * Turns one stat result into a JSON object whose type and mode both derive from the same mode
 * word.
 */
#include "stream/metadata.h"

#include "base/mode.h"

namespace vizidu::stream {

json::Value Metadata(const struct stat& st) {
  uint32_t mode = ModeWord(st);
  json::Value v = json::Value::object();
  v["type"] = ModeTypeName(mode);
  v["size"] = static_cast<int64_t>(st.st_size);
  v["mtime_ns"] = MtimeNs(st);
  v["mode"] = mode;
  return v;
}

}  // namespace vizidu::stream
