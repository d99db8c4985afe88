#include "stream/command.h"

#include "base/fd.h"

namespace vizidu::stream {

int StreamCommand(const std::vector<std::string>&, int, int, int err) {
  (void)WriteAll(err, "vizidu stream: not implemented yet\n");
  return 1;
}

}  // namespace vizidu::stream
