#include <algorithm>
#include <string>

#include "base/base64.h"
#include "dispatch/dispatcher.h"
#include "dispatch/host_params.h"
#include "host/query.h"

namespace vizidu::dispatch {
namespace {

constexpr size_t kPiece = 3 << 18;  // a multiple of 3: pieces encode to whole quanta
constexpr std::string_view kContentHead = "{\"content_base64\":\"";

// The members of a host.read result after its content, in byte order; path
// is already JSON text.
std::string resultTail(bool eof, int64_t length, int64_t offset, const std::string& path) {
  std::string tail = eof ? "\",\"eof\":true,\"length\":" : "\",\"eof\":false,\"length\":";
  tail += std::to_string(length);
  tail += ",\"offset\":";
  tail += std::to_string(offset);
  tail += ",\"path\":";
  tail += path;
  tail += '}';
  return tail;
}

// Answers the open range as it is read: each piece is encoded and sent while
// it is still in the processor's cache, and no buffer of the whole range is
// made. The text is byte for byte what the result's value would encode to:
// the members come in byte order, so the content goes first and what depends
// on the count read follows it. A result that could pass the response limit
// is held whole instead, so that the reply can refuse it if it does.
void answerRange(const host::OpenRange& range, Reply& reply) {
  std::string path;
  json::AppendString(path, range.path);
  const size_t length = static_cast<size_t>(range.length);
  const size_t most =
      kContentHead.size() + base64::EncodedLength(length) + resultTail(false, range.length, range.offset, path).size();
  const bool send = most <= reply.ResultRoom();
  std::string text(kContentHead);
  text.reserve(send ? text.size() + base64::EncodedLength(std::min(kPiece, length)) + 64 + path.size() : most);
  bool gone = false;
  Result<int64_t> count = host::ReadPieces(range, kPiece, [&](std::string_view bytes, bool more) {
    base64::Append(text, bytes);
    if (!send || !more) return true;
    gone = !reply.ResultText(text, false);
    text.clear();
    return !gone;
  });
  if (!count) return reply.Answer(Fail(count.error()));
  if (gone) return;
  text += resultTail(range.offset + *count >= range.size, *count, range.offset, path);
  (void)reply.ResultText(text, true);  // a client gone at the end has had all it will read
}

}  // namespace

void RpcDispatcher::HostRead(const json::Value& params, Reply& reply) {
  Result<ReadParams> read = decodeRead(params);
  if (!read) return reply.Answer(Fail(read.error()));
  Result<host::OpenRange> range = host::OpenReadRange(read->path, read->offset, read->length);
  if (!range) return reply.Answer(Fail(range.error()));
  answerRange(*range, reply);
}

}  // namespace vizidu::dispatch
