// The receiver's "/temp" replies as its wire tests expect them, Date masked by wire::masked_date.
#pragma once

#include <string>
#include <string_view>

namespace receiver_replies {

inline constexpr std::string_view accepted =
    "HTTP/1.1 202 Accepted\r\nDate: *\r\nContent-Length: 0\r\n\r\n";

// The head of the reply to a body that won't decode, up to its Content-Length line: a
// "Connection" line may follow, then the blank line.
inline constexpr std::string_view failed_head =
    "HTTP/1.1 500 Internal Server Error\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Date: *\r\n"
    "Content-Length: 22\r\n";

// That whole reply; `connection_line` is a whole line with its CRLF, or empty.
inline std::string failed(std::string_view connection_line = "") {
  return std::string(failed_head) + std::string(connection_line) + "\r\nInternal Server Error\n";
}

}  // namespace receiver_replies
