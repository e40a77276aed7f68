// The handler form of the HTTP server: a route handler takes the reply being built and the request.
//
// A handler sets a status and header fields and writes body bytes into the ResponseWriter; it reads
// the request body as a stream. The server frames and sends the reply when the handler returns, or
// streams it once the body outgrows the 2,048-byte reply buffer.
//
//   void handle_hello(service::ResponseWriter& reply, service::Request&) {
//     reply.write_status(200);
//     reply.write("hello");
//   }
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

struct HeaderField {
  std::string name;  // as sent (request) or as set (reply)
  std::string value;
};
using HeaderFields = std::vector<HeaderField>;

// The first field named `name` (ASCII case ignored), or nullptr.
[[nodiscard]] const HeaderField* find_header(const HeaderFields& fields, std::string_view name);

// Outcome of one read from a request body: `bytes` delivered into the caller's buffer, then either
// more to come, the body's end, or a failure whose text is `error`. Bytes may come with end or error.
struct BodyRead {
  std::size_t bytes = 0;
  bool end = false;
  std::string error;  // non-empty when the read failed
};

// Reads the next piece of the body into buffer[0..capacity). An empty function is an empty body.
using BodyReader = std::function<BodyRead(char* buffer, std::size_t capacity)>;

struct Request {
  std::string method;     // "GET", "POST", ... as sent
  std::string target;     // request target as sent
  std::string path;       // percent-decoded path of the target
  std::string raw_query;  // text after "?", not decoded
  int version_major = 1;
  int version_minor = 1;
  HeaderFields headers;   // in arrival order
  BodyReader body;
};

// Reads from `request.body` once, treating an absent reader as an empty body.
[[nodiscard]] BodyRead read_body(Request& request, char* buffer, std::size_t capacity);

struct WriteResult {
  std::size_t bytes = 0;  // bytes taken
  bool ok = true;         // false once the connection has failed
};

class ResponseWriter;

// Server side: called when bytes don't fit the reply buffer; sends the reply head (the first
// time), what the buffer holds and those bytes, then empties the buffer. False once the
// connection has failed. Without one installed, everything stays in the writer (tests).
using ReplyOverflow = std::function<bool(ResponseWriter& reply, std::string_view more)>;

// The reply of one request as the handler builds it. Owns the reply buffer.
class ResponseWriter {
 public:
  static constexpr std::size_t buffer_bytes = 2048;

  ResponseWriter() = default;
  explicit ResponseWriter(ReplyOverflow overflow) : overflow_(std::move(overflow)) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Records the status; only the first call counts, and none after body bytes were written.
  void write_status(int code);
  // The status recorded so far: 0 until a status or body byte is written (200 then).
  [[nodiscard]] int status() const { return status_; }

  // Header fields: set replaces every field of that name (ASCII case ignored), remove drops them.
  void set_header(std::string_view name, std::string_view value);
  void remove_header(std::string_view name);
  [[nodiscard]] const HeaderField* header(std::string_view name) const;
  [[nodiscard]] const HeaderFields& headers() const { return headers_; }

  // Appends body bytes; records status 200 first if none was written.
  WriteResult write(std::string_view bytes);

  // Body bytes still held in the writer (all of them when nothing overflowed).
  [[nodiscard]] std::string_view buffered_body() const { return body_; }
  [[nodiscard]] std::size_t body_bytes_written() const { return body_bytes_written_; }
  // True once the header block has been handed to the overflow hook.
  [[nodiscard]] bool streaming() const { return streaming_; }
  void mark_streaming() { streaming_ = true; }
  // Empties the buffer after the server has sent what it held.
  void clear_buffered_body() { body_.clear(); }

 private:
  ReplyOverflow overflow_;
  int status_ = 0;
  HeaderFields headers_;
  std::string body_;
  std::size_t body_bytes_written_ = 0;
  bool streaming_ = false;
  bool failed_ = false;
};

using Handler = std::function<void(ResponseWriter& reply, Request& request)>;

// Writes the error reply: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status, then `text` and a line feed as the body in one write.
void write_error_reply(ResponseWriter& reply, std::string_view text, int status);

}  // namespace service
