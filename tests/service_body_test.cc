// The chunked decoder, fed whole and one byte per call, with room for all or one payload byte.
#include <gtest/gtest.h>

#include "service/body_internal.h"

namespace service {
namespace {

struct Decoded {
  ParseStatus status = ParseStatus::need_more;
  std::string payload;
  std::size_t consumed = 0;
};

// Feeds `in` in pieces of `step` bytes with `room` payload bytes of output per call, the way the
// body stream does: the unconsumed rest is offered again with the next piece.
Decoded decode(std::string_view in, std::size_t step, std::size_t room) {
  ChunkedDecoder decoder;
  Decoded out;
  std::string buffer(room, '\0');
  std::size_t offered = 0;
  while (true) {
    offered = std::min(in.size(), std::max(offered, out.consumed + step));
    const ChunkedResult r =
        decode_chunked(decoder, in.substr(out.consumed, offered - out.consumed), buffer.data(), room);
    out.consumed += r.consumed;
    out.payload.append(buffer.data(), r.written);
    out.status = r.status;
    if (r.status != ParseStatus::need_more) return out;
    const bool stuck = r.consumed == 0 && r.written == 0;
    if (stuck && offered == in.size()) return out;
  }
}

TEST(DecodeChunked, DecodesAndRefusesWholeAndByteByByte) {
  struct Case {
    std::string_view name;
    std::string_view in;
    ParseStatus status;
    std::string_view payload;  // checked when done
  };
  const Case cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", ParseStatus::done, "hello world"},
      {"empty body", "0\r\n\r\n", ParseStatus::done, ""},
      {"hex sizes either case", "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n",
       ParseStatus::done, "01234567890123456789"},
      {"extensions", "3;name=value;x\r\nabc\r\n0;last\r\n\r\n", ParseStatus::done, "abc"},
      {"blanks before an extension", "3 \t;x\r\nabc\r\n0\r\n\r\n", ParseStatus::done, "abc"},
      {"trailers", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", ParseStatus::done, "abc"},
      {"leading zeros", "0003\r\nabc\r\n0\r\n\r\n", ParseStatus::done, "abc"},
      {"cut in the data", "5\r\nhel", ParseStatus::need_more, ""},
      {"cut before the last chunk", "5\r\nhello\r\n", ParseStatus::need_more, ""},
      {"cut in the trailers", "0\r\nX: 1\r\n", ParseStatus::need_more, ""},
      {"no size", "\r\nabc\r\n", ParseStatus::error, ""},
      {"size not hex", "g\r\n", ParseStatus::error, ""},
      {"negative size", "-1\r\n", ParseStatus::error, ""},
      {"bare LF after size", "3\nabc\r\n0\r\n\r\n", ParseStatus::error, ""},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", ParseStatus::error, ""},
      {"bare LF after data", "3\r\nabc\n0\r\n\r\n", ParseStatus::error, ""},
      {"size overflowing 64 bits", "10000000000000000\r\n", ParseStatus::error, ""},
      {"control byte in an extension", "3;\x01\r\nabc\r\n0\r\n\r\n", ParseStatus::error, ""},
      {"text after the size", "3x\r\nabc\r\n0\r\n\r\n", ParseStatus::error, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t step : {c.in.size(), std::size_t{1}}) {
      for (std::size_t room : {std::size_t{64}, std::size_t{1}}) {
        SCOPED_TRACE(::testing::Message() << "step " << step << " room " << room);
        const Decoded got = decode(c.in, step, room);
        EXPECT_EQ(got.status, c.status);
        if (c.status == ParseStatus::done) {
          EXPECT_EQ(got.payload, c.payload);
          EXPECT_EQ(got.consumed, c.in.size());
        }
      }
    }
  }
}

TEST(DecodeChunked, StopsAtTheBodyEndAndLeavesTheNextRequest) {
  ChunkedDecoder decoder;
  const std::string_view in = "2\r\nab\r\n0\r\n\r\nGET / HTTP/1.1\r\n";
  char out[8];
  const ChunkedResult r = decode_chunked(decoder, in, out, sizeof out);
  EXPECT_EQ(r.status, ParseStatus::done);
  EXPECT_EQ(r.consumed, 12u);
  EXPECT_EQ(std::string_view(out, r.written), "ab");
}

TEST(DecodeChunked, SeesTheEndWhenTheLastPayloadByteFillsTheBuffer) {
  // The reader must know the body ended without another read, or a handler that read exactly the
  // payload would leave the body "unread".
  ChunkedDecoder decoder;
  char out[2];
  const ChunkedResult r = decode_chunked(decoder, "2\r\nab\r\n0\r\n\r\n", out, sizeof out);
  EXPECT_EQ(r.status, ParseStatus::done);
  EXPECT_EQ(r.written, 2u);
}

TEST(DecodeChunked, RefusesEndlessExtensionsAndTrailers) {
  const std::string long_extension = "1;" + std::string(5000, 'x') + "\r\na\r\n0\r\n\r\n";
  EXPECT_EQ(decode(long_extension, long_extension.size(), 16).status, ParseStatus::error);
  std::string many_trailers = "0\r\n";
  for (int i = 0; i < 100; ++i) many_trailers += "X-Long: " + std::string(1000, 'y') + "\r\n";
  many_trailers += "\r\n";
  EXPECT_EQ(decode(many_trailers, many_trailers.size(), 16).status, ParseStatus::error);
}

}  // namespace
}  // namespace service
