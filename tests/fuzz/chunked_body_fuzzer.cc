// The resumable chunked decoder fed in random pieces, into random small buffers, must end as when
// it is fed everything at once into room enough: the same payload, the same end (done, a fault,
// or wanting more) at the same byte.
//
// Input: two control bytes (a seed for the piece and buffer sizes), then the framed bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "service/body_internal.h"

namespace {

using service::ChunkedDecoder;
using service::ChunkedResult;
using service::ParseStatus;

struct Decoded {
  ParseStatus status = ParseStatus::need_more;
  std::size_t consumed = 0;  // framed bytes used up to the end or the fault
  std::string payload;
};

[[noreturn]] void fail(const char* what, std::string_view framed, const Decoded& whole,
                       const Decoded& pieces) {
  std::fprintf(stderr,
               "%s\n  framed (%zu): %.*s\n  whole:  status=%d consumed=%zu payload=%zu\n"
               "  pieces: status=%d consumed=%zu payload=%zu\n",
               what, framed.size(), static_cast<int>(std::min<std::size_t>(framed.size(), 300)),
               framed.data(), static_cast<int>(whole.status), whole.consumed,
               whole.payload.size(), static_cast<int>(pieces.status), pieces.consumed,
               pieces.payload.size());
  std::abort();
}

// Feeds `framed` in pieces of `next_in()` bytes into buffers of `next_out()` bytes, the way the
// body stream does: what a call leaves unconsumed is offered again with the next piece.
template <typename NextIn, typename NextOut>
Decoded decode(std::string_view framed, NextIn next_in, NextOut next_out) {
  ChunkedDecoder decoder;
  Decoded d;
  std::size_t offered = 0;  // bytes of `framed` handed over so far, consumed or not
  std::string buffer;
  while (true) {
    offered = std::min(framed.size(), offered + next_in());
    const std::string_view in = framed.substr(d.consumed, offered - d.consumed);
    buffer.assign(next_out(), '\0');
    const ChunkedResult r = service::decode_chunked(decoder, in, buffer.data(), buffer.size());
    if (r.consumed > in.size() || r.written > buffer.size()) fail("overrun", framed, d, d);
    d.payload.append(buffer, 0, r.written);
    d.consumed += r.consumed;
    if (r.status != ParseStatus::need_more) {
      d.status = r.status;
      return d;
    }
    // Everything given and room left over: the decoder waits for bytes that never come.
    if (offered == framed.size() && r.written < buffer.size()) return d;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t seed = data[0] | std::uint32_t{data[1]} << 8;
  const std::string framed(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Decoded whole = decode(
      framed, [&] { return framed.size(); }, [&] { return framed.size() + 1; });
  if (whole.payload.size() > framed.size()) fail("more payload than input", framed, whole, whole);

  std::minstd_rand random(seed);
  const Decoded pieces = decode(
      framed, [&] { return std::size_t{random() % 9}; },
      [&] { return std::size_t{1} + random() % 7; });
  if (pieces.status != whole.status || pieces.consumed != whole.consumed ||
      pieces.payload != whole.payload) {
    fail("pieces differ from the whole", framed, whole, pieces);
  }
  return 0;
}
