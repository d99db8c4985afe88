/*
 * Turns a request's answer into one frame written through Server::withOutput. Control values are
 * encoded first and then pass the same size check as raw payloads; a failed encoding or an
 * oversized payload becomes an ERROR.
 */
#include "stream/reply.h"

namespace vizidu::stream {

void Server::Reply::frame(uint8_t opcode, std::string_view payload) {
  if (payload.size() > kMaxFrameBytes) return fail(FrameTooLarge());
  server_.withOutput(*this, [&](int fd) { (void)WriteFrame(fd, requestId_, opcode, payload); });
}

void Server::Reply::data(ReadData& data, bool end) {
  server_.withOutput(*this, [&](int fd) { (void)data.WriteDataFrame(fd, requestId_, end); });
}

void Server::Reply::control(uint8_t opcode, const json::Value& v) {
  Result<std::string> payload = EncodeControl(v);
  if (!payload) return fail(Refused(payload.error().text()));
  frame(opcode, *payload);
}

// Writes directly instead of calling frame, whose size check calls fail, so the two cannot
// recurse.
void Server::Reply::fail(const Error& e) {
  Result<std::string> payload = EncodeControl(ErrorObject(ClassifyErrno(e), e.text()));
  // Strings always encode, and a cut message keeps the payload far below the limit.
  if (payload) server_.withOutput(*this, [&](int fd) { (void)WriteFrame(fd, requestId_, kError, *payload); });
}

}  // namespace vizidu::stream
