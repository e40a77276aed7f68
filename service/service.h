// The HTTP/1.1 server both programs run: a default route table and a listener that serves each
// connection on a thread of its own.
//
// Offers: the handler form (handler.h), route installation, the serving call, server log lines.
// Leaves out: TLS, HTTP/2, time-outs, graceful shutdown.
//
//   service::handle("/temp", handle_temp_requests);
//   return service::serve_until_failure(service::Server{"0.0.0.0:8080"});
#pragma once

#include <string>
#include <string_view>

#include "service/handler.h"

namespace service {

struct Server {
  std::string address;  // "host:port", split at the last colon
};

// Installs `path` in the default route table. Only before serving starts; each path once.
void handle(std::string path, Handler handler);

// Opens the listening socket and serves on the calling thread. Returns only on failure, with a
// text naming the address and the cause, such as
// "listen tcp 0.0.0.0:8080: bind: address already in use".
[[nodiscard]] std::string serve(const Server& server);

// Runs serve(); when it fails, writes the failure as a server log line and returns exit status 1.
[[nodiscard]] int serve_until_failure(const Server& server);

// Writes one server log line on standard error: "YYYY/MM/DD HH:MM:SS message\n", local time.
void log_server_line(std::string_view message);

}  // namespace service
