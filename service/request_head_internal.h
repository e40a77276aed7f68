// Request heads: the stateless head parser, the checks that pick a raw reply, header token
// matching and the request target split. Shared by connection.cc, routes.cc and the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// Budget for one request head: 1 MiB of fields plus 4 KiB of slack.
inline constexpr std::size_t head_budget_bytes = 1048576 + 4096;

enum class ParseStatus { done, need_more, error };

// Why a head can't be served; each fault but `none` has its own raw reply.
enum class HeadFault {
  none,
  bad_request,           // any other fault of the request line or the fields
  invalid_header_name,
  invalid_header_value,
  missing_host,
  malformed_host,
  unsupported_version,   // 505
  unsupported_transfer_encoding,  // 501
  head_too_large,        // 431
};

struct HeaderView {
  std::string_view name;
  std::string_view value;  // blanks and tabs trimmed at both ends
};

// A parsed head: slices of the bytes it was parsed from.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  int version_major = 0;
  int version_minor = 0;
  std::vector<HeaderView> fields;  // in arrival order
};

struct HeadResult {
  ParseStatus status = ParseStatus::need_more;
  std::size_t consumed = 0;            // length of the head; meaningful only when done
  HeadFault fault = HeadFault::none;   // meaningful only on error
};

// Parses the request line and header fields up to the empty line. Reads nothing itself: the
// connection appends bytes and calls again over the whole head, which keeps this stateless.
// Lines end in CR LF or a bare LF. Checks syntax only; validate_head judges the meaning.
[[nodiscard]] HeadResult parse_request_head(std::string_view bytes, RequestHead& out);

// Offset just past the empty line that ends a head in bytes[0..), or nullopt. `from` lets the
// caller resume a search over grown bytes; any value up to the old size is fine.
[[nodiscard]] std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t from);

// How a valid head frames its body.
struct BodyFraming {
  bool chunked = false;
  std::uint64_t content_length = 0;  // when not chunked; 0 is no body
};

// Checks a syntactically valid head: version, Host, Transfer-Encoding, Content-Length, HEAD
// with a body. On success fills `framing`.
[[nodiscard]] HeadFault validate_head(const RequestHead& head, BodyFraming& framing);

// The whole raw reply for a fault: status line, the two fixed fields, empty line, body.
[[nodiscard]] std::string raw_reply(HeadFault fault);

// True when `token` stands in `value` (ASCII case ignored) bounded by the ends of the value or by
// blanks, commas or tabs.
[[nodiscard]] bool names_token(std::string_view value, std::string_view token);

[[nodiscard]] bool equal_ignoring_case(std::string_view a, std::string_view b);

// 0-15 for a hexadecimal digit, -1 for any other byte.
[[nodiscard]] int hex_digit_value(char c);

// A byte class as data: ASCII letters and digits plus the bytes of `extra`.
constexpr std::array<bool, 256> letters_digits_and(std::string_view extra) {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : extra) table[static_cast<unsigned char>(c)] = true;
  return table;
}

// Splits a request target into its percent-decoded path and raw query. "*" has the path "*",
// an authority-form target ("host:443") an empty path. Nullopt for a target that is none of the
// request-target forms or holds a broken percent escape.
struct TargetParts {
  std::string path;
  std::string raw_query;
};
[[nodiscard]] std::optional<TargetParts> split_target(std::string_view target,
                                                      std::string_view method);

}  // namespace service
