#include "rpc/response.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "rpcwire/wire.h"

namespace vizidu::rpc {
namespace {

std::string Written(const json::Value& response) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  Writer w(fds[1]);
  EXPECT_TRUE(WriteResponse(w, response));
  EXPECT_TRUE(w.Flush());
  close(fds[1]);
  reader.join();
  close(fds[0]);
  return out;
}

TEST(WriteResponse, BoundsMessageAndFallsBack) {
  json::Value err = {{"id", 7}, {"error", {{"type", "Error"}, {"message", std::string(2 * rpcwire::kMessageLimit, 'm')}}}};
  std::string line = Written(err);
  EXPECT_EQ(line.size(), rpcwire::kMessageLimit + std::string(R"({"error":{"message":"","type":"Error"},"id":7})").size() + 1);

  json::Value big = {{"id", "x"}, {"result", std::string(rpcwire::kResponseLimit, 'r')}};
  EXPECT_EQ(Written(big),
            "{\"error\":{\"message\":\"RPC response exceeded the configured byte limit\",\"type\":\"ResponseTooLarge\"},"
            "\"id\":\"x\"}\n");
}

}  // namespace
}  // namespace vizidu::rpc
