// Request bodies: the connection's read side, the resumable chunked decoder, and the body stream
// a handler reads (Content-Length or chunked), plus dropping what the handler left unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/connection.h"
#include "service/handler.h"
#include "service/request_head_internal.h"

namespace service {

// Read buffer size of an idle connection; a head that needs more grows it for a while.
inline constexpr std::size_t read_buffer_bytes = 4096;

// The reading side of one connection: the socket and the bytes read but not yet used, which
// outlive a request because pipelined bytes begin the next one.
struct ConnectionReader {
  int fd = -1;
  const ConnectionInfo* info = nullptr;
  std::string pending;
};

enum class ReadOutcome { data, end, error };

// Reads up to `max_bytes` more from the socket onto the end of `pending`. On error, `error`
// gets a text naming the connection: "read tcp 127.0.0.1:8080->127.0.0.1:40312: read: ...".
[[nodiscard]] ReadOutcome read_more(ConnectionReader& reader, std::size_t max_bytes,
                                    std::string& error);

// Drops the first `bytes` of `pending`; gives a grown buffer back when little is left in it.
void consume_pending(ConnectionReader& reader, std::size_t bytes);

// Decoder state of one chunked body; value-initialised at the start of a body.
enum class ChunkStage : std::uint8_t {
  size, size_blank, extension, size_lf, data, data_cr, data_lf, trailer_start, trailer_line,
  trailer_lf, end_lf, done,
};
struct ChunkedDecoder {
  ChunkStage stage = ChunkStage::size;
  std::uint64_t chunk_bytes_left = 0;  // of the current chunk's data
  std::size_t size_digits = 0;
  std::size_t line_bytes = 0;          // extension or trailer bytes on the current line
  std::size_t trailer_bytes = 0;       // all trailer bytes so far
};

struct ChunkedResult {
  ParseStatus status = ParseStatus::need_more;
  std::size_t consumed = 0;  // bytes of `in` used
  std::size_t written = 0;   // payload bytes put in `out`
};

// Feeds framed bytes; payload goes to out[0..capacity). Stops at the end of the body (done),
// at a framing fault (error), or when `in` is used up or a payload byte finds `out` full
// (need_more). Framing after the last payload byte is consumed while it is at hand, so the end
// of a body is seen as soon as its bytes are in.
[[nodiscard]] ChunkedResult decode_chunked(ChunkedDecoder& decoder, std::string_view in,
                                           char* out, std::size_t capacity);

// The body of the current request as the handler reads it.
struct BodyStream {
  ConnectionReader* reader = nullptr;
  bool chunked = false;
  std::uint64_t bytes_left = 0;  // declared bytes not yet read, when not chunked
  ChunkedDecoder decoder;
  bool ended = false;           // the reads took the body to its end
  std::string error;            // sticky once a read failed
  bool send_continue = false;   // "100 Continue" is due before the first read
};

// A stream over the body that `framing` declares; an empty body counts as ended.
[[nodiscard]] BodyStream make_body_stream(ConnectionReader& reader, const BodyFraming& framing);

[[nodiscard]] BodyRead read_body_stream(BodyStream& body, char* buffer, std::size_t capacity);

// What is left of a body that nobody reads: "262,144 or more declared bytes unread" is
// over_limit without reading; otherwise up to `max_bytes` are read and dropped.
enum class DiscardOutcome { ended, over_limit, failed };
inline constexpr std::uint64_t unread_length_limit_bytes = 262144;
inline constexpr std::uint64_t discard_limit_bytes = 262145;
[[nodiscard]] DiscardOutcome discard_rest(BodyStream& body, std::uint64_t max_bytes);

}  // namespace service
