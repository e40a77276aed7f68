// Reply framing without a socket: sniffing, the Date text, status texts, the framing decision
// and the exact head.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "service/reply_internal.h"

namespace service {
namespace {

using namespace std::literals;

// Signatures decide first; a body that matches none counts as text unless a control byte outside a
// small allowed set turns it into application/octet-stream. Tab, CR, LF, form feed and escape
// (0x1b) still pass as text, while 0x0b and 0x1f do not. Blanks before an HTML tag are skipped,
// and the tag must be followed by an ending byte, so "<html " is HTML but "<htmlx" is plain text.
TEST(SniffContentType, FollowsTheSignaturesThenTextOrBinary) {
  struct Case {
    std::string_view body;
    std::string_view type;
  };
  // Bodies that hold a zero byte need the sv suffix: without it the length stops at the first
  // zero, and "\x00\x01\x02" would arrive empty. The split literals keep a hex escape from
  // swallowing the next letter: "\x00asm" in one piece would read \x00a as a single byte.
  const Case cases[] = {
      {"OK", "text/plain; charset=utf-8"},
      {"{\"temperature_c\": 21.5}", "text/plain; charset=utf-8"},
      {"Internal Server Error\n", "text/plain; charset=utf-8"},
      {"caf\xc3\xa9\t\r\n\x0c\x1b", "text/plain; charset=utf-8"},
      {"<!DOCTYPE HTML><p>", "text/html; charset=utf-8"},
      {" \n\t<!doctype html>", "text/html; charset=utf-8"},
      {"<html ", "text/html; charset=utf-8"},
      {"<a href=\"/temp\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no byte after the tag to end it
      {"<!-- x -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFFx"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFEx"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFx"sv, "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1a\n...."sv, "image/png"},
      {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "sv, "audio/wave"},
      {"\x1F\x8B\x08\x00"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"\x00" "asm\x01\x00\x00\x00"sv, "application/wasm"},
      {"wOFF", "font/woff"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp41isom"sv, "video/mp4"},
      {"\x00\x01\x02"sv, "application/octet-stream"},
      {"text then \x1f"sv, "application/octet-stream"},
      {"text then \x0b"sv, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniff_content_type(c.body), c.type) << c.body;
  }
  // Only the first 512 bytes count.
  EXPECT_EQ(sniff_content_type(std::string(512, 'a') + '\x01'), "text/plain; charset=utf-8");
  // The control byte now sits at index 511, the last one inside the window, and makes the body
  // binary. In the check above it sat at index 512, one past the window, and was not seen.
  EXPECT_EQ(sniff_content_type(std::string(511, 'a') + '\x01'), "application/octet-stream");
}

// The argument is seconds since the Unix epoch. The rows cover a day padded to two digits (06),
// the epoch itself, the leap day of a century year divisible by 400, and a time above 2147483647,
// which a signed 32-bit count could not hold.
TEST(HttpDate, IsTheFixedFormInUtc) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(http_date(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

// The present time can't be predicted, so the test checks only the shape of the text. Eight
// threads make 1000 calls each at the same time, to show that concurrent callers do not garble one
// another's text.
TEST(HttpDate, CurrentTextHasTheFormOnEveryThread) {
  static const std::regex form(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT");
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the elements never move. Each thread writes only its own
  // element, which is why no lock is needed.
  std::vector<std::string> texts(8);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&texts, i] {
      for (int n = 0; n < 1000; ++n) texts[i] = std::string(current_http_date());
    });
  }
  // Joining must come before the texts are read, as it makes the writes visible here. Destroying a
  // thread that is still joinable would also end the program.
  for (std::thread& t : threads) t.join();
  for (const std::string& text : texts) EXPECT_TRUE(std::regex_match(text, form)) << text;
}

// Status 299 has no phrase in the table and gives an empty text rather than an error.
TEST(StatusText, HoldsTheReasonPhrases) {
  const std::pair<int, std::string_view> cases[] = {
      {100, "Continue"}, {200, "OK"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {304, "Not Modified"}, {400, "Bad Request"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {417, "Expectation Failed"},
      {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {503, "Service Unavailable"},
      {505, "HTTP Version Not Supported"}, {299, ""},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text) << status;
}

TEST(DecideFraming, PicksLengthChunksAndTheConnectionLine) {
  struct Case {
    std::string_view name;
    FramingFacts facts;
    bool content_length;
    bool chunked;
    bool send_body;
    // Value of the Connection line the server adds; empty means it adds none. That is separate
    // from close_after: a handler's own close and a plain HTTP/1.0 request both close with no
    // added line.
    std::string_view connection;
    bool close_after;
  };
  // Builds the facts for one row: a finished handler, plus whatever the row's lambda changes. A
  // row therefore shows only what sets it apart from "1.1 whole body".
  const auto facts = [](auto change) {
    FramingFacts f;
    f.handler_done = true;
    change(f);
    return f;
  };
  // A finished body gets a computed length unless the handler set one. A streamed HTTP/1.1 body
  // gets chunks instead, but not for HEAD or beside the handler's own length. HEAD with 2 body
  // bytes still announces a length, while HEAD with none leaves it out, since the handler may
  // simply not have written the body it would send for GET.
  const Case cases[] = {
      {"1.1 whole body", facts([](FramingFacts&) {}), true, false, true, "", false},
      {"1.1 HEAD, no bytes", facts([](FramingFacts& f) { f.head = true; }), false, false, false,
       "", false},
      {"1.1 HEAD with bytes",
       facts([](FramingFacts& f) { f.head = true; f.body_bytes = 2; }), true, false, false, "",
       false},
      {"1.1 streamed", facts([](FramingFacts& f) { f.handler_done = false; }), false, true, true,
       "", false},
      {"1.1 streamed with own length",
       facts([](FramingFacts& f) { f.handler_done = false; f.handler_content_length = true; }),
       false, false, true, "", false},
      {"1.1 streamed HEAD",
       facts([](FramingFacts& f) { f.handler_done = false; f.head = true; }), false, false, false,
       "", false},
      {"1.1 close asked", facts([](FramingFacts& f) { f.close_requested = true; }), true, false,
       true, "close", true},
      {"1.1 body unread", facts([](FramingFacts& f) { f.must_close = true; }), true, false, true,
       "close", true},
      {"1.1 handler's own close",
       facts([](FramingFacts& f) { f.handler_connection_close = true; }), true, false, true, "",
       true},
      {"1.1 own length", facts([](FramingFacts& f) { f.handler_content_length = true; }), false,
       false, true, "", false},
      {"1.1 204", facts([](FramingFacts& f) { f.status = 204; }), false, false, false, "", false},
      {"1.0 plain", facts([](FramingFacts& f) { f.http10 = true; }), true, false, true, "", true},
      {"1.0 keep-alive",
       facts([](FramingFacts& f) { f.http10 = true; f.keep_alive_requested = true; }), true,
       false, true, "keep-alive", false},
      {"1.0 keep-alive HEAD without length",
       facts([](FramingFacts& f) {
         // Keep-alive was asked for, but without a length an HTTP/1.0 client can't rely on where
         // the reply ends, so the connection closes and no keep-alive line is promised.
         f.http10 = true;
         f.keep_alive_requested = true;
         f.head = true;
       }),
       false, false, false, "", true},
      {"1.0 keep-alive streamed",
       facts([](FramingFacts& f) {
         // HTTP/1.0 has no chunks, so the end of a streamed body is marked by closing, which
         // overrides the keep-alive wish.
         f.http10 = true;
         f.keep_alive_requested = true;
         f.handler_done = false;
       }),
       false, false, true, "", true},
      {"1.0 over limit",
       facts([](FramingFacts& f) {
         // Differs from the next row only in over_limit, and that alone makes the server write
         // "close"; both rows close the connection.
         f.http10 = true;
         f.keep_alive_requested = true;
         f.must_close = true;
         f.over_limit = true;
       }),
       true, false, true, "close", true},
      {"1.0 body read failed",
       facts([](FramingFacts& f) {
         f.http10 = true;
         f.keep_alive_requested = true;
         f.must_close = true;
       }),
       true, false, true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplyFraming r = decide_framing(c.facts);
    EXPECT_EQ(r.content_length, c.content_length);
    EXPECT_EQ(r.chunked, c.chunked);
    EXPECT_EQ(r.send_body, c.send_body);
    EXPECT_EQ(r.connection, c.connection);
    EXPECT_EQ(r.close_after, c.close_after);
  }
}

// The head with the Date value masked.
std::string masked_head(const ReplyHead& head) {
  std::string text;
  append_reply_head(text, head);
  // The match stops at the first CR, so just the Date line is replaced and the fields after it are
  // still compared byte for byte.
  static const std::regex date("Date: [^\r]*\r\n");
  return std::regex_replace(text, date, "Date: *\r\n");
}

TEST(AppendReplyHead, SortsTheHandlerFieldsBeforeTheServerOnes) {
  // Given out of order on purpose: the output must be sorted by name. In A-Broken the CR and the
  // LF each become a space, hence the two blanks in "one  Injected: two", so a value can't start a
  // field line of its own.
  const HeaderFields fields = {
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Type", "text/plain; charset=utf-8"},
      {"Connection", "keep-alive"},
      {"A-Broken", "one\r\nInjected: two"},
  };
  ReplyHead head;
  head.status = 500;
  head.handler_fields = &fields;
  // Leaves out the handler's "keep-alive", so that the server's "close" is the only Connection
  // line in the head.
  head.drop_handler_connection = true;
  head.content_length = 22;
  head.connection = "close";
  EXPECT_EQ(masked_head(head),
            "HTTP/1.1 500 Internal Server Error\r\n"
            "A-Broken: one  Injected: two\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: *\r\n"
            "Content-Length: 22\r\n"
            "Connection: close\r\n"
            "\r\n");

  // With no handler fields and no status set, the head falls back to 200 and writes only server
  // fields. It follows its flags as given, even chunked on HTTP/1.0; keeping that pair apart is up
  // to decide_framing.
  ReplyHead streamed;
  streamed.http10 = true;
  streamed.content_type = "text/plain; charset=utf-8";
  streamed.chunked = true;
  EXPECT_EQ(masked_head(streamed),
            "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
}

}  // namespace
}  // namespace service
