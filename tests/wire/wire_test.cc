// The reply parser of the wire test client: framing by length, chunks and close, pipelining.
#include <gtest/gtest.h>

#include "tests/wire/wire.h"

namespace {

// Checks how the reply parser and date masking treat fixed byte strings, with no server or socket
// involved. The first test parses each reply whole, then cuts it at each shorter length, where the
// parser must answer 0 for more needed. The others cover a body that only the close can end, and
// which Date lines get masked.
TEST(WireParseReply, FramesRepliesAndNeedsMoreOnEveryPrefix) {
  struct Case {
    const char* name;
    std::string bytes;
    bool head;
    std::size_t reply_bytes;  // length of the first reply; bytes beyond it belong to the next
    int status;
    std::string body;
  };
  const std::string accepted = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
  // Chunk extension, two chunks and a trailer: sizes 5 and 1 join to "hello!", and the reply ends
  // only after the blank line behind the trailer.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n1\r\n!\r\n0\r\n"
      "Trailer: t\r\n\r\n";
  // Lengths count every line end: the 404 is 24 + 19 + 2 + 3 = 48. The HEAD reply stops at 39
  // despite announcing 19 body bytes.
  const Case cases[] = {
      {"empty body", accepted, false, accepted.size(), 202, ""},
      {"pipelined", accepted + accepted, false, accepted.size(), 202, ""},
      {"length", "HTTP/1.0 404 Not Found\r\ncontent-length: 3\r\n\r\nabc", false, 48, 404,
       "abc"},
      {"chunked", chunked, false, chunked.size(), 200, "hello!"},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n", true, 39, 200, ""},
      {"interim reply first", "HTTP/1.1 100 Continue\r\n\r\n" + accepted, false, 25, 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Reply reply;
    ASSERT_EQ(wire::parse_reply(c.bytes, c.head, false, reply), c.reply_bytes);
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.raw, c.bytes.substr(0, c.reply_bytes));
    for (std::size_t cut = 0; cut < c.reply_bytes; ++cut) {
      // A fresh Reply per cut, so nothing left by a shorter prefix can affect the next parse.
      wire::Reply partial;
      EXPECT_EQ(wire::parse_reply(std::string_view(c.bytes).substr(0, cut), c.head, false,
                                  partial),
                0u)
          << "cut at " << cut;
    }
  }
}

TEST(WireParseReply, BodyWithoutLengthEndsAtTheClose) {
  const std::string bytes = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end";
  wire::Reply reply;
  // Headers are complete here, but without at_end more body could still follow.
  EXPECT_EQ(wire::parse_reply(bytes, false, false, reply), 0u);
  ASSERT_EQ(wire::parse_reply(bytes, false, true, reply), bytes.size());
  EXPECT_EQ(reply.body, "to the end");
  EXPECT_EQ(reply.header("content-type"), "text/plain");
  EXPECT_EQ(reply.version, "HTTP/1.0");
  EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK");
}

TEST(WireMaskedDate, HidesOnlyWellFormedDates) {
  EXPECT_EQ(wire::masked_date("HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nDate: *\r\n\r\n");
  // Each remaining input breaks one part of the date (one-digit day, unknown weekday, unknown
  // month) and must come back unchanged.
  EXPECT_EQ(wire::masked_date("Date: Sun, 6 Nov 1994 08:49:37 GMT\r\n"),
            "Date: Sun, 6 Nov 1994 08:49:37 GMT\r\n");
  EXPECT_EQ(wire::masked_date("Date: Sol, 06 Nov 1994 08:49:37 GMT\r\n"),
            "Date: Sol, 06 Nov 1994 08:49:37 GMT\r\n");
  EXPECT_EQ(wire::masked_date("Date: Sun, 06 Nvb 1994 08:49:37 GMT\r\n"),
            "Date: Sun, 06 Nvb 1994 08:49:37 GMT\r\n");
}

}  // namespace
