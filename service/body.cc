// Request bodies: socket reads, the chunked decoder, the body stream and the unread rest.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "service/body_internal.h"
#include "service/reply_internal.h"
#include "service/service_internal.h"

namespace service {
namespace {

// Limits that keep a chunked stream's framing from dwarfing its payload.
constexpr std::size_t max_size_digits = 16;
// Each limit is inclusive: byte 4096 of a line passes and byte 4097 fails. The CR and LF that
// close a line are not counted.
constexpr std::size_t max_line_bytes = 4096;      // one extension or trailer line
constexpr std::size_t max_trailer_bytes = 65536;  // the whole trailer part

// The cast makes bytes of 128 and up pass even where char is signed. CR and LF are refused here,
// so callers test for CR first and a bare LF inside a line is a fault.
bool is_line_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 32 && byte != 127) || byte == '\t';
}

// One framing byte; false on a fault.
bool step_framing(ChunkedDecoder& d, char c) {
  // Each stage names what the next byte may be, so the input can be cut between any two bytes and
  // decoding resumes where it stopped.
  switch (d.stage) {
    case ChunkStage::size: {
      const int digit = hex_digit_value(c);
      if (digit >= 0) {
        // Sixteen hex digits fill 64 bits exactly, so the multiplication below can't overflow.
        // Leading zeros count as digits too.
        if (++d.size_digits > max_size_digits) return false;
        // The count starts at 0 because the previous chunk's data ran it down to 0. For "1a" it
        // becomes 1, then 1 * 16 + 10 = 26.
        d.chunk_bytes_left = d.chunk_bytes_left * 16 + static_cast<std::uint64_t>(digit);
        return true;
      }
      // The first byte that is no hex digit ends the size, and a line without a single digit is
      // refused. The same byte is then judged by the next stage.
      if (d.size_digits == 0) return false;
      d.stage = ChunkStage::size_blank;
      [[fallthrough]];
    }
    case ChunkStage::size_blank:
      // Blanks may stand between the size and an extension or the line end.
      if (c == ' ' || c == '\t') return true;
      if (c == ';') {
        d.stage = ChunkStage::extension;
      } else if (c == '\r') {
        d.stage = ChunkStage::size_lf;
      } else {
        return false;
      }
      return true;
    case ChunkStage::extension:
      if (c == '\r') {
        d.stage = ChunkStage::size_lf;
        return true;
      }
      return is_line_byte(c) && ++d.line_bytes <= max_line_bytes;
    case ChunkStage::size_lf:
      if (c != '\n') return false;
      d.line_bytes = 0;
      d.size_digits = 0;
      // A size of 0 marks the last chunk, which has no data, so the trailer part follows directly.
      d.stage = d.chunk_bytes_left == 0 ? ChunkStage::trailer_start : ChunkStage::data;
      return true;
    case ChunkStage::data_cr:
      if (c != '\r') return false;
      d.stage = ChunkStage::data_lf;
      return true;
    case ChunkStage::data_lf:
      if (c != '\n') return false;
      d.stage = ChunkStage::size;
      return true;
    case ChunkStage::trailer_start:
      // A CR at the start of a line means the empty line that closes the body; any other byte is
      // already the first of a trailer line and must be counted there.
      if (c == '\r') {
        d.stage = ChunkStage::end_lf;
        return true;
      }
      d.stage = ChunkStage::trailer_line;
      [[fallthrough]];
    case ChunkStage::trailer_line:
      if (c == '\r') {
        d.stage = ChunkStage::trailer_lf;
        return true;
      }
      // line_bytes starts again at each line, while trailer_bytes runs on over all trailer lines,
      // so many short lines are bounded as well.
      return is_line_byte(c) && ++d.line_bytes <= max_line_bytes &&
             ++d.trailer_bytes <= max_trailer_bytes;
    case ChunkStage::trailer_lf:
      if (c != '\n') return false;
      d.line_bytes = 0;
      d.stage = ChunkStage::trailer_start;
      return true;
    case ChunkStage::end_lf:
      if (c != '\n') return false;
      d.stage = ChunkStage::done;
      return true;
    // decode_chunked handles these two stages itself and never passes a byte on in them.
    case ChunkStage::data:
    case ChunkStage::done:
      break;
  }
  return false;
}

std::string read_error_text(const ConnectionReader& reader, int errno_value) {
  std::string text = "read tcp ";
  if (reader.info != nullptr) text += reader.info->local_address + "->" + reader.info->peer_address;
  text += ": read: ";
  text += error_text(errno_value);
  return text;
}

// recv into buffer[0..capacity), retrying on interrupts: > 0 bytes, 0 at the peer's end,
// -1 with errno on failure.
ssize_t receive(int fd, char* buffer, std::size_t capacity) {
  while (true) {
    const ssize_t got = ::recv(fd, buffer, capacity, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

constexpr std::string_view continue_reply = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view unexpected_end = "unexpected EOF";

// Keeps the error in the stream, so read_body_stream repeats it on later calls instead of touching
// the socket again. `bytes` counts what was still delivered ahead of the fault.
BodyRead fail_body(BodyStream& body, std::size_t bytes, std::string error) {
  body.error = std::move(error);
  return BodyRead{bytes, false, body.error};
}

// Needs capacity and bytes_left above 0, which read_body_stream ensures: a recv of 0 bytes would
// return 0 and look like the peer's end.
BodyRead read_length_body(BodyStream& body, char* buffer, std::size_t capacity) {
  ConnectionReader& reader = *body.reader;
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(capacity, body.bytes_left));
  std::size_t got = 0;
  // Bytes that arrived with the head go out first and alone, without waiting on the socket. With
  // 10 bytes left and 4 pending, this call gives 4 and the next asks recv for at most 6.
  if (!reader.pending.empty()) {
    got = std::min(want, reader.pending.size());
    std::memcpy(buffer, reader.pending.data(), got);
    consume_pending(reader, got);
  } else {
    // Straight into the caller's buffer; never past the declared end, which may begin the next
    // request.
    const ssize_t n = receive(reader.fd, buffer, want);
    if (n == 0) return fail_body(body, 0, std::string(unexpected_end));
    if (n < 0) return fail_body(body, 0, read_error_text(reader, errno));
    got = static_cast<std::size_t>(n);
  }
  body.bytes_left -= got;
  // The end is reported together with the last bytes, not by an extra empty read.
  body.ended = body.bytes_left == 0;
  return BodyRead{got, body.ended, {}};
}

BodyRead read_chunked_body(BodyStream& body, char* buffer, std::size_t capacity) {
  ConnectionReader& reader = *body.reader;
  while (true) {
    const ChunkedResult r = decode_chunked(body.decoder, reader.pending, buffer, capacity);
    consume_pending(reader, r.consumed);
    if (r.status == ParseStatus::error) {
      return fail_body(body, r.written, "malformed chunked encoding");
    }
    if (r.status == ParseStatus::done) {
      body.ended = true;
      return BodyRead{r.written, true, {}};
    }
    // Hands over what is decoded before reading again, as the next recv could block. With nothing
    // written, pending is used up and held framing alone, so more input is needed.
    if (r.written > 0) return BodyRead{r.written, false, {}};
    std::string error;
    const ReadOutcome outcome = read_more(reader, read_buffer_bytes, error);
    if (outcome == ReadOutcome::end) return fail_body(body, 0, std::string(unexpected_end));
    if (outcome == ReadOutcome::error) return fail_body(body, 0, std::move(error));
  }
}

}  // namespace

ReadOutcome read_more(ConnectionReader& reader, std::size_t max_bytes, std::string& error) {
  const std::size_t old_size = reader.pending.size();
  reader.pending.resize(old_size + max_bytes);
  const ssize_t got = receive(reader.fd, reader.pending.data() + old_size, max_bytes);
  // Saved at once, since the resize below is free to change errno.
  const int saved_errno = errno;
  reader.pending.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
  if (got > 0) return ReadOutcome::data;
  if (got == 0) return ReadOutcome::end;
  error = read_error_text(reader, saved_errno);
  return ReadOutcome::error;
}

void consume_pending(ConnectionReader& reader, std::size_t bytes) {
  std::string& pending = reader.pending;
  pending.erase(0, bytes);
  // A long head grew the buffer; give the memory back so idle connections stay small.
  if (pending.capacity() > 2 * read_buffer_bytes && pending.size() <= read_buffer_bytes) {
    std::string smaller;
    smaller.reserve(read_buffer_bytes);
    smaller.append(pending);
    pending.swap(smaller);
  }
}

// Decodes from `in` until the input or the output room runs out, or the body ends. With capacity
// 3, "5\r\nhello" gives "hel" and consumed 6; the decoder keeps 2 bytes left for the next call.
ChunkedResult decode_chunked(ChunkedDecoder& d, std::string_view in, char* out,
                             std::size_t capacity) {
  ChunkedResult result;
  std::size_t pos = 0;
  while (d.stage != ChunkStage::done) {
    if (d.stage == ChunkStage::data) {
      if (pos == in.size() || result.written == capacity) break;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
          {d.chunk_bytes_left, in.size() - pos, capacity - result.written}));
      std::memcpy(out + result.written, in.data() + pos, n);
      pos += n;
      result.written += n;
      d.chunk_bytes_left -= n;
      // The loop goes on through framing even when the output is full, so a final chunk already in
      // `in` lets the end be reported with the last data.
      if (d.chunk_bytes_left == 0) d.stage = ChunkStage::data_cr;
      continue;
    }
    if (pos == in.size()) break;
    if (!step_framing(d, in[pos])) {
      result.status = ParseStatus::error;
      result.consumed = pos;
      return result;
    }
    ++pos;
  }
  // Bytes after the body's final LF stay unconsumed, because they may begin the next request.
  result.consumed = pos;
  if (d.stage == ChunkStage::done) result.status = ParseStatus::done;
  return result;
}

// The stream keeps a pointer to `reader`, which must outlive it. A body of declared length 0 is
// ended from the start, so it never causes a read.
BodyStream make_body_stream(ConnectionReader& reader, const BodyFraming& framing) {
  BodyStream body;
  body.reader = &reader;
  body.chunked = framing.chunked;
  body.bytes_left = framing.content_length;
  body.ended = !framing.chunked && framing.content_length == 0;
  return body;
}

BodyRead read_body_stream(BodyStream& body, char* buffer, std::size_t capacity) {
  if (body.ended) return BodyRead{0, true, {}};
  if (!body.error.empty()) return BodyRead{0, false, body.error};
  // Zero room is neither end nor error, and it doesn't trigger the continue reply.
  if (capacity == 0) return BodyRead{};
  if (body.send_continue) {
    // The client waits for this before it sends the body; a failed send shows up as a failed
    // read or reply soon after.
    body.send_continue = false;
    (void)send_all(body.reader->fd, continue_reply);
  }
  return body.chunked ? read_chunked_body(body, buffer, capacity)
                      : read_length_body(body, buffer, capacity);
}

DiscardOutcome discard_rest(BodyStream& body, std::uint64_t max_bytes) {
  if (body.ended) return DiscardOutcome::ended;
  if (!body.error.empty()) return DiscardOutcome::failed;
  // A declared rest this long is given up without reading any of it; a chunked body has no known
  // length and must be read to find out.
  if (!body.chunked && body.bytes_left >= unread_length_limit_bytes) {
    return DiscardOutcome::over_limit;
  }
  char scratch[4096];
  std::uint64_t dropped = 0;
  while (!body.ended) {
    if (dropped > max_bytes) return DiscardOutcome::over_limit;
    // One byte more than the limit allows shows whether the body goes on past it.
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(sizeof scratch, max_bytes + 1 - dropped));
    const BodyRead read = read_body_stream(body, scratch, room);
    dropped += read.bytes;
    if (!read.error.empty()) return DiscardOutcome::failed;
  }
  // The body can end on the very byte that exceeds the limit, so the count is tested once more
  // after the loop.
  return dropped > max_bytes ? DiscardOutcome::over_limit : DiscardOutcome::ended;
}

}  // namespace service
