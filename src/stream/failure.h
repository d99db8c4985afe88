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

// The errno name an ERROR answer gives for e, the one mapping every answer
// goes through. A named failure below keeps its own name; otherwise the
// numbers a client can act on keep theirs, looking through causes (EPERM
// reads as EACCES), and everything else is EIO. The message is e.text().
std::string ClassifyErrno(const Error& e);

// The text of an answer or frame too large for the frame limit.
inline constexpr std::string_view kOutgoingTooLarge = "outgoing frame exceeds the configured limit";

// The named failures: kinded errors whose kind is their errno name.
// A request the protocol refuses, with the reason (EIO).
Error Refused(std::string message);
// An answer that would not fit a frame.
Error FrameTooLarge();
// A READ or CLOSE naming a handle the session does not hold.
Error UnknownHandle();
// A node or route the session may not serve.
Error PermissionDenied();
Error IsADirectory();
Error NotARegularFile();
// A READ length outside 1..kMaxReadLength.
Error ReadLengthOutOfRange();

}  // namespace vizidu::stream
