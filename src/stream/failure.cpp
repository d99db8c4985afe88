#include "stream/failure.h"

#include <errno.h>

#include "stream/frame.h"

namespace vizidu::stream {

std::string ClassifyErrno(const Error& e) {
  static constexpr struct {
    int number;
    std::string_view name;
  } kRows[] = {
      {ENOENT, kENOENT}, {EACCES, kEACCES}, {EPERM, kEACCES},
      {ENOTDIR, kENOTDIR}, {EISDIR, kEISDIR}, {ELOOP, kELOOP},
  };
  for (const auto& row : kRows) {
    if (e.hasErrno(row.number)) return std::string(row.name);
  }
  return std::string(kEIO);
}

Failure FailureOf(const Error& e) { return Failure{ClassifyErrno(e), e.text()}; }

Failure Refused(std::string message) { return Failure{std::string(kEIO), std::move(message)}; }
Failure FrameTooLarge() { return Refused(std::string(kOutgoingTooLarge)); }
Failure UnknownHandle() { return Failure{std::string(kESTALE), "unknown handle"}; }
Failure PermissionDenied() { return Failure{std::string(kEACCES), "permission denied"}; }
Failure IsADirectory() { return Failure{std::string(kEISDIR), "path is a directory"}; }
Failure NotARegularFile() { return Failure{std::string(kEACCES), "not a regular file"}; }

Failure ReadLengthOutOfRange() {
  return Refused("read length must be an integer between 1 and " + std::to_string(kMaxReadLength));
}

}  // namespace vizidu::stream
