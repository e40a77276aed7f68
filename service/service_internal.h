// Pieces of the listener shared between its .cc files and its tests: address splitting, the
// listen backlog rule, error texts, the accept-retry delay and the connection-thread start.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "service/connection.h"
#include "service/unique_fd.h"

namespace service {

// An address text split at its last colon: "0.0.0.0:8080" -> {"0.0.0.0", 8080}. Brackets around
// the host ("[::1]:8080") are dropped. Empty when there is no colon or the port isn't a decimal
// number from 0 to 65535.
struct HostPort {
  std::string host;
  int port = 0;
};
[[nodiscard]] std::optional<HostPort> split_host_port(std::string_view address);

// The listen backlog from the text of /proc/sys/net/core/somaxconn (nullopt when it can't be
// read) and the kernel release text (uname's release, such as "6.1.0-18-amd64").
[[nodiscard]] int listen_backlog(std::optional<std::string_view> somaxconn_text,
                                 std::string_view kernel_release);

// An IPv4 or IPv6 literal ("127.0.0.1", "::1") and a port as a socket address; nullopt for
// anything else.
[[nodiscard]] std::optional<sockaddr_storage> ip_address(const std::string& host, int port);

// The system's text for an errno value in lower case: "too many open files".
[[nodiscard]] std::string error_text(int errno_value);

// A socket address as text: "127.0.0.1:8080", "[::1]:8080"; IPv4-mapped IPv6 shown as IPv4.
[[nodiscard]] std::string address_text(const sockaddr_storage& address);

// Accept-retry delay: 5 ms after 0, then doubling, at most 1 s.
[[nodiscard]] std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds delay);
// "5ms" ... "640ms", "1s".
[[nodiscard]] std::string delay_text(std::chrono::milliseconds delay);

// Stack of each connection thread. Parsing and replies stay shallow; buffers live on the heap.
inline constexpr std::size_t connection_stack_bytes = 256 * 1024;

// Serves `socket` on a new detached thread with a stack of `stack_bytes`. When no thread can be
// started (or memory runs out) it closes the socket at once and writes a server log line.
// Returns whether a thread was started. Never throws.
bool start_connection_thread(UniqueFd socket, ConnectionInfo info, std::size_t stack_bytes);

// Sets the process's signal dispositions for serving. Runs before the listening socket opens.
void set_up_signals();

}  // namespace service
