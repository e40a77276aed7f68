// The default route table's dispatch and its helpers: path cleaning, escaping, the redirect.
#pragma once

#include <string>
#include <string_view>

#include "service/handler.h"

namespace service {

// The cleaned form of a decoded path: rooted, no empty, "." or ".." segments, and a trailing
// "/" kept unless the result is the root. "" -> "/", "//temp" -> "/temp", "/temp//" -> "/temp/".
[[nodiscard]] std::string clean_path(std::string_view path);

// A path in its percent-escaped URL form: bytes outside the path characters become %XX.
[[nodiscard]] std::string escape_path(std::string_view path);

// The redirect's Location text: escaped path, then "?" and the raw query (non-ASCII bytes
// escaped) when the query isn't empty.
[[nodiscard]] std::string redirect_location(std::string_view path, std::string_view raw_query);

[[nodiscard]] std::string html_escape(std::string_view text);

// Serves a request through the default route table: the "*" target, CONNECT, the redirect for
// an unclean path, the installed route, or the 404 error reply.
void serve_default_routes(ResponseWriter& reply, Request& request);

}  // namespace service
