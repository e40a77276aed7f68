// Stand-in for the per-connection code while it is being written: answers every request head
// with 204 and keeps the connection open. Linked only into listener tests.
#include <sys/socket.h>

#include <string>

#include "service/connection.h"

namespace service {

void serve_connection(UniqueFd socket, const ConnectionInfo&) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t size = ::recv(socket.get(), chunk, sizeof chunk, 0);
    if (size <= 0) return;
    pending.append(chunk, static_cast<std::size_t>(size));
    for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
      pending.erase(0, end + 4);
      static constexpr char reply[] = "HTTP/1.1 204 No Content\r\n\r\n";
      if (::send(socket.get(), reply, sizeof reply - 1, MSG_NOSIGNAL) < 0) return;
    }
  }
}

}  // namespace service
