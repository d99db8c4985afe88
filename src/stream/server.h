#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "stream/failure.h"
#include "stream/frame.h"
#include "stream/read_data.h"
#include "stream/task_pool.h"

namespace vizidu::stream {

// The route a control payload names; checked against the session before any
// file is touched.
struct RouteRequest {
  std::string Node;
  std::string Environment;
  std::string Target;
  std::string Container;
};

// One open file of a session. Shared between the handle table and every READ
// that has looked it up, so a concurrent CLOSE never frees the descriptor (or
// lets its number be reused) under a running read.
struct HandleEntry {
  UniqueFd descriptor;
  std::string path;  // as opened; names the file in read errors
};

// One session of the stream protocol on a pair of descriptors. One thread
// reads frames (Serve); each request runs on its own task and answers with one
// whole frame under outLock_. Create with std::make_shared: running tasks keep
// the server alive after Serve returns.
class Server : public std::enable_shared_from_this<Server> {
 public:
  static constexpr int64_t kDefaultMaxInFlight = 64;

  Server(int in, int out, std::string expectedNode);

  // Runs the session until the input ends, a frame cannot be read or the
  // in-flight limit is overrun, and returns that error; it always returns
  // one. Requests still running are not waited for. Call once.
  Error Serve();

 private:
  class Reply;
  // Runs one request, given its payload decoded as a control object. The
  // table has already refused what its Payload says to check.
  using Handler = void (Server::*)(const json::Value& request, Reply&);
  // What the table checks before the handler runs.
  enum class Payload : uint8_t {
    kIgnored,       // never decoded; the handler gets an empty object
    kControl,       // a control object
    kRouted,        // a control object whose route is checked
    kRecordsRoute,  // ... and recorded for its environment (OPEN)
  };
  struct OpEntry {
    uint8_t opcode;
    Handler handler;
    Payload payload;
  };
  static const OpEntry kOps[];

  void runRequest(const Frame& frame);
  void dispatch(const Frame& frame, Reply& reply);
  void releaseSlot();
  // Runs write(writer_) under outLock_, giving back the request's in-flight
  // slot just before. write must put out exactly one whole frame; its errors
  // are dropped, and the session goes on.
  template <class Write>
  void withOutput(Reply& reply, Write write);

  void handleHello(const json::Value& request, Reply& reply);
  void handlePing(const json::Value& request, Reply& reply);
  void handleOpen(const json::Value& request, Reply& reply);
  void handleRead(const json::Value& request, Reply& reply);
  void handleStat(const json::Value& request, Reply& reply);
  void handleList(const json::Value& request, Reply& reply);
  void handleClose(const json::Value& request, Reply& reply);

  // Checks the route of OPEN, STAT and LIST; OPEN also records it per
  // environment (record), and a later OPEN naming another route is refused.
  Result<void> checkRoute(const json::Value& request, bool record);
  // The checks op->payload names, in the order a client sees their errors.
  Result<json::Value> checkPayload(const OpEntry& op, const Frame& frame);
  Result<void> recordRoute(const RouteRequest& route);
  std::shared_ptr<HandleEntry> getHandle(uint64_t number);
  uint64_t addHandle(std::shared_ptr<HandleEntry> entry);
  std::shared_ptr<HandleEntry> removeHandle(uint64_t number);
  void cleanupAll();

  const int reader_;
  const int writer_;
  const bool spliceOutput_;  // writer_ is a pipe or a socket: DATA may be spliced
  std::mutex outLock_;  // held across every whole frame written
  const std::string expectedNode_;

  std::mutex handlesMu_;
  std::map<uint64_t, std::shared_ptr<HandleEntry>> handles_;  // GUARDED_BY(handlesMu_)
  uint64_t nextHandle_ = 0;                                   // GUARDED_BY(handlesMu_)

  std::mutex inFlightMu_;
  int64_t maxInFlight_ = kDefaultMaxInFlight;  // GUARDED_BY(inFlightMu_)
  int64_t inFlight_ = 0;                       // GUARDED_BY(inFlightMu_)

  std::mutex envRoutesMu_;
  std::map<std::string, RouteRequest> envRoutes_;  // GUARDED_BY(envRoutesMu_)

  TaskPool tasks_;
};

}  // namespace vizidu::stream
