// Request heads: the parser fed whole and split at every position, the checks behind the raw
// replies, token matching and the target split.
#include <gtest/gtest.h>

#include "service/request_head_internal.h"

namespace service {
namespace {

// The defaults double as the result for input whose head never ends: need_more, no fault and
// nothing consumed.
struct Outcome {
  ParseStatus status = ParseStatus::need_more;
  HeadFault fault = HeadFault::none;
  std::size_t consumed = 0;
};

// Runs the parser the way the connection does: over every prefix that find_head_end accepts.
Outcome parse_grown(std::string_view bytes, std::size_t step, RequestHead& head) {
  // Size of the window already searched, handed to find_head_end so that it need not start again
  // from the first byte.
  std::size_t scanned = 0;
  // Windows grow by step and are capped at the full size: 25 bytes with step 10 give 10, 20 and
  // 25. The loop has no condition of its own and ends only through the returns, so step must be at
  // least 1, or a non-empty input would never finish.
  for (std::size_t size = std::min(step, bytes.size());; size = std::min(size + step, bytes.size())) {
    const std::string_view window = bytes.substr(0, size);
    if (const std::optional<std::size_t> end = find_head_end(window, scanned)) {
      // The parser gets the head alone, cut just after its empty line, and runs once per input.
      // Its answer is therefore final, even when it is an error.
      const HeadResult r = parse_request_head(window.substr(0, *end), head);
      return Outcome{r.status, r.fault, r.consumed};
    }
    // An empty line may straddle two windows, its CR in one and its LF in the next. Resuming here
    // works only because find_head_end also looks at bytes before its start position.
    scanned = size;
    // The full input held no empty line, so need_more comes from the default Outcome and the
    // parser was never called.
    if (size == bytes.size()) return Outcome{};
  }
}

// The result must not depend on how the bytes arrive. Steps run from one byte at a time up to the
// whole input at once, and each must give the same status, fault and consumed count.
TEST(ParseRequestHead, AcceptsAndRefusesWholeAndInEverySplit) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    ParseStatus status;
    HeadFault fault;
    std::size_t consumed;
  };
  // Consumed counts the head with its empty line: "plain" is 20 bytes of request line, 9 of Host
  // and 2 for the last CRLF, 31 in all. A pipelined "GET" behind the head is not counted, and
  // errors report 0. The fault tells where the head broke: a line without a colon or a folded line
  // is bad_request, but a blank before the colon counts as part of the name and gives
  // invalid_header_name. Tabs and bytes above 0x7f are allowed in values.
  const Case cases[] = {
      {"plain", "GET /temp HTTP/1.1\r\nHost: x\r\n\r\n", ParseStatus::done, HeadFault::none, 31},
      {"bare line feeds", "GET / HTTP/1.0\nA: b\n\n", ParseStatus::done, HeadFault::none, 21},
      {"pipelined rest stays", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET", ParseStatus::done,
       HeadFault::none, 27},
      {"incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", ParseStatus::need_more, HeadFault::none, 0},
      {"empty request line", "\r\nGET / HTTP/1.1\r\n\r\n", ParseStatus::error,
       HeadFault::bad_request, 0},
      {"no version", "GET /\r\n\r\n", ParseStatus::error, HeadFault::bad_request, 0},
      {"lower-case version", "GET / http/1.1\r\n\r\n", ParseStatus::error, HeadFault::bad_request,
       0},
      {"version without minor", "GET / HTTP/2\r\n\r\n", ParseStatus::error,
       HeadFault::bad_request, 0},
      {"negative version", "GET / HTTP/-1.1\r\n\r\n", ParseStatus::error,
       HeadFault::bad_request, 0},
      {"blank after version", "GET / HTTP/1.1 \r\n\r\n", ParseStatus::error,
       HeadFault::bad_request, 0},
      {"space in target", "GET /a b HTTP/1.1\r\n\r\n", ParseStatus::error,
       HeadFault::bad_request, 0},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", ParseStatus::error,
       HeadFault::bad_request, 0},
      {"field without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", ParseStatus::error,
       HeadFault::bad_request, 0},
      {"folded line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", ParseStatus::error,
       HeadFault::bad_request, 0},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", ParseStatus::error,
       HeadFault::invalid_header_name, 0},
      {"empty name", "GET / HTTP/1.1\r\n: x\r\n\r\n", ParseStatus::error,
       HeadFault::invalid_header_name, 0},
      {"name with slash", "GET / HTTP/1.1\r\nA/B: x\r\n\r\n", ParseStatus::error,
       HeadFault::invalid_header_name, 0},
      {"control byte in value", "GET / HTTP/1.1\r\nA: x\x01y\r\n\r\n", ParseStatus::error,
       HeadFault::invalid_header_value, 0},
      {"DEL in value", "GET / HTTP/1.1\r\nA: x\x7f\r\n\r\n", ParseStatus::error,
       HeadFault::invalid_header_value, 0},
      {"lone CR in value", "GET / HTTP/1.1\r\nA: x\ry\r\n\r\n", ParseStatus::error,
       HeadFault::invalid_header_value, 0},
      {"tab and high bytes in value", "GET / HTTP/1.1\r\nA: x\ty\xc3\xa9\r\n\r\n",
       ParseStatus::done, HeadFault::none, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t step = 1; step <= c.bytes.size(); ++step) {
      SCOPED_TRACE(step);
      // A fresh head for each step, so fields from an earlier run can't leak into this one.
      RequestHead head;
      const Outcome got = parse_grown(c.bytes, step, head);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.fault, c.fault);
      EXPECT_EQ(got.consumed, c.consumed);
    }
  }
}

// Blanks and tabs are trimmed on both sides of a value, so "  climora " becomes "climora" and
// "\tv\t" becomes "v". A field with nothing after its colon is kept with an empty value rather
// than dropped or refused.
TEST(ParseRequestHead, SlicesTheLineAndTrimsValues) {
  RequestHead head;
  const std::string_view bytes =
      "POST /temp?x=1 HTTP/1.0\r\nHost:  climora \r\nX-Empty:\r\nX-Tab:\tv\t\r\n\r\n";
  const HeadResult r = parse_request_head(bytes, head);
  ASSERT_EQ(r.status, ParseStatus::done);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/temp?x=1");
  EXPECT_EQ(head.version_major, 1);
  EXPECT_EQ(head.version_minor, 0);
  // Must stop the test on a mismatch, as the lines below index the first three fields without a
  // check.
  ASSERT_EQ(head.fields.size(), 3u);
  EXPECT_EQ(head.fields[0].name, "Host");
  EXPECT_EQ(head.fields[0].value, "climora");
  EXPECT_EQ(head.fields[1].value, "");
  EXPECT_EQ(head.fields[2].value, "v");
}

TEST(FindHeadEnd, FindsTheEmptyLineAcrossResumedSearches) {
  const std::string_view bytes = "GET / HTTP/1.1\r\nA: b\r\n\r\nrest";
  // The head is 16 + 6 + 2 = 24 bytes long. Every start from 0 to 24 must find that same end, even
  // 24 itself, which lies past the final LF. The search therefore has to step back from its start,
  // which parse_grown depends on when it resumes.
  for (std::size_t from = 0; from <= 24; ++from) {
    SCOPED_TRACE(from);
    EXPECT_EQ(find_head_end(bytes, from), std::optional<std::size_t>(24));
  }
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nA: b\r\n", 0), std::nullopt);
  // A line feed as the very first byte is already an empty line, so the end is 1. This is how a
  // request that opens with a blank line reaches the parser and gets refused, instead of waiting
  // for more bytes.
  EXPECT_EQ(find_head_end("\nX", 0), std::optional<std::size_t>(1));
}

// Parses a head that must be complete and well formed, so the rows below test validate_head alone.
// It uses EXPECT because a fatal ASSERT can't be used in a function that returns a value; after a
// failure the caller still gets whatever was parsed.
RequestHead parsed(std::string_view bytes) {
  RequestHead head;
  EXPECT_EQ(parse_request_head(bytes, head).status, ParseStatus::done) << bytes;
  return head;
}

// These heads all parse; what is checked is whether their meaning is acceptable. A head is either
// refused with the fault that picks the raw reply, or accepted with the framing its body is to be
// read by.
TEST(ValidateHead, PicksTheRawReplyOrTheBodyFraming) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    HeadFault fault;
    bool chunked;
    std::uint64_t length;
  };
  // Host is required from HTTP/1.1 on, except for CONNECT and the exact HTTP/2 preface; it may be
  // empty but not repeated. On HTTP/1.1 a lone "chunked" beats a length, which then stays 0.
  // HTTP/1.0 ignores the coding, so the same pair gives length 3 and no chunks. Equal lengths may
  // repeat, but 2 and 3 conflict. The largest length is 2^63 - 1, so 9223372036854775808 is one
  // too many. HEAD may carry only length 0, and its chunked coding is accepted without a body to
  // read.
  const Case cases[] = {
      {"HTTP/1.1 with Host", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadFault::none, false, 0},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", HeadFault::missing_host, false, 0},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", HeadFault::none, false, 0},
      {"CONNECT without Host", "CONNECT a:443 HTTP/1.1\r\n\r\n", HeadFault::none, false, 0},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", HeadFault::none, false, 0},
      {"Host with all allowed bytes",
       "GET / HTTP/1.1\r\nHost: aZ09!$%&'()*+,-.:;=[]_~\r\n\r\n", HeadFault::none, false, 0},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadFault::malformed_host,
       false, 0},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HeadFault::malformed_host,
       false, 0},
      {"second Host", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", HeadFault::bad_request,
       false, 0},
      {"HTTP/2.0 line", "GET /temp HTTP/2.0\r\nHost: a\r\n\r\n", HeadFault::unsupported_version,
       false, 0},
      {"HTTP/0.9 line", "GET / HTTP/0.9\r\n\r\n", HeadFault::unsupported_version, false, 0},
      {"HTTP/1.2 counts as 1.1", "GET / HTTP/1.2\r\n\r\n", HeadFault::missing_host, false, 0},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", HeadFault::none, false, 0},
      {"preface with a field", "PRI * HTTP/2.0\r\nHost: a\r\n\r\n",
       HeadFault::unsupported_version, false, 0},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  Chunked \r\n\r\n",
       HeadFault::none, true, 0},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       HeadFault::unsupported_transfer_encoding, false, 0},
      {"two coding fields",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       HeadFault::unsupported_transfer_encoding, false, 0},
      {"gzip coding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n",
       HeadFault::none, false, 0},
      {"HTTP/1.0 length beside a coding",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       HeadFault::none, false, 3},
      {"chunked wins over a length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       HeadFault::none, true, 0},
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n", HeadFault::none,
       false, 300000},
      {"equal lengths twice",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n",
       HeadFault::none, false, 2},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n",
       HeadFault::bad_request, false, 0},
      {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +2\r\n\r\n",
       HeadFault::bad_request, false, 0},
      {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n",
       HeadFault::bad_request, false, 0},
      {"length past 63 bits",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n",
       HeadFault::bad_request, false, 0},
      {"HEAD with a length", "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n",
       HeadFault::bad_request, false, 0},
      {"HEAD with length 0", "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
       HeadFault::none, false, 0},
      {"HEAD reads no chunked body",
       "HEAD / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", HeadFault::none, false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyFraming framing;
    EXPECT_EQ(validate_head(parsed(c.bytes), framing), c.fault);
    // Framing is compared only for accepted heads. The false and 0 in refused rows are fillers and
    // say nothing about what validate_head leaves behind.
    if (c.fault == HeadFault::none) {
      EXPECT_EQ(framing.chunked, c.chunked);
      EXPECT_EQ(framing.content_length, c.length);
    }
  }
}

TEST(RawReply, HasTheExactStatusLineAndBody) {
  // Starts with the CRLF that ends the status line and closes with the empty line, so the body can
  // follow directly. There is no Content-Length: the client finds the end of the body when the
  // connection closes.
  const std::string fixed = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  struct Case {
    HeadFault fault;
    // Kept as std::string rather than a view because the check below joins it with +, which needs
    // a string on one side.
    std::string status;
    std::string body;
  };
  // The detail of a fault goes into the status line as well as the body. Only the transfer
  // encoding fault has a body that differs from its status. Nothing is listed for HeadFault::none,
  // as an accepted head gets no raw reply.
  const Case cases[] = {
      {HeadFault::head_too_large, "431 Request Header Fields Too Large",
       "431 Request Header Fields Too Large"},
      {HeadFault::unsupported_transfer_encoding, "501 Not Implemented",
       "Unsupported transfer encoding"},
      {HeadFault::unsupported_version,
       "505 HTTP Version Not Supported: unsupported protocol version",
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {HeadFault::missing_host, "400 Bad Request: missing required Host header",
       "400 Bad Request: missing required Host header"},
      {HeadFault::malformed_host, "400 Bad Request: malformed Host header",
       "400 Bad Request: malformed Host header"},
      {HeadFault::invalid_header_name, "400 Bad Request: invalid header name",
       "400 Bad Request: invalid header name"},
      {HeadFault::invalid_header_value, "400 Bad Request: invalid header value",
       "400 Bad Request: invalid header value"},
      {HeadFault::bad_request, "400 Bad Request", "400 Bad Request"},
  };
  for (const Case& c : cases) {
    // The version is HTTP/1.1 in each reply, even for a request refused because of its own
    // version.
    EXPECT_EQ(raw_reply(c.fault), "HTTP/1.1 " + c.status + fixed + c.body);
  }
}

TEST(NamesToken, MatchesWholeTokensIgnoringCase) {
  struct Case {
    std::string_view value;
    std::string_view token;
    bool named;
  };
  // Commas, spaces and tabs separate tokens; hyphens and semicolons do not, so "not-close" and
  // "close;x" are single tokens that don't match "close". A value that is empty or only commas
  // names nothing. The rows vary the case of the value only and give the token in lower case.
  const Case cases[] = {
      {"close", "close", true},
      {"Keep-Alive", "keep-alive", true},
      {"upgrade, CLOSE", "close", true},
      {"a,close,b", "close", true},
      {"a\tclose", "close", true},
      {"closed", "close", false},
      {"not-close", "close", false},
      {"close;x", "close", false},
      {"", "close", false},
      {",,", "close", false},
      {"100-Continue", "100-continue", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_token(c.value, c.token), c.named) << c.value;
  }
}

// Percent escapes are decoded in the path only, so a broken one there refuses the target, while
// "%zz" in the query passes through untouched.
TEST(SplitTarget, DecodesThePathAndKeepsTheRawQuery) {
  struct Case {
    std::string_view target;
    std::string_view method;
    bool ok;
    std::string_view path;
    std::string_view query;
  };
  const Case cases[] = {
      {"/temp?x=1", "GET", true, "/temp", "x=1"},
      {"/te%6Dp", "GET", true, "/temp", ""},
      {"/a%2Fb?q=%zz", "GET", true, "/a/b", "q=%zz"},
      {"/a?", "GET", true, "/a", ""},
      {"*", "OPTIONS", true, "*", ""},
      {"http://host:8080/temp?id=3", "GET", true, "/temp", "id=3"},
      {"http://host", "GET", true, "", ""},
      {"example.com:443", "CONNECT", true, "", ""},
      {"/x", "CONNECT", true, "/x", ""},
      {"/bad%2", "GET", false, "", ""},
      {"/bad%g0", "GET", false, "", ""},
      {"temp", "GET", false, "", ""},
      {"example.com:443", "GET", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::optional<TargetParts> parts = split_target(c.target, c.method);
    ASSERT_EQ(parts.has_value(), c.ok);
    // The check above also passes when a refusal was expected, and then there are no parts to
    // read; going on would dereference an empty optional.
    if (!parts) continue;
    EXPECT_EQ(parts->path, c.path);
    EXPECT_EQ(parts->raw_query, c.query);
  }
}

}  // namespace
}  // namespace service
