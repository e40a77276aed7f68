// The default route table: exact paths to handlers, cleaning, the redirect, "*" and 404.
#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "service/request_head_internal.h"
#include "service/routes_internal.h"
#include "service/service.h"

namespace service {
namespace {

// Written during start-up only, read by every connection afterwards.
struct RouteTable {
  std::shared_mutex lock;
  std::unordered_map<std::string, Handler> routes;
};

// A function-local static: routes may be installed from other files' static initialisers,
// before this file's globals would exist. Never destroyed, so that connection threads still
// running while the process exits find it intact.
RouteTable& default_routes() {
  static RouteTable* const table = new RouteTable;
  return *table;
}

// The handler installed for `path`, or nullptr. Map nodes never move and routes are never
// removed, so the pointer stays good after the lock is let go.
const Handler* find_route(const std::string& path) {
  RouteTable& table = default_routes();
  std::shared_lock<std::shared_mutex> guard(table.lock);
  const auto it = table.routes.find(path);
  return it == table.routes.end() ? nullptr : &it->second;
}

// Path bytes that stay as they are: unreserved, sub-delimiters, ":", "@" and "/".
constexpr std::array<bool, 256> path_bytes = letters_digits_and("-._~!$&'()*+,;=:@/");

void append_escaped(std::string& out, unsigned char byte) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[byte >> 4]);
  out.push_back(hex[byte & 15]);
}

bool is_http11_or_later(const Request& request) {
  return request.version_major > 1 || (request.version_major == 1 && request.version_minor >= 1);
}

// OPTIONS *: an empty 200. A body is dropped up to 4 KiB; past that the connection closes.
void serve_options_star(ResponseWriter& reply, Request& request) {
  constexpr std::size_t drop_limit_bytes = 4096;
  reply.set_header("Content-Length", "0");
  char scratch[1024];
  std::size_t dropped = 0;
  while (dropped <= drop_limit_bytes) {
    const BodyRead read = read_body(request, scratch, sizeof scratch);
    dropped += read.bytes;
    if (read.end || !read.error.empty()) break;
  }
  if (dropped > drop_limit_bytes) reply.set_header("Connection", "close");
  reply.write_status(200);
}

void serve_star(ResponseWriter& reply, Request& request) {
  if (request.method == "OPTIONS") {
    serve_options_star(reply, request);
    return;
  }
  if (is_http11_or_later(request)) reply.set_header("Connection", "close");
  reply.write_status(400);
}

void redirect(ResponseWriter& reply, const Request& request, std::string_view cleaned) {
  const std::string location = redirect_location(cleaned, request.raw_query);
  reply.set_header("Location", location);
  const bool get = request.method == "GET";
  if (get || request.method == "HEAD") reply.set_header("Content-Type", "text/html; charset=utf-8");
  reply.write_status(301);
  if (get) reply.write("<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n");
}

void serve_path(ResponseWriter& reply, Request& request, const std::string& path) {
  if (const Handler* handler = find_route(path)) {
    (*handler)(reply, request);
    return;
  }
  write_error_reply(reply, "404 page not found", 404);
}

}  // namespace

void handle(std::string path, Handler handler) {
  RouteTable& table = default_routes();
  std::unique_lock<std::shared_mutex> guard(table.lock);
  // Each path is installed once; a second installation keeps the first.
  table.routes.emplace(std::move(path), std::move(handler));
}

std::string clean_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string cleaned;
  cleaned.reserve(path.size() + 1);
  for (std::string_view segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  if (cleaned.empty()) return "/";
  if (!path.empty() && path.back() == '/') cleaned += '/';
  return cleaned;
}

std::string escape_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (path_bytes[byte]) {
      out.push_back(c);
    } else {
      append_escaped(out, byte);
    }
  }
  return out;
}

std::string redirect_location(std::string_view path, std::string_view raw_query) {
  std::string location = escape_path(path);
  if (!raw_query.empty()) {
    location += '?';
    for (char c : raw_query) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80) {
        append_escaped(location, byte);
      } else {
        location.push_back(c);
      }
    }
  }
  return location;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void serve_default_routes(ResponseWriter& reply, Request& request) {
  if (request.target == "*") {
    serve_star(reply, request);
    return;
  }
  // CONNECT names a host, not a resource: its path is looked up as sent.
  if (request.method == "CONNECT") {
    serve_path(reply, request, request.path);
    return;
  }
  const std::string cleaned = clean_path(request.path);
  if (cleaned != request.path) {
    redirect(reply, request, cleaned);
    return;
  }
  serve_path(reply, request, request.path);
}

}  // namespace service
