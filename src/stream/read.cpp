#include <errno.h>
#include <sys/stat.h>

#include <memory>

#include "stream/control.h"
#include "stream/read_data.h"
#include "stream/reply.h"

namespace vizidu::stream {
namespace {

// A READ's checked numbers.
struct ReadRange {
  int64_t offset;
  int64_t length;
};

Result<ReadRange> readRange(const json::Value& request) {
  int64_t length = TruncInt64(AsFloat(request, "length"));
  if (length < 1 || length > static_cast<int64_t>(kMaxReadLength)) return Fail(ReadLengthOutOfRange());
  int64_t offset = TruncInt64(AsFloat(request, "offset"));
  if (offset < 0) return Fail(Refused("read offset must be a non-negative integer"));
  return ReadRange{offset, length};
}

// The bytes of the range, spliced when the output can take them that way,
// else read into memory; or the failure to answer.
Result<std::unique_ptr<ReadData>> readRangeData(const HandleEntry& entry, ReadRange range, bool splice) {
  int fd = entry.descriptor.get();
  auto offset = static_cast<off_t>(range.offset);
  auto length = static_cast<size_t>(range.length);
  std::unique_ptr<ReadData> data = splice ? ReadData::Splice(fd, offset, length) : nullptr;
  if (!data) {
    Result<std::unique_ptr<ReadData>> read = ReadData::Pread(fd, offset, length);
    if (!read) return Fail(Error::path("read", entry.path, read.error()));
    data = std::move(*read);
  }
  if (data->size() == 0) return Fail(Refused(std::string(kEndOfInput)));
  return data;
}

// Whether the read reached the end of the file as it is now.
Result<bool> readReachedEnd(const HandleEntry& entry, ReadRange range, size_t count) {
  struct stat st;
  if (::fstat(entry.descriptor.get(), &st) != 0) return Fail(Error::path("stat", entry.path, errno));
  return range.offset + static_cast<int64_t>(count) >= st.st_size;
}

}  // namespace

void Server::handleRead(const json::Value& request, Reply& reply) {
  std::shared_ptr<HandleEntry> entry = getHandle(TruncHandle(AsFloat(request, "handle")));
  if (!entry) return reply.fail(UnknownHandle());
  Result<ReadRange> range = readRange(request);
  if (!range) return reply.fail(range.error());
  Result<std::unique_ptr<ReadData>> data = readRangeData(*entry, *range, spliceOutput_);
  if (!data) return reply.fail(data.error());
  Result<bool> end = readReachedEnd(*entry, *range, (*data)->size());
  entry.reset();  // a CLOSE that came meanwhile may now release the descriptor
  if (!end) return reply.fail(end.error());
  reply.data(**data, *end);
}

}  // namespace vizidu::stream
