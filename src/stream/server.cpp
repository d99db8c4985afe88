/*
 * Reads frames on one thread and hands each to the task pool, where the opcode table picks a
 * handler and the checks that come before it. Serve counts a request before submitting it and its
 * Reply gives the slot back, so the count covers requests whose answer is not yet being written.
 * HELLO sets the limit that Serve compares with.
 */
#include "stream/server.h"

#include <sys/stat.h>

#include <algorithm>

#include "stream/control.h"
#include "stream/reply.h"

namespace vizidu::stream {

const Server::OpEntry Server::kOps[] = {
    {kHello, &Server::handleHello, Payload::kControl},
    {kOpen, &Server::handleOpen, Payload::kRecordsRoute},
    {kRead, &Server::handleRead, Payload::kControl},
    {kStat, &Server::handleStat, Payload::kRouted},
    {kList, &Server::handleList, Payload::kRouted},
    {kClose, &Server::handleClose, Payload::kControl},
    {kPing, &Server::handlePing, Payload::kIgnored},
};

namespace {

// Whether DATA may be spliced into fd; a pipe is grown first.
bool prepareOutput(int fd) {
  // A failed fstat only turns splicing off; the server is still constructed.
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISFIFO(st.st_mode)) GrowPipe(fd);
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

}  // namespace

Server::Server(int in, int out, std::string expectedNode)
    : reader_(in), writer_(out), spliceOutput_(prepareOutput(out)), expectedNode_(std::move(expectedNode)) {}

Error Server::Serve() {
  for (;;) {
    Result<Frame> frame = ReadFrame(reader_);
    if (!frame) {
      cleanupAll();
      return frame.error();
    }
    {
      std::lock_guard<std::mutex> lock(inFlightMu_);
      // Tested before counting: with the limit at 64 and 64 slots taken, the next frame ends the
      // session.
      if (inFlight_ >= maxInFlight_) return Error::plain("max in flight exceeded");
      ++inFlight_;
    }
    auto self = shared_from_this();
    // std::function needs a copyable callable, so the frame sits behind a shared_ptr that copies
    // of the task can share.
    auto shared = std::make_shared<Frame>(std::move(*frame));
    tasks_.Submit([self, shared] { self->runRequest(*shared); });
  }
}

void Server::runRequest(const Frame& frame) {
  Reply reply(*this, frame.RequestID);
  dispatch(frame, reply);
}

void Server::dispatch(const Frame& frame, Reply& reply) {
  const OpEntry* op = std::ranges::find(kOps, frame.Opcode, &OpEntry::opcode);
  if (op == std::end(kOps)) return reply.fail(Refused("unsupported opcode"));
  Result<json::Value> request = checkPayload(*op, frame);
  if (!request) return reply.fail(request.error());
  (this->*op->handler)(*request, reply);
}

Result<json::Value> Server::checkPayload(const OpEntry& op, const Frame& frame) {
  if (op.payload == Payload::kIgnored) return json::Value::object();
  Result<json::Value> request = DecodeControl(frame);
  if (!request) return Fail(Refused(request.error().text()));
  if (op.payload == Payload::kControl) return request;
  if (Result<void> route = checkRoute(*request, op.payload == Payload::kRecordsRoute); !route) return Fail(route.error());
  return request;
}

// withOutput reaches this with outLock_ held, so code holding inFlightMu_ must not take outLock_.
// The slot is free before the answer goes out, so a client that sends its next request on seeing
// the answer does not overrun the limit.
void Server::releaseSlot() {
  std::lock_guard<std::mutex> lock(inFlightMu_);
  --inFlight_;
}

void Server::handlePing(const json::Value&, Reply& reply) { reply.empty(kPong); }

void Server::handleHello(const json::Value& request, Reply& reply) {
  int64_t maxInFlight = TruncInt64(AsFloat(request, "max_in_flight"));
  int64_t maxFrameBytes = TruncInt64(AsFloat(request, "max_frame_bytes"));
  if (maxInFlight <= 0 || maxFrameBytes <= 0) return reply.fail(Refused("invalid HELLO negotiation values"));
  // A client asking for 100 gets 64; one asking for 8 gets 8.
  maxInFlight = std::min(maxInFlight, kDefaultMaxInFlight);
  {
    // Set before the answer is written, so the new limit already holds when the client reads it.
    std::lock_guard<std::mutex> lock(inFlightMu_);
    maxInFlight_ = maxInFlight;
  }
  json::Value answer = json::Value::object();
  answer["protocol_version"] = 1;
  answer["max_in_flight"] = maxInFlight;
  answer["max_frame_bytes"] = std::min<int64_t>(maxFrameBytes, kMaxFrameBytes);
  reply.control(kHelloOk, answer);
}

}  // namespace vizidu::stream
