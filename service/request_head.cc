// Request heads: parsing the request line and fields, judging them, and the raw replies.
#include <array>
#include <charconv>

#include "service/request_head_internal.h"

namespace service {
namespace {

// Token bytes of HTTP/1.1: letters, digits and ! # $ % & ' * + - . ^ _ ` | ~
constexpr std::array<bool, 256> token_bytes = letters_digits_and("!#$%&'*+-.^_`|~");
// Bytes a Host value may hold: letters, digits and ! $ % & ' ( ) * + , - . : ; = [ ] _ ~
constexpr std::array<bool, 256> host_bytes = letters_digits_and("!$%&'()*+,-.:;=[]_~");

// Serves for both methods and field names. A blank isn't a token byte, so "Host : a" is refused
// for the blank before its colon.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // The cast matters: where char is signed, a byte of 128 or more would become a negative index.
    if (!token_bytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// A field value byte below 32 other than tab, or DEL, is refused.
bool is_valid_value(std::string_view value) {
  // Bytes from 128 up pass, so values in UTF-8 are accepted.
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127) return false;
  }
  return true;
}

// Blanks inside the text stay; text made only of blanks becomes empty, which is a valid field
// value.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The next line of bytes[pos..) without its CR LF or LF; nullopt while the line is incomplete.
// Advances `pos` past the line end.
std::optional<std::string_view> next_line(std::string_view bytes, std::size_t& pos) {
  const std::size_t lf = bytes.find('\n', pos);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = bytes.substr(pos, lf - pos);
  // One CR at most is dropped; a further one stays in the line, and the checks on its parts refuse
  // it.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = lf + 1;
  return line;
}

// "HTTP/<digits>.<digits>", each number at most six digits.
bool parse_version(std::string_view text, int& major, int& minor) {
  constexpr std::string_view prefix = "HTTP/";
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  auto parse_number = [](std::string_view digits, int& value) {
    // Testing the first character keeps out "-1", which from_chars would read as a number. Six
    // digits always fit an int.
    if (digits.empty() || digits.size() > 6 || digits.front() < '0' || digits.front() > '9') {
      return false;
    }
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must fill the whole text, so "1x", or a blank after the version, is refused.
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  return parse_number(text.substr(0, dot), major) && parse_number(text.substr(dot + 1), minor);
}

HeadResult fail(HeadFault fault) { return HeadResult{ParseStatus::error, 0, fault}; }

// Splits at the first two spaces. A third one ends up in the version text and fails there: "GET /a
// b HTTP/1.1" leaves "b HTTP/1.1". On success, method and target are views into the line.
bool parse_request_line(std::string_view line, RequestHead& out) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  out.method = line.substr(0, first);
  out.target = line.substr(first + 1, second - first - 1);
  if (!is_token(out.method) || out.target.empty()) return false;
  return parse_version(line.substr(second + 1), out.version_major, out.version_minor);
}

// A Content-Length value: 1 to 19 decimal digits within the signed 64-bit range.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  // Nineteen digits stay below 2^64, so the sum can't wrap and the range test after the loop is
  // reliable. Leading zeros are accepted, signs aren't.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return value;
}

// The opening "PRI * HTTP/2.0" and its empty line parse like an ordinary head without fields,
// which is why it can be recognised here.
bool is_http2_preface(const RequestHead& head) {
  return head.method == "PRI" && head.target == "*" && head.version_major == 2 &&
         head.version_minor == 0 && head.fields.empty();
}

// Decodes once only, so "%2541" becomes "%41". A "+" stays as it is.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the percent sign; "%4" at the end is refused rather than read
    // past.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// A letter first, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text) {
  if (text.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text.front())) return false;
  for (char c : text) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters only and doesn't depend on the locale, as protocol names need.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Compares whole words: "keep-alive, close" names close, but "closed" doesn't. `token` must not be
// empty, or it would match the gap between a comma and the blank after it.
bool names_token(std::string_view value, std::string_view token) {
  std::size_t start = 0;
  // `start` can equal the size when the value ends in a separator; that gives one last empty
  // piece, and the next step ends the loop.
  while (start <= value.size()) {
    std::size_t end = value.find_first_of(" ,\t", start);
    if (end == std::string_view::npos) end = value.size();
    if (equal_ignoring_case(value.substr(start, end - start), token)) return true;
    start = end + 1;
  }
  return false;
}

// Returns the offset just past the empty line, or nullopt while there is none. `from` says how
// much was searched before, so a head that arrives in many small reads isn't scanned from the
// start each time.
std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t from) {
  // Step back so that an empty line split across two reads is still found.
  std::size_t pos = from < 2 ? 0 : from - 2;
  while (true) {
    const std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    // An empty request line ends the head at once; the parser refuses it.
    if (lf == 0 || (lf == 1 && bytes[0] == '\r')) return lf + 1;
    // Lines may end in a bare LF as well as CR LF, and the two may be mixed. The tests look back
    // from the LF, even to bytes before `pos`, so they guard against the start of the buffer.
    if (lf >= 1 && bytes[lf - 1] == '\n') return lf + 1;
    if (lf >= 2 && bytes[lf - 1] == '\r' && bytes[lf - 2] == '\n') return lf + 1;
    pos = lf + 1;
  }
}

// Starts afresh on each call. The views put in `out` point into `bytes`, so that buffer must
// neither move nor change while they are used. `out` is complete only when the status is done;
// otherwise it may hold part of the fields.
HeadResult parse_request_head(std::string_view bytes, RequestHead& out) {
  out.fields.clear();
  std::size_t pos = 0;
  const std::optional<std::string_view> request_line = next_line(bytes, pos);
  if (!request_line) return HeadResult{};
  if (!parse_request_line(*request_line, out)) return fail(HeadFault::bad_request);
  while (true) {
    const std::optional<std::string_view> line = next_line(bytes, pos);
    if (!line) return HeadResult{};
    // `pos` is now the size of the head, so whatever follows in the buffer starts there.
    if (line->empty()) return HeadResult{ParseStatus::done, pos, HeadFault::none};
    // Folded continuation lines are obsolete; refusing them is allowed and simplest.
    if (line->front() == ' ' || line->front() == '\t') return fail(HeadFault::bad_request);
    // The first colon divides, so "Host: a:80" keeps "a:80" as its value.
    const std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) return fail(HeadFault::bad_request);
    const std::string_view name = line->substr(0, colon);
    if (!is_token(name)) return fail(HeadFault::invalid_header_name);
    const std::string_view value = trim_blanks(line->substr(colon + 1));
    if (!is_valid_value(value)) return fail(HeadFault::invalid_header_value);
    // Repeated fields stay separate and in order; validate_head counts on seeing each one.
    out.fields.push_back(HeaderView{name, value});
  }
}

// Expects a head that parse_request_head has finished. `framing` is reset first, so a refused head
// leaves no result of an earlier request behind.
HeadFault validate_head(const RequestHead& head, BodyFraming& framing) {
  framing = BodyFraming{};
  // Has to come before the version test, which would refuse the preface for its major version 2.
  if (is_http2_preface(head)) return HeadFault::none;
  if (head.version_major != 1) return HeadFault::unsupported_version;
  const bool http11 = head.version_minor >= 1;

  const HeaderView* host = nullptr;
  int host_fields = 0;
  int transfer_encoding_fields = 0;
  const HeaderView* transfer_encoding = nullptr;
  std::optional<std::uint64_t> length;
  bool bad_length = false;
  for (const HeaderView& field : head.fields) {
    if (equal_ignoring_case(field.name, "Host")) {
      ++host_fields;
      host = &field;
    } else if (equal_ignoring_case(field.name, "Transfer-Encoding")) {
      ++transfer_encoding_fields;
      transfer_encoding = &field;
    } else if (equal_ignoring_case(field.name, "Content-Length")) {
      const std::optional<std::uint64_t> value = parse_length(field.value);
      // Equal repeats are accepted, "5" and "5" for example; "5" and "6" are not. The flag stays
      // set once raised, and is judged only further down because chunked coding overrides the
      // length.
      if (!value || (length && *length != *value)) bad_length = true;
      length = value;
    }
  }

  if (host_fields > 1) return HeadFault::bad_request;
  if (host_fields == 0 && http11 && head.method != "CONNECT") return HeadFault::missing_host;
  if (host != nullptr) {
    // An empty Host value passes, as there is no byte to refuse.
    for (char c : host->value) {
      if (!host_bytes[static_cast<unsigned char>(c)]) return HeadFault::malformed_host;
    }
  }

  // HTTP/1.0 has no transfer codings; the field is ignored there.
  if (http11 && transfer_encoding_fields > 0) {
    // Only a single field naming exactly "chunked" is taken; "gzip, chunked" is refused, as no
    // other coding is decoded.
    if (transfer_encoding_fields > 1 || !equal_ignoring_case(transfer_encoding->value, "chunked")) {
      return HeadFault::unsupported_transfer_encoding;
    }
    framing.chunked = true;
  }
  // With chunked coding the length fields are ignored.
  if (!framing.chunked) {
    if (bad_length) return HeadFault::bad_request;
    // Without a Content-Length field the request has no body.
    framing.content_length = length.value_or(0);
  }

  if (head.method == "HEAD") {
    if (framing.content_length != 0) return HeadFault::bad_request;
    framing.chunked = false;  // a HEAD request never brings a body
  }
  return HeadFault::none;
}

// Gives the complete reply as text. It carries no Content-Length, so the end of the body is marked
// by closing the connection, as its Connection line announces.
std::string raw_reply(HeadFault fault) {
  std::string_view status = "400 Bad Request";
  std::string_view body;
  switch (fault) {
    case HeadFault::none:
    case HeadFault::bad_request:
      break;
    case HeadFault::invalid_header_name:
      status = "400 Bad Request: invalid header name";
      break;
    case HeadFault::invalid_header_value:
      status = "400 Bad Request: invalid header value";
      break;
    case HeadFault::missing_host:
      status = "400 Bad Request: missing required Host header";
      break;
    case HeadFault::malformed_host:
      status = "400 Bad Request: malformed Host header";
      break;
    case HeadFault::unsupported_version:
      status = "505 HTTP Version Not Supported: unsupported protocol version";
      break;
    case HeadFault::unsupported_transfer_encoding:
      status = "501 Not Implemented";
      body = "Unsupported transfer encoding";
      break;
    case HeadFault::head_too_large:
      status = "431 Request Header Fields Too Large";
      break;
  }
  // Unless a case set its own body, the client reads the status text there as well.
  if (body.empty()) body = status;
  std::string reply = "HTTP/1.1 ";
  reply += status;
  reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  reply += body;
  return reply;
}

std::optional<TargetParts> split_target(std::string_view target, std::string_view method) {
  for (char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    // Tests the bytes as sent, before decoding, so an encoded blank "%20" is still accepted.
    if (byte <= 32 || byte == 127) return std::nullopt;
  }
  if (target == "*") return TargetParts{"*", ""};
  std::string_view path_and_query = target;
  if (target.front() != '/') {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos && is_scheme(target.substr(0, scheme_end))) {
      // Absolute form: drop the scheme and the authority.
      const std::string_view rest = target.substr(scheme_end + 3);
      const std::size_t path_start = rest.find_first_of("/?");
      path_and_query = path_start == std::string_view::npos ? "" : rest.substr(path_start);
    } else if (method == "CONNECT" && target.find('/') == std::string_view::npos) {
      return TargetParts{};  // authority form: no path at all
    } else {
      return std::nullopt;
    }
  }
  // The split comes before decoding, so an encoded "%3F" stays part of the path and doesn't start
  // a query. The query itself is left undecoded.
  const std::size_t question = path_and_query.find('?');
  std::optional<std::string> path = percent_decode(path_and_query.substr(0, question));
  if (!path) return std::nullopt;
  TargetParts parts{std::move(*path), ""};
  if (question != std::string_view::npos) parts.raw_query = path_and_query.substr(question + 1);
  return parts;
}

}  // namespace service
