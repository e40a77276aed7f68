// One connection on the wire, through the built receiver (and the exporter where only its routes
// show a behaviour): routes and redirects, raw replies, framing and "Connection" lines,
// 100-continue, the unread body, pipelining, and the texts the server writes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "tests/receiver_replies.h"
#include "tests/wire/wire.h"

namespace {

// The text is exactly 41 bytes long, and several requests below write "Content-Length: 41" by hand
// instead of taking the size from it. Changing the reading means changing those numbers too, along
// with the 51 in the 100-continue test, which is these 41 bytes and ten that never come.
constexpr std::string_view reading = R"({"temperature_c": 21.5, "humidity_p": 40})";
// What the receiver logs for the reading above. It carries no line end because the log is compared
// after its line ends are removed.
constexpr std::string_view reading_line = "{Temperature:21.5 Humidity:40}";

using receiver_replies::accepted;
using receiver_replies::failed;
using receiver_replies::failed_head;

// The "*" stands where masked_date() replaces the date, so a reply has to be masked before it is
// compared with this text. The length 19 counts the 18 visible characters and the line end.
constexpr std::string_view not_found =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Date: *\r\n"
    "Content-Length: 19\r\n"
    "\r\n"
    "404 page not found\n";

// `extra` goes in as it is between the Host line and the Content-Length line, so each header line
// in it must bring its own CR LF. The length is taken from `body`, so a request that declares more
// than it sends has to be written out by hand. The Host line is sent for HTTP/1.0 as well.
std::string post(std::string_view target, std::string_view body, std::string_view extra = "",
                 std::string_view version = "HTTP/1.1") {
  return "POST " + std::string(target) + " " + std::string(version) + "\r\nHost: climora\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Standard output without its line ends: these tests pin the texts and their order, not where
// the intake ends a line.
std::string log_of(const wire::Program& program) {
  std::string text = program.stdout_text();
  std::erase(text, '\n');
  return text;
}

// Waits (bounded) until the log holds `text`, which has no line ends.
bool wait_for_log(const wire::Program& program, std::string_view text) {
  // The log is searched before the clock is checked, so text that is already there is found on the
  // first pass. The search accepts the text anywhere in the log. A test that must rule out extra
  // output therefore compares the whole log afterwards.
  const auto deadline = std::chrono::steady_clock::now() + wire::default_timeout;
  while (log_of(program).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The checks use EXPECT because an ASSERT can't return from a function that has a result. On a
// failed start the test goes on and the program's own error text is in the failure message.
wire::Program start(std::string_view name = "climora") {
  wire::Program program = wire::Program::start(name);
  EXPECT_TRUE(program.wait_for_port()) << program.stderr_text();
  return program;
}

struct Exchange {
  std::string_view name;
  std::string request;
  std::string reply;  // Date masked
  // Set for a HEAD request. Such a reply may announce a length without any body following, so the
  // reader must be told to stop at the end of the head.
  bool head = false;
};

// Each request on a connection of its own; the reply must match byte for byte.
void expect_replies(const std::vector<Exchange>& cases) {
  for (const Exchange& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Client client = wire::Client::connect();
    // A failed ASSERT leaves only this helper, skipping the remaining exchanges. The calling test
    // carries on with its next statement.
    ASSERT_TRUE(client.send(c.request));
    const wire::Reply reply = client.read_reply(wire::default_timeout, c.head);
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(wire::masked_date(reply.raw), c.reply);
  }
}

// True when the server still answers on this connection.
bool still_open(wire::Client& client) {
  // This uses the connection up by one request, so every earlier reply must have been read first
  // or that one would be taken for the answer. The path has no route, so the probe adds nothing to
  // the log that tests compare later.
  if (!client.send("GET /nothing HTTP/1.1\r\nHost: climora\r\n\r\n")) return false;
  const wire::Reply reply = client.read_reply();
  return reply.complete && reply.status == 404;
}

// All cases share one server, and the log is checked at the end as one sequence. The order of the
// cases is therefore part of the expectation: adding or moving one that reaches "/temp" changes
// the expected log as well.
TEST(ConnectionWire, RoutesRedirectsAndNotFound) {
  wire::Program climora = start();
  // A redirected POST gets neither a body nor a content type. The GET cases below get a short HTML
  // link, and HEAD gets the content type without a length.
  const std::string moved_to_temp =
      "HTTP/1.1 301 Moved Permanently\r\nLocation: /temp\r\nDate: *\r\nContent-Length: 0\r\n\r\n";
  // The path is matched after unescaping, so "/te%6Dp" reaches "/temp" (6D is "m"), but letter
  // case and a trailing slash still count. The lengths of the HTML replies follow the target: the
  // link text around it takes 35 bytes, so "/temp?id=3" with 10 gives 45 and "/temp/" with 6 gives
  // 41.
  expect_replies({
      {"reading", post("/temp", reading), std::string(accepted)},
      {"query ignored", post("/temp?x=1", reading), std::string(accepted)},
      {"escaped path", post("/te%6Dp", reading), std::string(accepted)},
      {"GET with a body", "GET /temp HTTP/1.1\r\nHost: climora\r\nContent-Length: 41\r\n\r\n" +
       std::string(reading), std::string(accepted)},
      {"GET without a body", "GET /temp HTTP/1.1\r\nHost: climora\r\n\r\n", failed()},
      {"HEAD", "HEAD /temp HTTP/1.1\r\nHost: climora\r\n\r\n", std::string(failed_head) + "\r\n",
       true},
      {"trailing slash", "GET /temp/ HTTP/1.1\r\nHost: climora\r\n\r\n", std::string(not_found)},
      {"other case", "GET /Temp HTTP/1.1\r\nHost: climora\r\n\r\n", std::string(not_found)},
      {"longer path", "GET /temp2 HTTP/1.1\r\nHost: climora\r\n\r\n", std::string(not_found)},
      {"root", "GET / HTTP/1.1\r\nHost: climora\r\n\r\n", std::string(not_found)},
      {"no health check here", "GET /healthcheck HTTP/1.1\r\nHost: climora\r\n\r\n",
       std::string(not_found)},
      {"no metrics here", "POST /metrics HTTP/1.1\r\nHost: climora\r\n\r\n",
       std::string(not_found)},
      {"no variables here", "GET /debug/vars HTTP/1.1\r\nHost: climora\r\n\r\n",
       std::string(not_found)},
      {"POST to //temp", post("//temp", reading), moved_to_temp},
      {"POST to /x/../temp", post("/x/../temp", reading), moved_to_temp},
      {"POST to /temp/.", post("/temp/.", reading), moved_to_temp},
      {"GET of //temp?id=3", "GET //temp?id=3 HTTP/1.1\r\nHost: climora\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /temp?id=3\r\nDate: *\r\nContent-Length: 45\r\n\r\n"
       "<a href=\"/temp?id=3\">Moved Permanently</a>.\n\n"},
      {"HEAD of //temp", "HEAD //temp HTTP/1.1\r\nHost: climora\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /temp\r\nDate: *\r\n\r\n",
       true},
      {"/temp// to /temp/", "GET /temp// HTTP/1.1\r\nHost: climora\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /temp/\r\nDate: *\r\nContent-Length: 41\r\n\r\n"
       "<a href=\"/temp/\">Moved Permanently</a>.\n\n"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: climora\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n"},
      {"GET *", "GET * HTTP/1.1\r\nHost: climora\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      {"CONNECT to an authority", "CONNECT example.com:443 HTTP/1.1\r\nHost: climora\r\n\r\n",
       std::string(not_found)},
      {"HTTP/1.0 without Host", "POST /temp HTTP/1.0\r\nContent-Length: 41\r\n\r\n" +
       std::string(reading), "HTTP/1.0 202 Accepted\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
  });
  // Only the four readings that reached the route were logged; the redirects ran no handler.
  std::string expected;
  // The sequence follows the table: the first four cases carry a reading, the GET and HEAD without
  // a body each fail with EOF, and the HTTP/1.0 request at the end carries a reading again.
  for (int i = 0; i < 4; ++i) expected += reading_line;
  expected += "could not decode message EOFcould not decode message EOF";
  expected += std::string(reading_line);
  EXPECT_TRUE(wait_for_log(climora, expected)) << climora.stdout_text();
  // The wait above is satisfied by a match inside a longer log. This comparison also fails on
  // anything logged before or after the expected text.
  EXPECT_EQ(log_of(climora), expected);
}

// These replies have neither a Date nor a length, so the body ends where the connection closes.
// With `body` left empty the status text is used twice: "400 Bad Request: malformed Host header"
// is both the rest of the status line and the body.
std::string raw(std::string_view status, std::string_view body = "") {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(body.empty() ? status : body);
}

// A request head of exactly `size` bytes.
std::string head_of_size(std::size_t size) {
  // The 4 is the CR LF CR LF that ends the head. `start` takes 46 bytes, so `size` must be at
  // least 50, or the unsigned subtraction wraps. For 1,052,672 the filler is 1,052,622 bytes.
  const std::string start = "GET /nothing HTTP/1.1\r\nHost: climora\r\nX-Fill: ";
  return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

// Each request here is refused before routing. The replies need no date mask, so they are compared
// as they come.
TEST(ConnectionWire, RawRepliesThenClose) {
  wire::Program climora = start();
  struct Case {
    std::string_view name;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"no Host", "GET /temp HTTP/1.1\r\n\r\n",
       raw("400 Bad Request: missing required Host header")},
      {"malformed Host", "GET /temp HTTP/1.1\r\nHost: a/b\r\n\r\n",
       raw("400 Bad Request: malformed Host header")},
      {"second Host", "GET /temp HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", raw("400 Bad Request")},
      {"invalid name", "GET /temp HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
       raw("400 Bad Request: invalid header name")},
      {"invalid value", "GET /temp HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n",
       raw("400 Bad Request: invalid header value")},
      {"broken request line", "GET /temp\r\n\r\n", raw("400 Bad Request")},
      {"broken escape", "GET /te%zzmp HTTP/1.1\r\nHost: a\r\n\r\n", raw("400 Bad Request")},
      {"conflicting lengths",
       "POST /temp HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       raw("400 Bad Request")},
      {"HEAD with a body", "HEAD /temp HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}",
       raw("400 Bad Request")},
      {"gzip coding", "POST /temp HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       raw("501 Not Implemented", "Unsupported transfer encoding")},
      {"HTTP/2.0 line", "GET /temp HTTP/2.0\r\nHost: a\r\n\r\n",
       raw("505 HTTP Version Not Supported: unsupported protocol version")},
      {"head over the budget", head_of_size(1052673),
       raw("431 Request Header Fields Too Large")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Client client = wire::Client::connect();
    ASSERT_TRUE(client.send(c.request));
    // Reading up to the close checks that nothing follows the refusal, and the next check that the
    // server ended the connection in an orderly way and not with a reset.
    EXPECT_EQ(client.read_until_close(), c.reply);
    EXPECT_EQ(client.closed(), wire::Closed::eof);
  }
  // Nothing reached the route.
  EXPECT_EQ(climora.stdout_text(), "");
}

// The accepted side of the limit: 1,052,672 bytes are served, while the table above has one byte
// more answered with 431.
TEST(ConnectionWire, HeadOfExactlyTheBudgetIsServed) {
  wire::Program climora = start();
  wire::Client client = wire::Client::connect();
  ASSERT_TRUE(client.send(head_of_size(1052672)));
  EXPECT_EQ(wire::masked_date(client.read_reply().raw), not_found);
  // The buffer grew for that head; the next small request on it is read as usual.
  EXPECT_TRUE(still_open(client));
}

// The same header on an HTTP/1.1 request is answered with 501. Here the declared 41 bytes frame
// the body, and the connection closes after the reply because the request did not ask to keep it.
TEST(ConnectionWire, GzipCodingIsIgnoredOnHttp10) {
  wire::Program climora = start();
  wire::Client client = wire::Client::connect();
  ASSERT_TRUE(client.send("POST /temp HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 41\r\n\r\n" +
                          std::string(reading)));
  EXPECT_EQ(wire::masked_date(client.read_until_close()),
            "HTTP/1.0 202 Accepted\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
}

TEST(ConnectionWire, ConnectionLinesAndWhoCloses) {
  wire::Program climora = start();
  struct Case {
    std::string_view name;
    std::string request;
    std::string reply;
    bool stays_open;
  };
  // "close" counts as one token of a comma-separated list in either letter case, so "upgrade,
  // CLOSE" closes and "closed" does not. The defaults are opposite: HTTP/1.1 stays open without a
  // Connection line in the reply, while HTTP/1.0 stays open only on request, and the reply then
  // confirms it.
  const Case cases[] = {
      {"HTTP/1.1 stays open", post("/temp", reading), std::string(accepted), true},
      {"HTTP/1.1 close", post("/temp", reading, "Connection: close\r\n"),
       "HTTP/1.1 202 Accepted\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       false},
      {"HTTP/1.1 close among tokens", post("/temp", reading, "Connection: upgrade, CLOSE\r\n"),
       "HTTP/1.1 202 Accepted\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       false},
      {"HTTP/1.1 not quite close", post("/temp", reading, "Connection: closed\r\n"),
       std::string(accepted), true},
      {"HTTP/1.0 plain", post("/temp", reading, "", "HTTP/1.0"),
       "HTTP/1.0 202 Accepted\r\nDate: *\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.0 keep-alive", post("/temp", reading, "Connection: Keep-Alive\r\n", "HTTP/1.0"),
       "HTTP/1.0 202 Accepted\r\nDate: *\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       true},
      {"HTTP/1.0 HEAD keep-alive",
       "HEAD /temp HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 22\r\n"
       "Connection: keep-alive\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Client client = wire::Client::connect();
    ASSERT_TRUE(client.send(c.request));
    // The kind of request is read from its first four characters. The HEAD reply declares 22 bytes
    // that never follow, so reading it as an ordinary reply would wait for them.
    const wire::Reply reply =
        client.read_reply(wire::default_timeout, c.request.rfind("HEAD", 0) == 0);
    EXPECT_EQ(wire::masked_date(reply.raw), c.reply);
    if (c.stays_open) {
      EXPECT_TRUE(still_open(client));
    } else {
      EXPECT_TRUE(client.wait_closed());
      // The reply has been read already, so an empty rest shows that the server wrote nothing more
      // before closing.
      EXPECT_EQ(client.read_until_close(), "");
    }
  }
}

TEST(ConnectionWire, ExpectContinue) {
  wire::Program climora = start();
  {
    SCOPED_TRACE("interim reply once the handler reads, connection kept");
    wire::Client client = wire::Client::connect();
    // Only the head is sent, and the body is held back until the interim reply has arrived. A
    // server that waited for the body first would leave both sides waiting until the read times
    // out.
    ASSERT_TRUE(client.send("POST /temp HTTP/1.1\r\nHost: climora\r\nExpect: 100-continue\r\n"
                            "Content-Length: 41\r\n\r\n"));
    const wire::Reply interim = client.read_reply();
    EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send(reading));
    EXPECT_EQ(wire::masked_date(client.read_reply().raw), accepted);
    EXPECT_TRUE(still_open(client));
  }
  {
    SCOPED_TRACE("body not read to its end");
    wire::Client client = wire::Client::connect();
    // Ten declared bytes never come: the reply must not wait for them.
    ASSERT_TRUE(client.send("POST /temp HTTP/1.1\r\nHost: climora\r\nExpect: 100-Continue\r\n"
                            "Content-Length: 51\r\n\r\n" + std::string(reading)));
    EXPECT_EQ(wire::masked_date(client.read_until_close()),
              "HTTP/1.1 100 Continue\r\n\r\n"
              "HTTP/1.1 202 Accepted\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  {
    SCOPED_TRACE("a handler that never reads gets no interim reply");
    wire::Client client = wire::Client::connect();
    // The body is already on the wire behind the head, and still no "100 Continue" is written. The
    // body stays unread, so the reply announces the close, unlike the plain "not found" reply.
    ASSERT_TRUE(client.send(post("/nothing", reading, "Expect: 100-continue\r\n")));
    EXPECT_EQ(wire::masked_date(client.read_until_close()),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 19\r\n"
              "Connection: close\r\n\r\n404 page not found\n");
  }
  {
    SCOPED_TRACE("no body, no interim reply");
    wire::Client client = wire::Client::connect();
    // A declared length of zero leaves nothing to invite, so the handler meets EOF at once and
    // answers with its failure reply, and the connection stays usable.
    ASSERT_TRUE(client.send(post("/temp", "", "Expect: 100-continue\r\n")));
    EXPECT_EQ(wire::masked_date(client.read_reply().raw), failed());
    EXPECT_TRUE(still_open(client));
  }
  // An Expect header with no value is treated as absent: its unread 41 bytes are dropped and the
  // reply has no close line. An unknown expectation is refused with 417 before the handler runs,
  // so its reading is missing from the log checked below.
  expect_replies({
      {"empty expectation: none", post("/nothing", reading, "Expect:\r\n"),
       std::string(not_found)},
      {"other expectation", post("/temp", reading, "Expect: something-else\r\n"),
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: *\r\n"
       "Content-Length: 0\r\n\r\n"},
  });
  EXPECT_TRUE(wait_for_log(climora, std::string(reading_line) + std::string(reading_line) +
                                         "could not decode message EOF"))
      << climora.stdout_text();
}

// Sends a chunked body: `first` as one chunk, then chunks of filler up to `filler_bytes`.
std::string chunked(std::string_view first, std::size_t filler_bytes) {
  std::string body;
  auto chunk = [&body](std::string_view data) {
    char size[32];
    // The size line is hexadecimal without a prefix, so a full filler block of 8192 bytes is
    // announced as "2000".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    body += size;
    body += data;
    body += "\r\n";
  };
  // `first` must not be empty: a chunk of size 0 marks the end of the body, and the filler after
  // it would be taken for trailers.
  chunk(first);
  // The filler is blanks, which may follow a JSON value, so the body stays well formed however
  // much of it the handler reads.
  const std::string filler(8192, ' ');
  for (std::size_t sent = 0; sent < filler_bytes; sent += filler.size()) {
    // The last piece is cut to what remains. For 262,145 bytes that makes 32 full chunks, which
    // hold 262,144, and one chunk of a single byte.
    chunk(std::string_view(filler).substr(0, std::min(filler.size(), filler_bytes - sent)));
  }
  body += "0\r\n\r\n";
  return body;
}

// The handler stops after the first JSON value, and what is left of the body decides whether the
// connection can be used again. A rest that can be dropped within the limit keeps it open, while a
// longer rest, or one the client never finishes, makes the reply carry "Connection: close".
TEST(ConnectionWire, UnreadBodyRule) {
  wire::Program climora = start();
  const std::string closing =
      "HTTP/1.1 202 Accepted\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string chunked_head =
      "POST /temp HTTP/1.1\r\nHost: climora\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string request;
    bool end_our_side;  // half-close after the request
    std::string reply;
    bool stays_open;
  };
  // The first case sends only 1,041 of its 300,000 bytes, so a server that waited for the rest
  // would never answer. A chunked body declares no total, so its server has to read on to learn
  // whether the end comes within the limit. The " text" case shows that bytes after the value are
  // not decoded: they would not be valid JSON, yet the reading is accepted.
  const Case cases[] = {
      {"declared 300,000 bytes, first value at the start",
       "POST /temp HTTP/1.1\r\nHost: climora\r\nContent-Length: 300000\r\n\r\n" +
           std::string(reading) + std::string(1000, ' '),
       false, closing, false},
      {"chunked body going on past 262,145 bytes", chunked_head + chunked(reading, 262145 + 8192),
       false, closing, false},
      {"chunked rest within the limit is dropped", chunked_head + chunked(reading, 262145), false,
       std::string(accepted), true},
      {"a few bytes after the value are dropped", post("/temp", std::string(reading) + " text"),
       false, std::string(accepted), true},
      {"declared 262,143 bytes left unread are waited for and dropped",
       post("/temp", std::string(reading) + std::string(262143, ' ')), false,
       std::string(accepted), true},
      {"the client ends its side before the declared end",
       "POST /temp HTTP/1.1\r\nHost: climora\r\nContent-Length: 100\r\n\r\n" +
           std::string(reading),
       true, closing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Client client = wire::Client::connect();
    ASSERT_TRUE(client.send(c.request));
    if (c.end_our_side) client.shutdown_write();
    EXPECT_EQ(wire::masked_date(client.read_reply().raw), c.reply);
    if (c.stays_open) {
      EXPECT_TRUE(still_open(client));
    } else {
      EXPECT_TRUE(client.wait_closed());
    }
  }
}

TEST(ConnectionWire, PipelinedRequestsAreAnsweredInOrder) {
  wire::Program climora = start();
  wire::Client client = wire::Client::connect();
  const std::string second = R"({"temperature_c": -3, "humidity_p": 99.5})";
  // All four requests go out in one send, so the server may find later ones in its buffer together
  // with the first. Each must be cut off exactly at its own end.
  ASSERT_TRUE(client.send(post("/temp", reading) +
                          "GET /nothing HTTP/1.1\r\nHost: climora\r\n\r\n" +
                          "HEAD /temp HTTP/1.1\r\nHost: climora\r\n\r\n" + post("/temp", second)));
  EXPECT_EQ(wire::masked_date(client.read_reply().raw), accepted);
  EXPECT_EQ(wire::masked_date(client.read_reply().raw), not_found);
  // The HEAD flag matters for the reply after this one too: without it the reader would take the
  // start of the next reply for this one's body.
  EXPECT_EQ(wire::masked_date(client.read_reply(wire::default_timeout, true).raw),
            std::string(failed_head) + "\r\n");
  EXPECT_EQ(wire::masked_date(client.read_reply().raw), accepted);
  // The request for "/nothing" leaves no trace, so three entries stand for four requests.
  const std::string log = std::string(reading_line) + "could not decode message EOF" +
                          "{Temperature:-3 Humidity:99.5}";
  EXPECT_TRUE(wait_for_log(climora, log));
  EXPECT_EQ(log_of(climora), log);
}

TEST(ConnectionWire, LineEndsAfterAPostBodyAreSkipped) {
  wire::Program climora = start();
  struct Case {
    std::string_view name;
    std::string_view between;
    bool second_served;
  };
  // Up to four line-end bytes after a POST body are dropped, counted as bytes and not as lines.
  // With "\r\n\r\n\n" the fifth byte remains and is read as an empty request line, which is
  // refused.
  const Case cases[] = {
      {"CR LF", "\r\n", true},
      {"four", "\r\n\r\n", true},
      {"bare LF", "\n", true},
      {"five is one too many", "\r\n\r\n\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Client client = wire::Client::connect();
    ASSERT_TRUE(client.send(post("/temp", reading) + std::string(c.between) +
                            "GET /nothing HTTP/1.1\r\nHost: climora\r\n\r\n"));
    EXPECT_EQ(wire::masked_date(client.read_reply().raw), accepted);
    const wire::Reply next = client.read_reply();
    if (c.second_served) {
      EXPECT_EQ(wire::masked_date(next.raw), not_found);
    } else {
      EXPECT_EQ(client.read_until_close(), "");
      // The reply is compared only as far as it arrived. Closing a connection while input is still
      // unread can reset it, and the client may then lose the end of the reply.
      EXPECT_EQ(next.raw, raw("400 Bad Request").substr(0, next.raw.size()));
    }
  }
  // After a GET nothing is skipped: the stray line end is an empty request line.
  wire::Client client = wire::Client::connect();
  ASSERT_TRUE(client.send("GET /nothing HTTP/1.1\r\nHost: climora\r\n\r\n\r\n"));
  EXPECT_EQ(wire::masked_date(client.read_reply().raw), not_found);
  // The refusal can be compared in full here, since no further request follows the stray line end.
  EXPECT_EQ(client.read_until_close(), raw("400 Bad Request"));
}

TEST(ConnectionWire, SemicolonInTheQueryIsWarnedAboutOnce) {
  wire::Program climora = start();
  expect_replies({
      {"semicolon", post("/temp?a=1;b=2", reading), std::string(accepted)},
      {"no semicolon", post("/temp?a=1&b=2", reading), std::string(accepted)},
      {"semicolon on a miss", "GET /nothing?x;y HTTP/1.1\r\nHost: climora\r\n\r\n",
       std::string(not_found)},
  });
  // Two of the three requests have a semicolon, and the one that reaches no route is warned about
  // as well.
  ASSERT_TRUE(climora.wait_for_stderr_lines(2));
  static const std::regex line(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: the query of this request contains a "
      "semicolon, which is no longer accepted as a separator, so parts of the query may be "
      "stripped when it is parsed; see the WHATWG URL Standard, "
      "application/x-www-form-urlencoded parsing\n");
  const std::string text = climora.stderr_text();
  // The 1 keeps the line end with the first line, as the pattern requires one. Both matches must
  // cover their whole piece, so a third line in the text would make the second match fail.
  const std::size_t first_end = text.find('\n') + 1;
  EXPECT_TRUE(std::regex_match(text.substr(0, first_end), line)) << text;
  EXPECT_TRUE(std::regex_match(text.substr(first_end), line)) << text;
}

// "127.0.0.1:PORT" of the client's end.
std::string local_address(const wire::Client& client) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&address), &size);
  // The port comes back in network byte order and is converted before printing. The address has to
  // be taken while the client is still connected, so the reset test asks for it before it resets.
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TEST(ConnectionWire, BodyCutShortReadsAsAnError) {
  wire::Program climora = start();
  // The Expect header serves as a signal between the two sides: the interim reply tells the test
  // that the handler has begun to read, so the body is cut during that read and not before it.
  const std::string head =
      "POST /temp HTTP/1.1\r\nHost: climora\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n";
  // These 19 of the 100 declared bytes stop inside a number, so the decoder can't finish a value
  // from what it has.
  const std::string_view partial = "{\"temperature_c\": 2";
  {
    SCOPED_TRACE("the client ends its side");
    wire::Client client = wire::Client::connect();
    ASSERT_TRUE(client.send(head));
    ASSERT_EQ(client.read_reply().status, 100);
    ASSERT_TRUE(client.send(partial));
    client.shutdown_write();
    // Only the client's sending side is closed, so it can still receive the failure reply. The log
    // then says "unexpected EOF", where a request with no body at all gives plain "EOF".
    EXPECT_EQ(wire::masked_date(client.read_until_close()), failed("Connection: close\r\n"));
    EXPECT_TRUE(wait_for_log(climora, "could not decode message unexpected EOF"));
  }
  {
    SCOPED_TRACE("the client resets");
    wire::Client client = wire::Client::connect();
    const std::string peer = local_address(client);
    ASSERT_TRUE(client.send(head));
    // The interim reply shows that the handler reads the body when the reset comes.
    ASSERT_EQ(client.read_reply().status, 100);
    ASSERT_TRUE(client.send(partial));
    client.reset();
    // Both cases write to the same log, so the text to wait for starts with the message of the
    // first. The reset is told apart from an early end by naming both ends of the connection, with
    // the client's port from `peer`.
    EXPECT_TRUE(wait_for_log(climora, "could not decode message unexpected EOF"
                                      "could not decode message read tcp 127.0.0.1:8080->" +
                                          peer + ": read: connection reset by peer"))
        << climora.stdout_text();
  }
  // The process lives on.
  wire::Client client = wire::Client::connect();
  EXPECT_TRUE(still_open(client));
}

}  // namespace

namespace {

// Streaming shows only on the exporter's "/metrics", whose body outgrows the reply buffer.
TEST(ConnectionWireExporter, StreamedBodiesAndSniffing) {
  wire::Program exporter = start("climora-exporter");
  {
    SCOPED_TRACE("HTTP/1.1 scrape: chunked, no length");
    wire::Client client = wire::Client::connect();
    ASSERT_TRUE(client.send("GET /metrics HTTP/1.1\r\nHost: climora\r\n\r\n"));
    const wire::Reply reply = client.read_reply();
    ASSERT_TRUE(reply.complete);
    EXPECT_TRUE(reply.chunked);
    EXPECT_FALSE(reply.header("Content-Length"));
    // back() on an empty list is undefined, so the test stops here if no header was parsed.
    ASSERT_FALSE(reply.headers.empty());
    EXPECT_EQ(reply.headers.back(), (std::pair<std::string, std::string>{"Transfer-Encoding",
                                                                         "chunked"}));
    EXPECT_GT(reply.body.size(), 2048u);
    EXPECT_NE(reply.body.find("temperature_in_celsius 0\n"), std::string::npos);
    EXPECT_TRUE(still_open(client));
  }
  {
    // The body's length is not known when the head is written, and HTTP/1.0 has no chunked coding,
    // so only the close can mark the end. The request for keep-alive therefore can't be met.
    SCOPED_TRACE("HTTP/1.0 keep-alive scrape: body until the close, no Connection line");
    wire::Client client = wire::Client::connect();
    ASSERT_TRUE(client.send("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const std::string bytes = client.read_until_close();
    EXPECT_EQ(client.closed(), wire::Closed::eof);
    wire::Reply reply;
    ASSERT_GT(wire::parse_reply(bytes, false, true, reply), 0u);
    EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK");
    EXPECT_FALSE(reply.header("Connection"));
    EXPECT_FALSE(reply.header("Content-Length"));
    EXPECT_FALSE(reply.header("Transfer-Encoding"));
    EXPECT_NE(reply.body.find("humidity_percentage 0\n"), std::string::npos);
  }
  {
    SCOPED_TRACE("HEAD scrape: the head alone, no length, no chunks");
    wire::Client client = wire::Client::connect();
    ASSERT_TRUE(client.send("HEAD /metrics HTTP/1.1\r\nHost: climora\r\n\r\n"));
    const wire::Reply reply = client.read_reply(wire::default_timeout, true);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_FALSE(reply.header("Content-Length"));
    EXPECT_FALSE(reply.header("Transfer-Encoding"));
    EXPECT_TRUE(still_open(client));
  }
  {
    SCOPED_TRACE("a client gone mid-body fails its own connection only");
    wire::Client client = wire::Client::connect();
    ASSERT_TRUE(client.send("GET /metrics HTTP/1.1\r\nHost: climora\r\n\r\n"));
    char first[16];
    // Receiving some bytes first makes sure that the reply has begun before the client resets.
    ASSERT_GT(::recv(client.fd(), first, sizeof first, 0), 0);
    client.reset();
    wire::Client next = wire::Client::connect();
    EXPECT_TRUE(still_open(next));
    EXPECT_TRUE(exporter.running());
  }
  // The length is 2 for the body "OK", which is appended for the DELETE case only. HEAD must give
  // the same head with nothing after it.
  const std::string ok = "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  expect_replies({
      {"health check sniffed as text", "DELETE /healthcheck HTTP/1.1\r\nHost: climora\r\n\r\n",
       ok + "OK"},
      {"HEAD keeps length and type", "HEAD /healthcheck HTTP/1.1\r\nHost: climora\r\n\r\n", ok,
       true},
  });
  {
    SCOPED_TRACE("100-continue on a route that never reads");
    wire::Client client = wire::Client::connect();
    ASSERT_TRUE(client.send(post("/healthcheck", reading, "Expect: 100-continue\r\n")));
    EXPECT_EQ(wire::masked_date(client.read_until_close()),
              "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nOK");
  }
  {
    SCOPED_TRACE("a declared body of 300,000 bytes");
    wire::Client client = wire::Client::connect();
    // None of the declared bytes is sent, so the reply has to come without waiting for the body.
    // Its rest is over the limit, so the connection closes.
    ASSERT_TRUE(client.send(
        "POST /healthcheck HTTP/1.1\r\nHost: climora\r\nContent-Length: 300000\r\n\r\n"));
    EXPECT_EQ(wire::masked_date(client.read_until_close()),
              "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nOK");
  }
}

}  // namespace

namespace {

// Many connections at once, each with pipelined readings: every reply in order and every log line
// whole.
TEST(ConnectionWireConcurrency, ManyConnectionsAtOnce) {
  wire::Program climora = start();
  constexpr int connections = 8;
  constexpr int readings_each = 25;
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized. Each thread writes only its own element, so
  // no lock is needed, and the counts are read after all threads are joined.
  std::vector<int> accepted_replies(connections, 0);
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([c, &accepted_replies] {
      wire::Client client = wire::Client::connect();
      std::string requests;
      for (int i = 0; i < readings_each; ++i) {
        // Each reading is unique across the test: with fewer than 100 readings per connection, c *
        // 100 + i never repeats. Connection 3 sends 300 to 324, each with humidity 3.
        requests += post("/temp", "{\"temperature_c\": " + std::to_string(c * 100 + i) +
                                      ", \"humidity_p\": " + std::to_string(c) + "}");
      }
      // A failed send leaves this connection's count at zero, which the check after the joins
      // reports with its number.
      if (!client.send(requests)) return;
      for (const wire::Reply& reply : client.read_replies(readings_each)) {
        if (wire::masked_date(reply.raw) == accepted) ++accepted_replies[c];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int c = 0; c < connections; ++c) EXPECT_EQ(accepted_replies[c], readings_each) << c;
  // The opening brace and the line end belong to the searched text. They keep 1 from matching
  // inside 101, and a line broken up by another connection's output is not found.
  auto line = [](int c, int i) {
    return "{Temperature:" + std::to_string(c * 100 + i) + " Humidity:" + std::to_string(c) +
           "}\n";
  };
  for (int c = 0; c < connections; ++c) {
    // The last reading of a connection is logged after its earlier ones, so waiting for it is
    // enough before the log is copied once for all checks.
    ASSERT_TRUE(climora.wait_for_stdout(line(c, readings_each - 1)));
  }
  // A connection's requests are handled in the order sent.
  const std::string log = climora.stdout_text();
  for (int c = 0; c < connections; ++c) {
    // Positions are compared within one connection only, as lines of different connections may be
    // mixed in any order.
    std::size_t previous = 0;
    for (int i = 0; i < readings_each; ++i) {
      const std::size_t at = log.find(line(c, i));
      ASSERT_NE(at, std::string::npos) << line(c, i);
      EXPECT_GE(at, previous) << line(c, i);
      previous = at;
    }
  }
}

}  // namespace
