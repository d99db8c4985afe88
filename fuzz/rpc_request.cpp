// The request-line handling of one RPC connection on a socket pair, through
// the real dispatcher, for every method that runs no command and touches no
// file. A line gets exactly one response line that echoes its id exactly;
// input without a line feed gets none.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/fd.h"
#include "check.h"
#include "dispatch/dispatcher.h"
#include "inventory/inventory.h"
#include "rpc/server.h"

using namespace vizidu;

namespace {

// Made once in LLVMFuzzerInitialize and used by every input, so whatever state it keeps carries
// over from one input to the next.
std::unique_ptr<dispatch::RpcDispatcher> dispatcher;

// A missing, non-string or unknown method counts as running nothing, so the dispatcher's answer to
// it is checked as well. Any name that starts with "host." is held back.
bool RunsNothing(const json::Value* method) {
  if (method == nullptr || !method->is_string()) return true;
  const std::string& m = method->get_ref<const std::string&>();
  return m == "ping" || m == "env.status" || m == "env.close" ||
         !(m == "node.info" || m == "env.open" || m == "exec" || m == "exec.stream" || m.starts_with("host."));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Result<inventory::Inventory> inv = inventory::New(PrivateTempDir("rpc") + "/data");
  FUZZ_CHECK(inv.has_value());
  dispatcher = std::make_unique<dispatch::RpcDispatcher>(std::move(*inv));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);
  size_t lf = in.find('\n');
  // The line keeps its line feed: "{}\nab" gives the three bytes "{}\n". Without one, the whole
  // input is taken.
  std::string_view line = in.substr(0, lf == std::string_view::npos ? in.size() : lf + 1);
  Result<json::Value> request = json::ParseObject(line);
  if (request && !RunsNothing(json::Member(*request, "method"))) return 0;

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  UniqueFd client(fds[0]), server(fds[1]);
  // Nothing reads the other end until this returns, so the input has to fit the socket's buffer.
  FUZZ_CHECK(WriteAll(client.get(), in).has_value());
  ::shutdown(client.get(), SHUT_WR);
  rpc::ServeConnection(*dispatcher, server.get(), PeerCredentials{});
  // With this end closed, the loop below reads the answer and then end of file. Left open, it
  // would wait for more bytes for good.
  server.reset();
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ReadSome(client.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));

  if (lf == std::string_view::npos) {
    FUZZ_CHECK(out.empty());
    return 0;
  }
  // The first line feed must also be the last byte, which rules out both a second line and an
  // unfinished one.
  FUZZ_CHECK(!out.empty() && out.find('\n') == out.size() - 1);
  Result<json::Value> response = json::ParseObject(out);
  FUZZ_CHECK(response.has_value());
  const json::Value* result = json::Member(*response, "result");
  const json::Value* error = json::Member(*response, "error");
  FUZZ_CHECK((result == nullptr) != (error == nullptr));
  // Two members, one of them "id", leave room for just the result or the error found above.
  FUZZ_CHECK(response->size() == 2 && response->contains("id"));
  if (error) {
    FUZZ_CHECK(error->is_object() && json::Member(*error, "type") && json::Member(*error, "message"));
  }
  // No id can be taken from a line that is not an object, so the answer must be an error with a
  // null id.
  if (!request) {
    FUZZ_CHECK(error && response->at("id").is_null());
    return 0;
  }
  const json::Value* id = json::Member(*request, "id");
  // The ids are compared as encoded text. A request without an id is held against a default
  // json::Value, which is null.
  FUZZ_CHECK(json::Encode(response->at("id")).value() == json::Encode(id ? *id : json::Value()).value());
  const json::Value* method = json::Member(*request, "method");
  if (method && method->is_string() && method->get_ref<const std::string&>() == "ping") {
    FUZZ_CHECK(result && result->at("ok") == true);
  }
  return 0;
}
