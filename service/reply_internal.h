// Replies on the wire: socket writes, status texts, the Date text, content sniffing, and the
// framing decision (Content-Length or chunked, which "Connection" line, close or keep).
#pragma once

#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "service/handler.h"

namespace service {

// Sends every byte with MSG_NOSIGNAL (a gone peer fails this connection only, never raises
// SIGPIPE). The pieces go out through one gather write where the socket takes them.
[[nodiscard]] bool send_all(int fd, std::string_view bytes);
[[nodiscard]] bool send_pieces(int fd, std::initializer_list<std::string_view> pieces);

// The reason phrase for a status code; empty for codes the table doesn't hold.
[[nodiscard]] std::string_view status_text(int status);

// IMF-fixdate, 29 characters: "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string http_date(std::time_t seconds);
// The current time as http_date; formatted at most once a second per thread.
[[nodiscard]] std::string_view current_http_date();

// The content type that MIME sniffing finds for the first (up to 512) bytes of a body.
[[nodiscard]] std::string_view sniff_content_type(std::string_view body);

// What the framing decision needs to know about the request and the reply so far.
struct FramingFacts {
  bool http10 = false;              // request of HTTP/1.0 (else 1.1 or later)
  bool head = false;
  bool keep_alive_requested = false;  // request's Connection names keep-alive
  bool close_requested = false;       // request's Connection names close
  int status = 200;
  bool handler_done = false;        // the whole body is in the buffer
  std::size_t body_bytes = 0;       // bytes in the buffer
  bool handler_content_length = false;
  bool handler_transfer_encoding = false;
  bool handler_connection_close = false;  // handler's own Connection field names close
  bool must_close = false;          // body left unread, too long, or failed to read
  bool over_limit = false;          // the unread body was over the limit
};

struct ReplyFraming {
  bool content_length = false;  // server adds Content-Length with the body size
  bool chunked = false;
  bool body_allowed = true;     // the status may carry a body (not 1xx, 204 or 304)
  bool send_body = true;        // ... and the request isn't HEAD
  bool drop_handler_connection = false;  // the server's Connection line replaces the handler's
  std::string_view connection;  // "", "close" or "keep-alive"
  bool close_after = false;
};

[[nodiscard]] ReplyFraming decide_framing(const FramingFacts& facts);

// The status line and header block, ending in the empty line. `content_type` and `connection`
// are left out when empty, Content-Length when `content_length` is negative.
struct ReplyHead {
  bool http10 = false;
  int status = 200;
  const HeaderFields* handler_fields = nullptr;
  bool drop_handler_connection = false;
  long long content_length = -1;
  std::string_view content_type;
  std::string_view connection;
  bool chunked = false;
};
void append_reply_head(std::string& out, const ReplyHead& head);

}  // namespace service
