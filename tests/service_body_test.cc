// The chunked decoder, fed whole and one byte per call, with room for all or one payload byte.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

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

namespace service {
namespace {

// A connected socket pair: the test writes the peer's bytes into `peer`, the stream reads `ours`.
struct SocketPair {
  int ours = -1;
  int peer = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

// Sends `bytes` from the peer on a thread of its own, so that large bodies don't fill the socket
// buffer while the test's reader waits; then ends the peer's side.
std::thread send_from_peer(int fd, std::string bytes) {
  return std::thread([fd, bytes = std::move(bytes)] {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
}

std::string read_all(BodyStream& body, std::string& error) {
  std::string out;
  char buffer[7];  // small on purpose: reads must resume mid-chunk and mid-length
  while (true) {
    const BodyRead r = read_body_stream(body, buffer, sizeof buffer);
    out.append(buffer, r.bytes);
    if (!r.error.empty()) error = r.error;
    if (r.end || !r.error.empty()) return out;
  }
}

TEST(BodyStream, ReadsFromTheBufferThenTheSocketAndStopsAtTheEnd) {
  struct Case {
    std::string_view name;
    BodyFraming framing;
    std::string_view pending;  // already read with the head
    std::string_view wire;     // still to come, then the peer closes
    std::string_view body;
    std::string_view error;
    std::string_view left;     // what stays for the next request
  };
  const Case cases[] = {
      {"length, all buffered", {false, 5}, "hello GET", "", "hello", "", " GET"},
      {"length, split", {false, 11}, "hello", " world GET", "hello world", "", " GET"},
      {"length cut short", {false, 11}, "hello", " wo", "hello wo", "unexpected EOF", ""},
      {"chunked, split", {true, 0}, "5\r\nhel", "lo\r\n0\r\n\r\nGET", "hello", "", "GET"},
      {"chunked cut short", {true, 0}, "5\r\nhel", "lo\r\n", "hello", "unexpected EOF", ""},
      {"chunked broken", {true, 0}, "5\r\nhelloX", "", "hello", "malformed chunked encoding",
       "X"},
      {"empty", {false, 0}, "GET", "", "", "", "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ASSERT_GE(pair.ours, 0);
    send_from_peer(pair.peer, std::string(c.wire)).join();
    ConnectionReader reader{pair.ours, nullptr, std::string(c.pending)};
    BodyStream body = make_body_stream(reader, c.framing);
    std::string error;
    EXPECT_EQ(read_all(body, error), c.body);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(body.ended, c.error.empty());
    // A length body never reads past its end; the chunked one leaves the rest in the buffer.
    std::string rest = reader.pending;
    if (!c.framing.chunked && c.error.empty()) {
      char more[64];
      const ssize_t n = ::recv(pair.ours, more, sizeof more, 0);
      if (n > 0) rest.append(more, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(rest, c.left);
  }
}

TEST(BodyStream, ReadFailureNamesTheConnection) {
  // A failed read names both ends of the connection; the wire test shows it for a real reset.
  ConnectionInfo info{"127.0.0.1:8080", "127.0.0.1:40312"};
  ConnectionReader reader{-1, &info, {}};
  BodyStream body = make_body_stream(reader, BodyFraming{false, 10});
  char buffer[4];
  const BodyRead r = read_body_stream(body, buffer, sizeof buffer);
  EXPECT_EQ(r.error, "read tcp 127.0.0.1:8080->127.0.0.1:40312: read: bad file descriptor");
  // Sticky: the next read reports the same failure.
  EXPECT_EQ(read_body_stream(body, buffer, sizeof buffer).error, r.error);
}

TEST(DiscardRest, DropsWithinTheLimitAndStopsPastIt) {
  struct Case {
    std::string_view name;
    bool chunked;
    std::uint64_t declared;  // length framing
    std::uint64_t already_read;
    std::size_t payload;     // bytes the peer sends (chunked: payload in chunks)
    DiscardOutcome outcome;
  };
  const Case cases[] = {
      {"length, 262,143 left", false, 262143 + 10, 10, 262143 + 10, DiscardOutcome::ended},
      {"length, 262,144 left", false, 262144 + 10, 10, 262144 + 10, DiscardOutcome::over_limit},
      {"length, peer closes early", false, 1000, 0, 10, DiscardOutcome::failed},
      {"chunked, 262,145 left", true, 0, 0, 262145, DiscardOutcome::ended},
      {"chunked, 262,146 left", true, 0, 0, 262146, DiscardOutcome::over_limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ASSERT_GE(pair.ours, 0);
    std::string wire;
    if (c.chunked) {
      for (std::size_t sent = 0; sent < c.payload; sent += 1000) {
        const std::size_t n = std::min<std::size_t>(1000, c.payload - sent);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        wire += size + std::string(n, 'x') + "\r\n";
      }
      wire += "0\r\n\r\n";
    } else {
      wire = std::string(c.payload, 'x');
    }
    std::thread sender = send_from_peer(pair.peer, wire);
    ConnectionReader reader{pair.ours, nullptr, {}};
    BodyStream body = make_body_stream(reader, BodyFraming{c.chunked, c.declared});
    std::string skipped(c.already_read, '\0');
    std::size_t got = 0;
    while (got < c.already_read) {
      got += read_body_stream(body, skipped.data() + got, c.already_read - got).bytes;
    }
    const DiscardOutcome outcome = discard_rest(body, discard_limit_bytes);
    EXPECT_EQ(outcome, c.outcome);
    if (c.outcome == DiscardOutcome::over_limit && !c.chunked) {
      // Over the declared limit nothing more is read.
      EXPECT_EQ(body.bytes_left, c.declared - c.already_read);
    }
    // A sender still blocked on a body nobody reads fails once our side is shut.
    ::shutdown(pair.ours, SHUT_RDWR);
    sender.join();
  }
}

TEST(ConsumePending, GivesAGrownBufferBack) {
  ConnectionReader reader;
  reader.pending.assign(head_budget_bytes, 'x');
  consume_pending(reader, head_budget_bytes - 100);
  EXPECT_EQ(reader.pending, std::string(100, 'x'));
  EXPECT_LE(reader.pending.capacity(), 2 * read_buffer_bytes);
}

}  // namespace
}  // namespace service
