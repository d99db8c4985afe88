// The stream frame reader on a pipe against a plain reference split of the
// bytes, and control decoding of every payload: what decodes re-encodes to
// a payload that decodes to the same encoding.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "base/fd.h"
#include "check.h"
#include "stream/control.h"
#include "stream/frame.h"

using namespace vizidu;
using namespace vizidu::stream;

namespace {

// A payload that does not decode is let go. For the others the encodings are compared, not the
// values.
void CheckControl(const Frame& frame) {
  Result<json::Value> v = DecodeControl(frame);
  if (!v) return;
  FUZZ_CHECK(v->is_object());
  if (frame.Payload.empty()) FUZZ_CHECK(v->empty());
  Result<std::string> encoded = EncodeControl(*v);
  FUZZ_CHECK(encoded.has_value());
  FUZZ_CHECK(encoded->find_first_of("<>&") == std::string::npos);
  Result<json::Value> again = DecodeControl(Frame{frame.RequestID, frame.Opcode, *encoded});
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(EncodeControl(*again).value() == *encoded);
  // The member readers every handler uses.
  for (const char* name : {"handle", "offset", "length", "max_in_flight", "path"}) {
    double d = AsFloat(*v, name);
    const json::Value* m = json::Member(*v, name);
    // A member that is absent or not a number must read as 0.
    FUZZ_CHECK(m != nullptr && m->is_number() ? d == m->get<double>() : d == 0);
    int64_t i = TruncInt64(d);
    // The bounds here and below lie just under 2^63 (about 9.22e18) and 2^64 (about 1.84e19). Past
    // those the plain cast is undefined, so there is nothing to compare with.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) FUZZ_CHECK(i == static_cast<int64_t>(d));
    uint64_t h = TruncHandle(d);
    if (std::isfinite(d) && d >= 0 && d < 1.8e19) FUZZ_CHECK(h == static_cast<uint64_t>(d));
    // Written as a negation so that NaN, which fails every comparison, is covered along with 0.5
    // and -3.
    if (!(d >= 1)) FUZZ_CHECK(h == 0);
    (void)StringMember(*v, name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);
  Result<Pipe> pipe = MakePipe();
  FUZZ_CHECK(pipe.has_value());
  // The whole input is written before any of it is read, so the pipe must hold it. If the larger
  // size is refused, an input of up to 65536 bytes still fits the usual Linux pipe.
  FUZZ_CHECK(fcntl(pipe->write.get(), F_SETPIPE_SZ, 1 << 20) >= 0 || size <= 65536);
  FUZZ_CHECK(WriteAll(pipe->write.get(), in).has_value());
  // Without this close the reader would block after the last byte instead of seeing the end of
  // input.
  pipe->write.reset();

  size_t at = 0;
  for (;;) {
    Result<Frame> frame = ReadFrame(pipe->read.get());
    std::string_view rest = in.substr(at);
    if (!frame) {
      // An end between frames is a plain end of input. An oversized length is refused only once
      // the header is complete: with 5 bytes left the error must be "unexpected EOF", whatever
      // length they announce.
      if (rest.empty()) {
        FUZZ_CHECK(IsEndOfInput(frame.error()));
      } else if (rest.size() >= kHeaderBytes && BigEndian(rest.substr(0, 4)) > kMaxFrameBytes) {
        FUZZ_CHECK(frame.error().text() == "incoming frame exceeds the configured limit");
      } else {
        FUZZ_CHECK(frame.error().text() == "unexpected EOF");
      }
      break;
    }
    FUZZ_CHECK(rest.size() >= kHeaderBytes);
    uint64_t length = BigEndian(rest.substr(0, 4));
    FUZZ_CHECK(rest.size() >= kHeaderBytes + length);
    FUZZ_CHECK(frame->RequestID == BigEndian(rest.substr(4, 8)));
    // The cast keeps a byte such as 0xff at 255 where char is signed.
    FUZZ_CHECK(frame->Opcode == static_cast<uint8_t>(rest[12]));
    FUZZ_CHECK(frame->Payload == rest.substr(kHeaderBytes, length));
    // Moves past this frame, so that the next turn compares the reader with the bytes that follow
    // it.
    at += kHeaderBytes + length;
    CheckControl(*frame);
  }
  return 0;
}
