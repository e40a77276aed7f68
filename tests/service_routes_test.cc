// The default route table without a socket: cleaning, escaping, and what dispatch writes.
#include <gtest/gtest.h>

#include "service/routes_internal.h"
#include "service/service.h"

namespace service {
namespace {

// Each pair is an input and its cleaned form. A trailing slash survives, but a final "." takes its
// slash with it: "/temp/." gives "/temp" while "/temp/./" gives "/temp/". In "/a/b/../../.." the
// first two ".." remove b and a, and the third finds nothing left and stays at "/". Only a segment
// that is exactly "." or ".." is special, so "..." and "..b" pass through.
TEST(CleanPath, FollowsTheSegmentRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"temp", "/temp"},
      {"/temp", "/temp"},
      {"//temp", "/temp"},
      {"/temp/", "/temp/"},
      {"/temp//", "/temp/"},
      {"/temp/.", "/temp"},
      {"/temp/./", "/temp/"},
      {"/x/../temp", "/temp"},
      {"/../temp", "/temp"},
      {"/a/b/../../..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/./", "/"},
      {"/.../a", "/.../a"},
      {"/a/..b", "/a/..b"},
      {"/a//b///c", "/a/b/c"},
  };
  for (const auto& [path, cleaned] : cases) EXPECT_EQ(clean_path(path), cleaned) << path;
}

TEST(RedirectLocation, EscapesThePathAndNonAsciiInTheQuery) {
  EXPECT_EQ(redirect_location("/temp", ""), "/temp");
  EXPECT_EQ(redirect_location("/temp", "id=3"), "/temp?id=3");
  // The path counts as already decoded, so a literal "%" becomes "%25", and "?" becomes "%3F"
  // because it would otherwise start the query.
  EXPECT_EQ(redirect_location("/a b/%/?", ""), "/a%20b/%25/%3F");
  // The query is still in its raw form: its non-ASCII bytes are escaped, but "%20" must not turn
  // into "%2520".
  EXPECT_EQ(redirect_location("/caf\xc3\xa9", "q=\xc3\xa9&r=%20"), "/caf%C3%A9?q=%C3%A9&r=%20");
  EXPECT_EQ(redirect_location("/a-._~!$&'()*+,;=:@", ""), "/a-._~!$&'()*+,;=:@");
}

TEST(HtmlEscape, EscapesMarkupBytes) {
  EXPECT_EQ(html_escape("/a?b=1&c=\"<'>\""), "/a?b=1&amp;c=&#34;&lt;&#39;&gt;&#34;");
}

// Nothing is parsed here: the caller keeps target, path and query consistent, and gives the query
// without its "?".
Request make_request(std::string method, std::string target, std::string path,
                     std::string query = "", int minor = 1) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.path = std::move(path);
  request.raw_query = std::move(query);
  request.version_minor = minor;
  return request;
}

struct Served {
  int status = 0;
  HeaderFields headers;
  std::string body;
};

// Takes the request by value so that dispatch gets a modifiable object of its own. The body is
// copied into a string because the writer ends with this call.
Served serve(Request request) {
  ResponseWriter reply;
  serve_default_routes(reply, request);
  return Served{reply.status(), reply.headers(), std::string(reply.buffered_body())};
}

std::string field(const Served& served, std::string_view name) {
  const HeaderField* f = find_header(served.headers, name);
  return f == nullptr ? "<none>" : f->value;
}

TEST(DefaultRoutes, RunsOnlyExactPaths) {
  // Static, so the handler can count without capturing anything; the reset below matters when the
  // test is repeated in one process.
  static int hits = 0;
  handle("/routes-test", [](ResponseWriter& reply, Request&) {
    ++hits;
    reply.write_status(202);
  });
  hits = 0;
  EXPECT_EQ(serve(make_request("POST", "/routes-test?x=1", "/routes-test", "x=1")).status, 202);
  EXPECT_EQ(serve(make_request("GET", "/routes-test", "/routes-test")).status, 202);
  EXPECT_EQ(hits, 2);
  // Near misses: an added slash, other letter case, a longer name and the root. None may fall back
  // to the registered route.
  for (const char* path : {"/routes-test/", "/Routes-test", "/routes-test2", "/"}) {
    SCOPED_TRACE(path);
    const Served miss = serve(make_request("GET", path, path));
    EXPECT_EQ(miss.status, 404);
    EXPECT_EQ(miss.body, "404 page not found\n");
    EXPECT_EQ(field(miss, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(field(miss, "X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(hits, 2);
}

TEST(DefaultRoutes, RedirectsUncleanPathsWithoutRunningTheHandler) {
  static int hits = 0;
  handle("/redirect-test", [](ResponseWriter&, Request&) { ++hits; });
  hits = 0;
  struct Case {
    std::string method;
    std::string path;
    std::string query;
    std::string location;
    std::string content_type;
    std::string body;
  };
  // GET gets a link as its body, HEAD only the content type, POST neither. The last case redirects
  // to "/redirect-test/", which isn't the registered path, and its "&" is escaped in the HTML but
  // not in Location.
  const Case cases[] = {
      {"GET", "//redirect-test", "id=3", "/redirect-test?id=3", "text/html; charset=utf-8",
       "<a href=\"/redirect-test?id=3\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/x/../redirect-test", "", "/redirect-test", "text/html; charset=utf-8", ""},
      {"POST", "/redirect-test/.", "", "/redirect-test", "<none>", ""},
      {"GET", "/redirect-test//", "a&b", "/redirect-test/?a&b", "text/html; charset=utf-8",
       "<a href=\"/redirect-test/?a&amp;b\">Moved Permanently</a>.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Served served = serve(make_request(c.method, c.path, c.path, c.query));
    EXPECT_EQ(served.status, 301);
    EXPECT_EQ(field(served, "Location"), c.location);
    EXPECT_EQ(field(served, "Content-Type"), c.content_type);
    EXPECT_EQ(served.body, c.body);
  }
  EXPECT_EQ(hits, 0);
  // The body of the redirect to "/temp" is 40 bytes.
  EXPECT_EQ(serve(make_request("GET", "//temp", "//temp")).body.size(), 40u);
}

TEST(DefaultRoutes, ConnectIsLookedUpAsSent) {
  EXPECT_EQ(serve(make_request("CONNECT", "example.com:443", "")).status, 404);
  // With another method "//x" would be redirected to "/x"; the 404 shows that a CONNECT path isn't
  // cleaned.
  EXPECT_EQ(serve(make_request("CONNECT", "//x", "//x")).status, 404);
}

TEST(DefaultRoutes, AnswersTheStarTarget) {
  const Served options = serve(make_request("OPTIONS", "*", "*"));
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(field(options, "Content-Length"), "0");
  EXPECT_EQ(field(options, "Connection"), "<none>");
  EXPECT_EQ(options.body, "");

  const Served get = serve(make_request("GET", "*", "*"));
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(field(get, "Connection"), "close");
  // An HTTP/1.0 connection closes by default, so this reply carries no "Connection: close".
  const Served old = serve(make_request("GET", "*", "*", "", 0));
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(field(old, "Connection"), "<none>");
}

TEST(DefaultRoutes, OptionsStarDropsUpTo4KiBOfBody) {
  // The limit itself and one byte more: 4096 bytes are dropped and the connection stays usable,
  // 4097 bring a Connection header.
  for (const std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
    SCOPED_TRACE(size);
    std::size_t left = size;
    Request request = make_request("OPTIONS", "*", "*");
    // Hands out byte counts without filling the buffer, since the content doesn't matter here. The
    // call that delivers the last bytes also reports the end. The lambda refers to `left`, which
    // must outlive the request's use.
    request.body = [&left](char*, std::size_t capacity) {
      const std::size_t n = std::min(left, capacity);
      left -= n;
      return BodyRead{n, left == 0, {}};
    };
    ResponseWriter reply;
    serve_default_routes(reply, request);
    EXPECT_EQ(reply.status(), 200);
    const HeaderField* connection = reply.header("Connection");
    EXPECT_EQ(connection != nullptr, size > 4096);
  }
}

}  // namespace
}  // namespace service
