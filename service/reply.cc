// Replies on the wire: sends, status texts, the cached Date text, sniffing and framing.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <vector>

#include "service/reply_internal.h"
#include "service/request_head_internal.h"

namespace service {
namespace {

using namespace std::literals;

// Builds replies to HTTP requests and puts them on a socket. A caller turns the facts about
// request and reply into a framing with decide_framing, carries that choice into a ReplyHead, and
// has append_reply_head write the status line and fields as text, which send_all or send_pieces
// then sends. The content type can come from sniff_content_type, which tries markup, then the
// signature table, then mp4, and last looks for bytes foreign to text. The tables are constant,
// and the one changing state, the cached Date text, belongs to a single thread, so none of this
// takes a lock.
struct StatusEntry {
  int status;
  std::string_view text;
};

// The reason phrases of the HTTP standard.
constexpr StatusEntry status_table[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
    {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
    {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
    {413, "Request Entity Too Large"}, {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
    {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
    {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// One sniffing signature: the body must match `pattern` where `mask` has bits (no mask: all).
struct Signature {
  // The mask is applied to the body's byte only, so a pattern must hold zero wherever its mask
  // does, or it could never match. The RIFF entries do this for bytes 4 to 7, which may then have
  // any value.
  std::string_view pattern;
  // Either empty or exactly as long as the pattern, since both are read with the same index.
  std::string_view mask;
  std::string_view content_type;
  // When set, blanks before the pattern are passed over; otherwise it must start at the body's
  // first byte.
  bool skip_whitespace = false;
};

constexpr std::string_view html_type = "text/html; charset=utf-8";
constexpr std::string_view plain_type = "text/plain; charset=utf-8";

// Markup that starts a document: matched with ASCII case ignored, after leading white space,
// and followed by a blank or ">".
constexpr std::string_view html_tags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
    "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

// Checked in this order; the first match wins.
const Signature signatures[] = {
    {"<?xml"sv, {}, "text/xml; charset=utf-8", true},
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00" "asm"sv, {}, "application/wasm"},
};

// Vertical tab (11) isn't among these; the binary table counts it as a byte foreign to text.
bool is_sniff_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

// Only the view shrinks, nothing is copied; data made of blanks alone comes back empty.
std::string_view skip_whitespace(std::string_view data) {
  while (!data.empty() && is_sniff_whitespace(data.front())) data.remove_prefix(1);
  return data;
}

// The size is compared after blanks are skipped, so the loop can't read past the end of the data.
bool matches(std::string_view data, const Signature& sig) {
  if (sig.skip_whitespace) data = skip_whitespace(data);
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    const auto mask = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[i]);
    // Both sides go through unsigned char: a plain char may be signed, and a byte such as 0x89
    // would then compare as a negative number.
    if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(sig.pattern[i])) {
      return false;
    }
  }
  return true;
}

// Only the body's letters are raised to upper case, so the tags in the table must be written in
// upper case.
bool matches_html(std::string_view data, std::string_view tag) {
  data = skip_whitespace(data);
  // One byte beyond the tag is needed for the closing test: "<b>" matches "<B", while a body that
  // ends right after "<b" doesn't.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != tag[i]) return false;
  }
  // This is what keeps short tags from matching longer words: "<abbr>" starts like "<A" but goes
  // on with "b", so it is refused.
  return data[tag.size()] == ' ' || data[tag.size()] == '>';
}

// An ISO base media file whose brands name mp4.
bool matches_mp4(std::string_view data) {
  // Twelve bytes hold the box size, "ftyp" and the first brand, so the fixed reads below stay
  // inside the data.
  if (data.size() < 12) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  // The size is big-endian. Each byte is widened before its shift, as a byte of 0x80 or more
  // shifted by 24 would not fit a signed int.
  const std::size_t box_size = (std::size_t{byte(0)} << 24) | (std::size_t{byte(1)} << 16) |
                               (std::size_t{byte(2)} << 8) | std::size_t{byte(3)};
  // The whole box must lie within the data given, which sniff_content_type cuts to 512 bytes; a
  // longer brand list is not recognised.
  if (data.size() < box_size || box_size % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each and start at 8. With a box size of 24 the loop looks at 8, 16 and
  // 20. A size below 11 gives no round at all, so the answer is false.
  for (std::size_t i = 8; i + 3 <= box_size; i += 4) {
    if (i == 12) continue;  // the minor version, not a brand
    // Three letters are compared, so "mp41" and "mp42" both count.
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// Bytes that never occur in text: 0-8, 11, 14-26, 28-31.
constexpr std::array<bool, 256> make_binary_table() {
  // The gaps left false below 32 are tab, line feed, form feed, carriage return and escape (27),
  // which do turn up in text.
  std::array<bool, 256> table{};
  for (int c = 0; c <= 8; ++c) table[c] = true;
  table[11] = true;
  for (int c = 14; c <= 26; ++c) table[c] = true;
  for (int c = 28; c <= 31; ++c) table[c] = true;
  return table;
}
constexpr std::array<bool, 256> binary_bytes = make_binary_table();

void append_number(std::string& out, unsigned long long value) {
  // to_chars, not snprintf: stdio's frame would cost every connection thread a page of stack.
  char digits[24];
  // The largest 64-bit value has 20 digits, so 24 characters always suffice and the error code
  // needs no check.
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// Each CR and each LF becomes one space, so a value "a\r\nb" goes out as "a  b" and the field
// stays on one line.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  // A line break in a value would end the field early and let a value forge new ones.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out += "\r\n";
}

bool body_allowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace

bool send_all(int fd, std::string_view bytes) { return send_pieces(fd, {bytes}); }

// Returns false on any error but EINTR, EAGAIN included; part of the bytes may be out by then, so
// the reply can't simply be sent again. The pieces are not copied and must stay valid until the
// return. With nothing but empty pieces it succeeds without a system call.
bool send_pieces(int fd, std::initializer_list<std::string_view> pieces) {
  constexpr std::size_t max_pieces = 8;
  std::array<iovec, max_pieces> vectors{};
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    if (piece.empty() || count == max_pieces) continue;
    // The cast only satisfies iovec, which has no const form; sendmsg reads the bytes and doesn't
    // change them.
    vectors[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }
  std::size_t first = 0;
  while (first < count) {
    msghdr message{};
    message.msg_iov = vectors.data() + first;
    message.msg_iovlen = count - first;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      // An interrupted call has sent nothing, so the same vectors are used again.
      if (errno == EINTR) continue;
      return false;
    }
    // Step past what went out; a short send leaves part of one piece.
    auto left = static_cast<std::size_t>(sent);
    // With pieces of 100 and 50 bytes and 120 sent, the first is used up and 20 remain; the second
    // then starts 20 bytes further on with 30 left to send.
    while (first < count && left >= vectors[first].iov_len) {
      left -= vectors[first].iov_len;
      ++first;
    }
    if (first < count) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
  return true;
}

// The views point at literals and stay valid for the whole run. An unlisted code gives an empty
// phrase, which leaves "HTTP/1.1 299 " with its blank in the status line.
std::string_view status_text(int status) {
  for (const StatusEntry& entry : status_table) {
    if (entry.status == status) return entry.text;
  }
  return {};
}

std::string http_date(std::time_t seconds) {
  static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // Digit by digit, not snprintf: stdio's frame would cost every connection thread a page of
  // stack.
  std::string text = "Sun, 00 Jan 0000 00:00:00 GMT";
  // Fills from the right, dividing by ten each time: value 7 with count 2 writes "07".
  auto digits = [&text](std::size_t at, int value, int count) {
    for (int i = count - 1; i >= 0; --i, value /= 10) {
      text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    }
  };
  // Names come from the tables above rather than strftime, since HTTP wants English names whatever
  // the locale.
  text.replace(0, 3, days[utc.tm_wday]);
  digits(5, utc.tm_mday, 2);
  text.replace(8, 3, months[utc.tm_mon]);
  digits(12, utc.tm_year + 1900, 4);
  digits(17, utc.tm_hour, 2);
  digits(20, utc.tm_min, 2);
  digits(23, utc.tm_sec, 2);
  return text;
}

// The view points into this thread's cache: use it before the thread's next call, which may
// rewrite the text, and don't hand it to another thread.
std::string_view current_http_date() {
  // Per thread, so that no lock is shared: each connection thread formats at most once a second.
  struct Cache {
    std::time_t second = -1;
    std::string text;
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    cache.text = http_date(now);
    // Set after the text, so that if formatting throws, the next call tries again instead of
    // returning a stale text as current.
    cache.second = now;
  }
  return cache.text;
}

std::string_view sniff_content_type(std::string_view body) {
  const std::string_view data = body.substr(0, 512);
  for (std::string_view tag : html_tags) {
    if (matches_html(data, tag)) return html_type;
  }
  // Signatures come before the binary test because many of them hold binary bytes themselves;
  // UTF-16 text, for one, is known by its byte order mark although it is often full of zeros.
  for (const Signature& sig : signatures) {
    if (matches(data, sig)) return sig.content_type;
  }
  if (matches_mp4(data)) return "video/mp4";
  for (char c : data) {
    if (binary_bytes[static_cast<unsigned char>(c)]) return "application/octet-stream";
  }
  // An empty body matches nothing above and ends here too.
  return plain_type;
}

// First settles how the body's end is marked, then whether the connection survives. The second
// step relies on has_length from the first.
ReplyFraming decide_framing(const FramingFacts& f) {
  ReplyFraming r;
  const bool allowed = body_allowed(f.status);
  r.body_allowed = allowed;
  r.send_body = allowed && !f.head;
  bool has_length = f.handler_content_length;
  // The length is known only once the handler is done. A HEAD reply with an empty buffer gets no
  // length, since a zero would claim that the matching GET has an empty body.
  if (f.handler_done && !f.handler_content_length && !f.handler_transfer_encoding && allowed &&
      (!f.head || f.body_bytes > 0)) {
    r.content_length = true;
    has_length = true;
  }
  const bool streamed_without_length = !f.handler_done && !has_length;
  // HTTP/1.0 clients don't know chunked coding; their streamed replies end with the close of the
  // connection instead.
  if (streamed_without_length && !f.handler_transfer_encoding && r.send_body && !f.http10) {
    r.chunked = true;
  }

  if (!f.http10) {
    if (f.handler_connection_close) {
      r.close_after = true;  // the handler's own field says it
    } else if (f.close_requested || f.must_close) {
      r.connection = "close";
      r.drop_handler_connection = true;
      r.close_after = true;
    }
    return r;
  }
  // HTTP/1.0 keeps a connection only on request, and only when the reply's end is marked.
  if (f.over_limit) {
    r.connection = "close";
    r.drop_handler_connection = true;
    r.close_after = true;
  } else if (f.keep_alive_requested && has_length && !f.must_close &&
             !f.handler_connection_close) {
    r.connection = "keep-alive";
    r.drop_handler_connection = true;
  } else {
    r.close_after = true;
  }
  return r;
}

// Appends to `out` without clearing it. The handler's fields come first, then the server's own,
// then the empty line.
void append_reply_head(std::string& out, const ReplyHead& head) {
  // A code that isn't three digits would break the status line, so 0 or 1000 goes out as 500.
  const int status = head.status >= 100 && head.status <= 999 ? head.status : 500;
  out += head.http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_number(out, static_cast<unsigned long long>(status));
  out += ' ';
  out += status_text(status);
  out += "\r\n";

  // Pointers into the handler's list are sorted, so the list itself is neither copied nor
  // reordered; it must outlive this call.
  std::vector<const HeaderField*> fields;
  if (head.handler_fields != nullptr) {
    fields.reserve(head.handler_fields->size());
    for (const HeaderField& field : *head.handler_fields) {
      if (head.drop_handler_connection && equal_ignoring_case(field.name, "Connection")) continue;
      fields.push_back(&field);
    }
  }
  // Stable, so repeated fields such as Set-Cookie keep the order in which the handler added them.
  // Names compare byte by byte, which puts upper case before lower case.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const HeaderField* a, const HeaderField* b) { return a->name < b->name; });
  for (const HeaderField* field : fields) append_field(out, field->name, field->value);

  append_field(out, "Date", current_http_date());
  // Zero is a real length and is written; only a negative value means that there is none.
  if (head.content_length >= 0) {
    out += "Content-Length: ";
    append_number(out, static_cast<unsigned long long>(head.content_length));
    out += "\r\n";
  }
  if (!head.content_type.empty()) append_field(out, "Content-Type", head.content_type);
  if (!head.connection.empty()) append_field(out, "Connection", head.connection);
  if (head.chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
}

}  // namespace service
