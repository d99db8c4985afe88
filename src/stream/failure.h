#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vizidu::stream {

// The errno names an ERROR answer carries. A client tells failures apart by
// these names alone, so every answer takes its name from here.
inline constexpr std::string_view kEIO = "EIO";
inline constexpr std::string_view kENOENT = "ENOENT";
inline constexpr std::string_view kEACCES = "EACCES";
inline constexpr std::string_view kENOTDIR = "ENOTDIR";
inline constexpr std::string_view kEISDIR = "EISDIR";
inline constexpr std::string_view kELOOP = "ELOOP";
inline constexpr std::string_view kESTALE = "ESTALE";

// What an ERROR answer carries.
struct Failure {
  std::string errnoName;
  std::string message;
};

// The errno name of a system or validation failure, looking through causes:
// the numbers a client can act on keep their names (EPERM reads as EACCES),
// everything else is EIO.
std::string ClassifyErrno(const Error& e);
// e as an answer: its errno name and its whole text.
Failure FailureOf(const Error& e);

// The text of an answer or frame too large for the frame limit.
inline constexpr std::string_view kOutgoingTooLarge = "outgoing frame exceeds the configured limit";

// A request the protocol refuses, with the reason (EIO).
Failure Refused(std::string message);
// An answer that would not fit a frame.
Failure FrameTooLarge();
// A READ or CLOSE naming a handle the session does not hold.
Failure UnknownHandle();
// A node or route the session may not serve.
Failure PermissionDenied();
Failure IsADirectory();
Failure NotARegularFile();
// A READ length outside 1..kMaxReadLength.
Failure ReadLengthOutOfRange();

}  // namespace vizidu::stream
