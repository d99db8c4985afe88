/*
 * Builds the protocol's named failures and reduces an Error to one errno name, first by its kind,
 * then by the numbers in its chain, and finally as EIO.
 */
#include "stream/failure.h"

#include <errno.h>

#include <algorithm>

#include "stream/frame.h"

namespace vizidu::stream {
namespace {

constexpr std::string_view kNames[] = {kEIO, kENOENT, kEACCES, kENOTDIR, kEISDIR, kELOOP, kESTALE};

Error named(std::string_view name, std::string message) { return Error::kinded(std::string(name), std::move(message)); }

}  // namespace

std::string ClassifyErrno(const Error& e) {
  // Only the outermost error's kind counts, and it must be in kNames: a kind of "EFAULT" goes on
  // to the number search.
  if (e.cls() == Error::Class::kKinded && std::ranges::find(kNames, e.kind()) != std::end(kNames)) return e.kind();
  static constexpr struct {
    int number;
    std::string_view name;
  } kRows[] = {
      {ENOENT, kENOENT}, {EACCES, kEACCES}, {EPERM, kEACCES},
      {ENOTDIR, kENOTDIR}, {EISDIR, kEISDIR}, {ELOOP, kELOOP},
  };
  // Row order decides when a chain holds several numbers: ENOENT wins over EACCES.
  for (const auto& row : kRows) {
    if (e.hasErrno(row.number)) return std::string(row.name);
  }
  return std::string(kEIO);
}

Error Refused(std::string message) { return named(kEIO, std::move(message)); }
Error FrameTooLarge() { return Refused(std::string(kOutgoingTooLarge)); }
Error UnknownHandle() { return named(kESTALE, "unknown handle"); }
Error PermissionDenied() { return named(kEACCES, "permission denied"); }
Error IsADirectory() { return named(kEISDIR, "path is a directory"); }
Error NotARegularFile() { return named(kEACCES, "not a regular file"); }

Error ReadLengthOutOfRange() {
  // Built from kMaxReadLength, so the text follows the limit if it changes.
  return Refused("read length must be an integer between 1 and " + std::to_string(kMaxReadLength));
}

}  // namespace vizidu::stream
