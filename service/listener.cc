// The listening socket and the serving loop: open, accept, hand each connection to its thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/utsname.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "service/service.h"
#include "service/service_internal.h"

namespace service {
namespace {

using std::chrono::milliseconds;

// A failed step of opening: the call's name and errno, or a fixed text when errno says nothing.
struct OpenError {
  std::string call;
  int errno_value = 0;
  std::string text;
};

std::string open_error_text(const Server& server, const OpenError& error) {
  std::string cause = error.text.empty() ? error_text(error.errno_value) : error.text;
  if (!error.call.empty()) cause = error.call + ": " + cause;
  return "listen tcp " + server.address + ": " + cause;
}

// Read once per process: the file and the release don't change while we run.
int process_backlog() {
  static const int backlog = [] {
    std::optional<std::string> text;
    if (std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
      char line[64];
      if (std::fgets(line, sizeof line, file)) text = line;
      std::fclose(file);
    }
    utsname names{};
    std::string_view release = ::uname(&names) == 0 ? names.release : "";
    return listen_backlog(text, release);
  }();
  return backlog;
}

bool ipv4_supported() {
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.get() >= 0;
}

bool ipv4_mapped_supported() {
  UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return false;
  int off = 0;
  if (::setsockopt(probe.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return false;
  const sockaddr_storage mapped = *ip_address("::ffff:127.0.0.1", 0);
  return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&mapped), sizeof(sockaddr_in6)) ==
         0;
}

// Probed once per process, when first needed.
bool use_dual_stack() {
  static const bool dual = ipv4_mapped_supported() || !ipv4_supported();
  return dual;
}

// The address to bind for `where`: a wildcard (empty, "0.0.0.0" or "::") takes the dual-stack
// socket where the system allows it; literals take their own family. Host names aren't looked up.
std::optional<sockaddr_storage> bind_address(const HostPort& where) {
  const bool wildcard = where.host.empty() || where.host == "0.0.0.0" || where.host == "::";
  if (!wildcard) return ip_address(where.host, where.port);
  return ip_address(use_dual_stack() ? "::" : "0.0.0.0", where.port);
}

socklen_t address_size(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

struct Listener {
  UniqueFd socket;
  std::string local_address;  // "[::]:8080" or "0.0.0.0:8080"
};

// Opens the listening socket for `server`, or says which step failed and why.
std::optional<Listener> open_listener(const Server& server, OpenError& error) {
  std::optional<HostPort> where = split_host_port(server.address);
  if (!where) {
    error = OpenError{"", 0, "address " + server.address + ": invalid address"};
    return std::nullopt;
  }
  std::optional<sockaddr_storage> address = bind_address(*where);
  if (!address) {
    error = OpenError{"", 0, "address " + where->host + ": no such host"};
    return std::nullopt;
  }
  Listener listener;
  listener.socket.reset(
      ::socket(address->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  const int fd = listener.socket.get();
  if (fd < 0) {
    error = OpenError{"socket", errno, ""};
    return std::nullopt;
  }
  const int on = 1;
  const int off = 0;
  if (address->ss_family == AF_INET6) {
    // Best effort: without it the socket serves IPv6 alone, which is still a working listener.
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // A restart must not wait for the previous run's connections in TIME_WAIT to expire.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    error = OpenError{"setsockopt", errno, ""};
    return std::nullopt;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), address_size(*address)) != 0) {
    error = OpenError{"bind", errno, ""};
    return std::nullopt;
  }
  if (::listen(fd, process_backlog()) != 0) {
    error = OpenError{"listen", errno, ""};
    return std::nullopt;
  }
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    error = OpenError{"getsockname", errno, ""};
    return std::nullopt;
  }
  listener.local_address = address_text(local);
  return listener;
}

// Failures that waiting can cure: out of descriptors or memory, or one connection gone bad.
bool temporary_accept_failure(int errno_value) {
  switch (errno_value) {
    case EMFILE:
    case ENFILE:
    case ETIMEDOUT:
    case ECONNRESET:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Keep-alive probes are what ends a connection whose peer vanished, since we never time one out;
// the system's default of two hours is far too slow for that. Failures change nothing we rely on.
void tune_connection(int fd) {
  const int on = 1;
  const int keepalive_seconds = 15;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_seconds, sizeof keepalive_seconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_seconds,
                     sizeof keepalive_seconds);
}

// Tunes an accepted socket and starts its thread; running out of memory on the way costs this one
// connection only.
void serve_accepted(UniqueFd socket, const sockaddr_storage& peer) {
  tune_connection(socket.get());
  try {
    ConnectionInfo info;
    sockaddr_storage local{};
    socklen_t local_size = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &local_size) == 0) {
      info.local_address = address_text(local);
    }
    info.peer_address = address_text(peer);
    start_connection_thread(std::move(socket), std::move(info), connection_stack_bytes);
  } catch (const std::bad_alloc&) {
    socket.reset();
    log_server_line("http: closed a connection: out of memory");
  }
}

// "accept tcp [::]:8080: accept4: too many open files"
std::string accept_failure_text(const Listener& listener, int errno_value) {
  return "accept tcp " + listener.local_address + ": accept4: " + error_text(errno_value);
}

// Accepts until a failure that waiting can't cure, and returns its text. Closes the listening
// socket on the way out (it is owned by `listener`).
std::string serve_loop(Listener listener) {
  const int fd = listener.socket.get();
  milliseconds retry_delay{0};
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size,
                                   SOCK_CLOEXEC);
    if (accepted >= 0) {
      retry_delay = milliseconds{0};
      serve_accepted(UniqueFd(accepted), peer);
      continue;
    }
    const int failure = errno;
    if (failure == EINTR || failure == ECONNABORTED) continue;
    if (failure == EAGAIN || failure == EWOULDBLOCK) {
      pollfd waiting{fd, POLLIN, 0};
      (void)::poll(&waiting, 1, -1);  // EINTR or not, the accept above tells what happened
      continue;
    }
    if (!temporary_accept_failure(failure)) return accept_failure_text(listener, failure);
    retry_delay = next_retry_delay(retry_delay);
    try {
      log_server_line("http: Accept error: " + accept_failure_text(listener, failure) +
                      "; retrying in " + delay_text(retry_delay));
    } catch (const std::bad_alloc&) {
      // Out of memory: the retry matters more than its line.
    }
    // Sleep on the loop itself: nothing is accepted until descriptors may be free again.
    std::this_thread::sleep_for(retry_delay);
  }
}

}  // namespace

std::optional<HostPort> split_host_port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(host), port};
}

int listen_backlog(std::optional<std::string_view> somaxconn_text,
                   std::string_view kernel_release) {
  constexpr int fallback = 128;
  constexpr long long too_large = 16'777'215;  // (1 << 24) - 1: the kernel stores less
  constexpr long long old_kernel_cap = 65'535;  // the backlog was 16 bits before 4.1
  if (!somaxconn_text) return fallback;
  std::string_view text = *somaxconn_text;
  text = text.substr(0, text.find('\n'));
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return fallback;
  text = text.substr(start);
  long long value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + (text[digits] - '0');
    if (value >= too_large) return fallback;
    ++digits;
  }
  if (digits == 0 || value == 0) return fallback;
  if (value > old_kernel_cap) {
    int major = 0;
    int minor = 0;
    const char* p = kernel_release.data();
    const char* end = p + kernel_release.size();
    auto [after_major, ec_major] = std::from_chars(p, end, major);
    const bool has_minor = ec_major == std::errc{} && after_major < end && *after_major == '.' &&
                           std::from_chars(after_major + 1, end, minor).ec == std::errc{};
    const bool recent = has_minor && (major > 4 || (major == 4 && minor >= 1));
    if (!recent) return static_cast<int>(old_kernel_cap);
  }
  return static_cast<int>(value);
}

std::optional<sockaddr_storage> ip_address(const std::string& host, int port) {
  sockaddr_storage storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    return storage;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    return storage;
  }
  return std::nullopt;
}

std::string error_text(int errno_value) {
  const char* description = ::strerrordesc_np(errno_value);
  std::string text = description ? description : "errno " + std::to_string(errno_value);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string address_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "";
  std::string text;
  int port = 0;
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    text = host;
    port = ntohs(a.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], host, sizeof host);
      text = host;
    } else {
      ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
      text.append("[").append(host).append("]");
    }
  } else {
    return text;
  }
  text.append(":").append(std::to_string(port));
  return text;
}

milliseconds next_retry_delay(milliseconds delay) {
  if (delay == milliseconds{0}) return milliseconds{5};
  return std::min(delay * 2, milliseconds{1000});
}

std::string delay_text(milliseconds delay) {
  if (delay >= milliseconds{1000} && delay.count() % 1000 == 0) {
    return std::to_string(delay.count() / 1000) + "s";
  }
  return std::to_string(delay.count()) + "ms";
}

std::string serve(const Server& server) {
  // Read the time zone now: the first server log line may come when no descriptor is left to
  // open the zone file, and the C library would then keep UTC for good.
  ::tzset();
  set_up_signals();
  OpenError error;
  std::optional<Listener> listener = open_listener(server, error);
  if (!listener) return open_error_text(server, error);
  return serve_loop(std::move(*listener));
}

int serve_until_failure(const Server& server) {
  log_server_line(serve(server));
  return 1;
}

}  // namespace service
