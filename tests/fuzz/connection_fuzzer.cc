// One whole connection of the receiver, fed arbitrary bytes: heads, bodies, chunk framing,
// pipelining, 100-continue and the unread-body rules all run on them as on a socket. The bytes
// go in through a socket pair whose sending side then closes; the connection must end, without a
// sanitizer finding, having written only replies.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "receiver/receiver.h"
#include "service/connection.h"
#include "service/service.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The intake's log texts are not what this checks.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  service::handle("/temp", receiver::handle_temp_requests);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  const int client = ends[0];
  // The client writes and reads on a thread of its own, so that neither side waits on a full
  // buffer of the other.
  std::string replies;
  std::thread peer([&] {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may close before it has read everything
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    char buffer[65536];
    for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) {
      replies.append(buffer, static_cast<std::size_t>(n));
    }
  });
  service::serve_connection(service::UniqueFd(ends[1]),
                            service::ConnectionInfo{"127.0.0.1:8080", "127.0.0.1:40312"});
  peer.join();
  ::close(client);
  if (!replies.empty() && !replies.starts_with("HTTP/1.")) {
    std::fprintf(stderr, "the connection wrote something other than a reply: %.100s\n",
                 replies.c_str());
    std::abort();
  }
  return 0;
}
