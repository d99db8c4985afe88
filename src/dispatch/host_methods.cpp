/*
 * Answers the stat, list and mutation requests on the host's own files. A query decodes one
 * absolute path and hands it on to host/. A mutation claims the directory of its write prefix,
 * resolves its paths against that same prefix, and passes the claimed directory with the targets.
 * Each step returns the first error it meets, so the order of the steps decides which error a bad
 * request gets.
 */
#include "dispatch/dispatcher.h"
#include "dispatch/host_params.h"
#include "envwrap/selection.h"
#include "host/mutate.h"
#include "host/prefix.h"
#include "host/query.h"

namespace vizidu::dispatch {
namespace {

// A mutation's write prefix and capability, checked in that order, and the
// directory claimed with them. The claim comes before any path is looked at:
// a request with a bad path still claims a new prefix.
struct Claim {
  // Kept beside dir because relativeTarget needs the prefix text to resolve the request's paths
  // after the claim.
  std::string prefix;
  host::ClaimedDir dir;
};

// Both members are read before host::ClaimedPrefix runs, so a request without a usable capability
// fails with nothing claimed.
Result<Claim> claimFor(const std::string& root, const json::Value& params) {
  Result<std::string> prefix = prefixPath(json::Member(params, "write_prefix"));
  if (!prefix) return Fail(prefix.error());
  Result<std::string> capability = readString(json::Member(params, "capability"), "write capability");
  if (!capability) return Fail(capability.error());
  Result<host::ClaimedDir> dir = host::ClaimedPrefix(root, *prefix, *capability);
  if (!dir) return Fail(dir.error());
  return Claim{std::move(*prefix), std::move(*dir)};
}

}  // namespace

// A runtime spec that cannot be read fails with its own error, ahead of the refusal of other
// types.
Result<void> RpcDispatcher::RequireHostFilesystem(const json::Value& params) {
  Result<envwrap::RuntimeSpec> runtime = envwrap::runtimeSpecFromParams(params);
  if (!runtime) return Fail(runtime.error());
  if (runtime->Type != "host") return Fail(Error::plain("host file RPC only supports host environments"));
  return {};
}

Result<json::Value> RpcDispatcher::HostStat(const json::Value& params, const CancelProbe&) {
  Result<std::string> path = absolutePath(json::Member(params, "path"));
  if (!path) return Fail(path.error());
  return host::Stat(*path);
}

Result<json::Value> RpcDispatcher::HostList(const json::Value& params, const CancelProbe&) {
  Result<std::string> path = absolutePath(json::Member(params, "path"));
  if (!path) return Fail(path.error());
  return host::List(*path);
}

// The content is decoded before the claim, so bad Base64 or more than kMaxWriteBytes fails the
// write with no prefix claimed.
Result<json::Value> RpcDispatcher::HostWriteAtomic(const json::Value& params, const CancelProbe&) {
  Result<std::string> bytes = decodeContent(json::Member(params, "content_base64"));
  if (!bytes) return Fail(bytes.error());
  Result<Claim> claim = claimFor(tempRoot_, params);
  if (!claim) return Fail(claim.error());
  Result<host::Target> target = relativeTarget(claim->prefix, json::Member(params, "path"));
  if (!target) return Fail(target.error());
  return host::WriteAtomic(claim->dir, *target, *bytes);
}

Result<json::Value> RpcDispatcher::HostRemove(const json::Value& params, const CancelProbe&) {
  Result<Claim> claim = claimFor(tempRoot_, params);
  if (!claim) return Fail(claim.error());
  Result<host::Target> target = relativeTarget(claim->prefix, json::Member(params, "path"));
  if (!target) return Fail(target.error());
  return host::Remove(claim->dir, *target);
}

// Both paths are resolved against one prefix and share one claimed directory. When both are bad,
// the source's error is returned.
Result<json::Value> RpcDispatcher::HostRename(const json::Value& params, const CancelProbe&) {
  Result<Claim> claim = claimFor(tempRoot_, params);
  if (!claim) return Fail(claim.error());
  Result<host::Target> source = relativeTarget(claim->prefix, json::Member(params, "source_path"));
  if (!source) return Fail(source.error());
  Result<host::Target> destination = relativeTarget(claim->prefix, json::Member(params, "destination_path"));
  if (!destination) return Fail(destination.error());
  return host::Rename(claim->dir, *source, *destination);
}

}  // namespace vizidu::dispatch
