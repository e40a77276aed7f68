// One connection, top to bottom: read a head, route it, settle the body, send the reply, then
// keep the connection for the next request or close it.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <thread>

#include "service/body_internal.h"
#include "service/connection.h"
#include "service/reply_internal.h"
#include "service/request_head_internal.h"
#include "service/routes_internal.h"
#include "service/service.h"

namespace service {
namespace {

constexpr std::chrono::milliseconds close_wait{500};
constexpr std::size_t max_skipped_line_ends = 4;

enum class HeadOutcome { ready, gone, fault };
struct HeadRead {
  HeadOutcome outcome = HeadOutcome::gone;
  HeadFault fault = HeadFault::none;
  std::size_t head_bytes = 0;
};

// Reads until `pending` begins with a whole head, within the head budget. The buffer grows only
// while a head needs more room than it has.
HeadRead read_head(ConnectionReader& reader, bool after_post, RequestHead& head) {
  std::size_t skipped = 0;
  std::size_t scanned = 0;
  while (true) {
    // Some clients end a POST body with a stray CR LF; it is not the next request line.
    while (after_post && skipped < max_skipped_line_ends && !reader.pending.empty() &&
           (reader.pending.front() == '\r' || reader.pending.front() == '\n')) {
      consume_pending(reader, 1);
      ++skipped;
      scanned = 0;
    }
    const std::string_view window = std::string_view(reader.pending).substr(0, head_budget_bytes);
    if (const std::optional<std::size_t> end = find_head_end(window, scanned)) {
      const HeadResult parsed = parse_request_head(window.substr(0, *end), head);
      if (parsed.status == ParseStatus::done) {
        return HeadRead{HeadOutcome::ready, HeadFault::none, parsed.consumed};
      }
      return HeadRead{HeadOutcome::fault,
                      parsed.status == ParseStatus::error ? parsed.fault : HeadFault::bad_request,
                      0};
    }
    scanned = window.size();
    if (reader.pending.size() >= head_budget_bytes) {
      return HeadRead{HeadOutcome::fault, HeadFault::head_too_large, 0};
    }
    const std::size_t room = reader.pending.capacity() - reader.pending.size();
    const std::size_t want =
        std::min(head_budget_bytes - reader.pending.size(), std::max(room, read_buffer_bytes));
    std::string error;
    if (read_more(reader, want, error) != ReadOutcome::data) return HeadRead{};
  }
}

// The server shuts its sending side and lets the peer read the reply before the close.
void close_gracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::this_thread::sleep_for(close_wait);
}

// One request on the connection and the state of its reply.
struct Exchange {
  int fd = -1;
  Request request;
  BodyStream body;
  bool http10 = false;
  bool keep_alive_requested = false;
  bool close_requested = false;  // HTTP/1.1 and the request's Connection names close
  bool expect_continue = false;  // the interim reply applies to this request
  ReplyFraming framing;          // decided when the head goes out
  bool head_sent = false;
  bool over_limit = false;
  bool write_failed = false;
};

bool is_http11_or_later(const RequestHead& head) {
  return head.version_major > 1 || (head.version_major == 1 && head.version_minor >= 1);
}

bool any_field_names(const HeaderFields& fields, std::string_view name, std::string_view token) {
  for (const HeaderField& field : fields) {
    if (equal_ignoring_case(field.name, name) && names_token(field.value, token)) return true;
  }
  return false;
}

// Step before the first byte of the reply: what the handler left of the body is dropped within
// the limit, or the connection is marked to close.
void settle_unread_body(Exchange& ex, bool handler_closes, FramingFacts& facts) {
  if (ex.body.ended) return;
  const bool closing_anyway = handler_closes || ex.close_requested ||
                              (ex.http10 && !ex.keep_alive_requested) || ex.expect_continue;
  if (ex.expect_continue) facts.must_close = true;
  if (closing_anyway) return;
  switch (discard_rest(ex.body, discard_limit_bytes)) {
    case DiscardOutcome::ended:
      break;
    case DiscardOutcome::over_limit:
      facts.must_close = true;
      facts.over_limit = true;
      ex.over_limit = true;
      break;
    case DiscardOutcome::failed:
      facts.must_close = true;
      break;
  }
}

void append_chunk_size(std::string& out, std::size_t size) {
  char text[24];
  const int n = std::snprintf(text, sizeof text, "%zx\r\n", size);
  out.append(text, static_cast<std::size_t>(n));
}

// Sends body bytes after the head: as one chunk, raw, or not at all (HEAD, no-body statuses).
bool send_body_part(Exchange& ex, std::string_view head, std::string_view held,
                    std::string_view more, bool last) {
  if (!ex.framing.send_body) return send_pieces(ex.fd, {head});
  if (!ex.framing.chunked) return send_pieces(ex.fd, {head, held, more});
  std::string size_line;
  const std::size_t size = held.size() + more.size();
  if (size > 0) append_chunk_size(size_line, size);
  const std::string_view chunk_end = size > 0 ? "\r\n" : "";
  const std::string_view last_chunk = last ? "0\r\n\r\n" : "";
  return send_pieces(ex.fd, {head, size_line, held, more, chunk_end, last_chunk});
}

// The first 512 bytes of a body held partly in the buffer and partly in `more`.
std::string sniff_prefix(std::string_view held, std::string_view more) {
  std::string prefix(held.substr(0, 512));
  prefix += more.substr(0, 512 - prefix.size());
  return prefix;
}

// Frames and sends the head with what the writer holds and `more`. `handler_done` tells whether
// this is the whole reply or the first part of a streamed one.
bool start_reply(Exchange& ex, ResponseWriter& reply, std::string_view more, bool handler_done) {
  const HeaderField* own_connection = reply.header("Connection");
  const bool handler_closes =
      own_connection != nullptr && names_token(own_connection->value, "close");
  FramingFacts facts;
  facts.http10 = ex.http10;
  facts.head = ex.request.method == "HEAD";
  facts.keep_alive_requested = ex.keep_alive_requested;
  facts.close_requested = ex.close_requested;
  facts.status = reply.status() == 0 ? 200 : reply.status();
  facts.handler_done = handler_done;
  facts.body_bytes = reply.buffered_body().size() + more.size();
  facts.handler_content_length = reply.header("Content-Length") != nullptr;
  facts.handler_transfer_encoding = reply.header("Transfer-Encoding") != nullptr;
  facts.handler_connection_close = handler_closes;
  settle_unread_body(ex, handler_closes, facts);
  ex.framing = decide_framing(facts);

  ReplyHead head;
  head.http10 = ex.http10;
  head.status = facts.status;
  head.handler_fields = &reply.headers();
  head.drop_handler_connection = ex.framing.drop_handler_connection;
  if (ex.framing.content_length) head.content_length = static_cast<long long>(facts.body_bytes);
  if (ex.framing.body_allowed && facts.body_bytes > 0 && reply.header("Content-Type") == nullptr &&
      reply.header("Content-Encoding") == nullptr) {
    const std::string_view held = reply.buffered_body();
    head.content_type = sniff_content_type(more.empty() ? held : sniff_prefix(held, more));
  }
  head.connection = ex.framing.connection;
  head.chunked = ex.framing.chunked;
  std::string text;
  text.reserve(256);
  append_reply_head(text, head);
  ex.head_sent = true;
  return send_body_part(ex, text, reply.buffered_body(), more, handler_done);
}

// The writer's overflow hook: the first call sends the head, every call sends the held bytes
// and `more`, leaving the buffer empty.
bool send_overflow(Exchange& ex, ResponseWriter& reply, std::string_view more) {
  const bool ok = ex.head_sent ? send_body_part(ex, {}, reply.buffered_body(), more, false)
                               : start_reply(ex, reply, more, false);
  reply.mark_streaming();
  reply.clear_buffered_body();
  if (!ok) ex.write_failed = true;
  return ok;
}

void finish_reply(Exchange& ex, ResponseWriter& reply) {
  if (ex.write_failed) return;
  const bool ok = ex.head_sent ? send_body_part(ex, {}, reply.buffered_body(), {}, true)
                               : start_reply(ex, reply, {}, true);
  if (!ok) ex.write_failed = true;
}

void log_semicolon_warning() {
  log_server_line(
      "http: the query of this request contains a semicolon, which is no longer accepted as a "
      "separator, so parts of the query may be stripped when it is parsed; see the WHATWG URL "
      "Standard, application/x-www-form-urlencoded parsing");
}

// Fills the request from a parsed head; the head's views point into `pending`, which the caller
// consumes afterwards.
void fill_request(Request& request, const RequestHead& head, TargetParts&& target) {
  request.method = head.method;
  request.target = head.target;
  request.path = std::move(target.path);
  request.raw_query = std::move(target.raw_query);
  request.version_major = head.version_major;
  request.version_minor = head.version_minor;
  request.headers.reserve(head.fields.size());
  for (const HeaderView& field : head.fields) {
    request.headers.push_back(HeaderField{std::string(field.name), std::string(field.value)});
  }
}

// The Expect rules, then the route table; the reply stays in `reply` unless it streams.
void handle_request(Exchange& ex, ResponseWriter& reply) {
  const HeaderField* expect = find_header(ex.request.headers, "Expect");
  const bool expects_continue = expect != nullptr && names_token(expect->value, "100-continue");
  if (expect != nullptr && !expect->value.empty() && !expects_continue) {
    reply.set_header("Connection", "close");
    reply.write_status(417);
    return;
  }
  if (expects_continue && !ex.http10 && !ex.body.ended) {
    ex.expect_continue = true;
    ex.body.send_continue = true;
  }
  serve_default_routes(reply, ex.request);
  if (ex.request.raw_query.find(';') != std::string::npos) log_semicolon_warning();
}

enum class After { keep, close, close_gracefully };

After after_reply(const Exchange& ex) {
  if (ex.write_failed) return After::close;
  if (ex.over_limit) return After::close_gracefully;
  if (!ex.framing.close_after) return After::keep;
  // Closing on body bytes still unread would reset the connection and could destroy the reply
  // before the peer reads it; the graceful close lets it arrive.
  const bool body_unread = !ex.body.ended && ex.body.error.empty();
  return body_unread ? After::close_gracefully : After::close;
}

// Serves the request whose head starts `reader.pending`.
After serve_request(ConnectionReader& reader, const RequestHead& head, std::size_t head_bytes) {
  BodyFraming framing;
  HeadFault fault = validate_head(head, framing);
  std::optional<TargetParts> target;
  if (fault == HeadFault::none) {
    target = split_target(head.target, head.method);
    if (!target) fault = HeadFault::bad_request;
  }
  if (fault != HeadFault::none) {
    (void)send_all(reader.fd, raw_reply(fault));
    return After::close;
  }

  Exchange ex;
  ex.fd = reader.fd;
  fill_request(ex.request, head, std::move(*target));
  consume_pending(reader, head_bytes);
  ex.http10 = !is_http11_or_later(head);
  ex.keep_alive_requested = any_field_names(ex.request.headers, "Connection", "keep-alive");
  ex.close_requested = !ex.http10 && any_field_names(ex.request.headers, "Connection", "close");
  ex.body = make_body_stream(reader, framing);
  ex.request.body = [&ex](char* buffer, std::size_t capacity) {
    return read_body_stream(ex.body, buffer, capacity);
  };

  ResponseWriter reply([&ex](ResponseWriter& writer, std::string_view more) {
    return send_overflow(ex, writer, more);
  });
  handle_request(ex, reply);
  finish_reply(ex, reply);
  return after_reply(ex);
}

void run_connection(int fd, const ConnectionInfo& info) {
  ConnectionReader reader{fd, &info, {}};
  reader.pending.reserve(read_buffer_bytes);
  RequestHead head;
  bool after_post = false;
  while (true) {
    const HeadRead read = read_head(reader, after_post, head);
    if (read.outcome == HeadOutcome::gone) return;
    if (read.outcome == HeadOutcome::fault) {
      (void)send_all(fd, raw_reply(read.fault));
      if (read.fault == HeadFault::head_too_large) close_gracefully(fd);
      return;
    }
    after_post = head.method == "POST";
    const After after = serve_request(reader, head, read.head_bytes);
    if (after == After::close_gracefully) close_gracefully(fd);
    if (after != After::keep) return;
  }
}

}  // namespace

void serve_connection(UniqueFd socket, const ConnectionInfo& info) {
  // Our code throws nothing here; this catches what the standard library may throw (memory,
  // threads) and what a handler lets out. Only this connection ends.
  try {
    run_connection(socket.get(), info);
  } catch (const std::exception& failure) {
    try {
      log_server_line(std::string("http: closed the connection from ") + info.peer_address +
                      ": " + failure.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace service
