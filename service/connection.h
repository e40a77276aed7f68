// Between the serving loop and the per-connection code.
#pragma once

#include <string>

#include "service/unique_fd.h"

namespace service {

// Addresses of an accepted connection as text, such as "127.0.0.1:8080" and "127.0.0.1:40312"
// (IPv6 in brackets; IPv4-mapped addresses shown as IPv4). Read errors name them.
struct ConnectionInfo {
  std::string local_address;
  std::string peer_address;
};

// Serves the requests of one accepted, blocking socket until the connection closes. Runs on the
// connection's own thread and never throws.
void serve_connection(UniqueFd socket, const ConnectionInfo& info);

}  // namespace service
