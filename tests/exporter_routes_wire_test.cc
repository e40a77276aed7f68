// The exporter's other routes on the wire ("/temp", "/healthcheck", "/debug/vars") and its
// start-up: a taken port, and a refused registration.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/exporter_support.h"
#include "tests/wire/wire.h"

namespace {

using exporter_test::post_reading;
using exporter_test::request;
using exporter_test::sample_value;
using exporter_test::scrape;

// Starts the built exporter as a separate process, talks to it over raw connections and compares
// reply bytes, standard output and exit status. The fixture gives each of its tests a new process
// and waits for the port first, so gauges start at 0 and standard output starts empty. The
// start-up tests run without the fixture because their programs must end before serving. The
// exporter listens on one fixed port, so two of these tests can't run at the same time on one
// host.
struct ExporterRoutes : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(program.wait_for_port()); }
  wire::Program program = wire::Program::start("climora-exporter");
};

TEST_F(ExporterRoutes, TempTakesAReadingWith200AndRefusesABadOneWith500) {
  wire::Reply taken = post_reading(R"({"temperature_c": 21.3, "humidity_p": 45.7})");
  // Masking replaces only the changing date, so the rest of the head is compared exactly, header
  // order included.
  EXPECT_EQ(wire::masked_date(taken.raw),
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
  // The log shows 21.3 as it was sent, while a scrape shows the gauge as 21.299999237060547, the
  // single-precision value widened to double.
  EXPECT_TRUE(program.wait_for_stdout("{Temperature:21.3 Humidity:45.7}\n"));

  // With no body the decoder meets the end of input at once. The cause goes to standard output and
  // the client gets only the general text: 21 characters and a newline make Content-Length 22.
  wire::Reply refused = request("GET", "/temp");
  EXPECT_EQ(wire::masked_date(refused.raw),
            "HTTP/1.1 500 Internal Server Error\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: *\r\nContent-Length: 22\r\n\r\n"
            "Internal Server Error\n");
  EXPECT_TRUE(program.wait_for_stdout("could not decode message EOF\n"));

  // Any method, any content type; two readings on one connection apply in order.
  wire::Client client = wire::Client::connect();
  // Both requests go out in one send, so the lengths must be exact: the bodies are 20 and 17
  // bytes. With a wrong first length the server would look for the second request at the wrong
  // byte.
  ASSERT_TRUE(client.send("PUT /temp?x=1 HTTP/1.1\r\nHost: x\r\nContent-Type: image/png\r\n"
                          "Content-Length: 20\r\n\r\n{\"temperature_c\": 1}"
                          "POST /temp HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n"
                          "{\"humidity_p\": 2}"));
  std::vector<wire::Reply> replies = client.read_replies(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_TRUE(program.wait_for_stdout(
      "{Temperature:1 Humidity:0}\n{Temperature:0 Humidity:2}\n"));
  wire::Reply metrics = scrape();
  // The first reading set 1, but the second one leaves temperature out, which counts as 0 and
  // overwrites it.
  EXPECT_EQ(sample_value(metrics.body, "temperature_in_celsius"), "0");
  EXPECT_EQ(sample_value(metrics.body, "humidity_percentage"), "2");
}

TEST_F(ExporterRoutes, HealthCheckIsAConstantOK) {
  // Holds the head alone, so the same string serves the replies with "OK" appended and the HEAD
  // reply without it.
  const std::string expected =
      "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    wire::Reply reply = request(method, "/healthcheck?probe=1");
    EXPECT_EQ(wire::masked_date(reply.raw), expected + "OK");
  }
  // HEAD: the same head, Content-Length 2 included, and no body.
  wire::Client client = wire::Client::connect();
  ASSERT_TRUE(client.send("HEAD /healthcheck HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The true is passed for HEAD: Content-Length 2 announces bytes that don't follow, and a reader
  // that waited for them would time out.
  wire::Reply head = client.read_reply(wire::default_timeout, true);
  EXPECT_EQ(wire::masked_date(head.raw), expected);
  // The connection stays open, and no stray body bytes precede the next reply.
  ASSERT_TRUE(client.send("GET /healthcheck HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(wire::masked_date(client.read_reply().raw), expected + "OK");

  // A reading posted here is neither decoded nor logged, and the gauges keep their values.
  wire::Reply posted =
      request("POST", "/healthcheck", "", R"({"temperature_c": 99, "humidity_p": 99})");
  EXPECT_EQ(posted.body, "OK");
  EXPECT_EQ(sample_value(scrape().body, "temperature_in_celsius"), "0");
  // Read after the scrape, so a log line caused by the post has had a further round trip in which
  // to appear.
  EXPECT_EQ(program.stdout_text(), "");
}

TEST_F(ExporterRoutes, HealthCheckWithADeclaredBody) {
  // 10 bytes: read and dropped by the server; the connection stays open.
  wire::Client small = wire::Client::connect();
  ASSERT_TRUE(small.send("POST /healthcheck HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"
                         "0123456789"));
  wire::Reply first = small.read_reply();
  EXPECT_EQ(first.body, "OK");
  EXPECT_EQ(first.header("Connection"), std::nullopt);
  // If the ten digits were still unread, they would be taken as the start of this request line.
  ASSERT_TRUE(small.send("GET /healthcheck HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(small.read_reply().body, "OK");

  // 300,000 bytes declared, none sent: "Connection: close", then the server closes.
  wire::Client large = wire::Client::connect();
  // The body is withheld on purpose: the reply has to come without waiting for it.
  ASSERT_TRUE(large.send("POST /healthcheck HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n"));
  wire::Reply reply = large.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "OK");
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_TRUE(large.wait_closed());
}

TEST(ExporterDebugVars, TwoMembersAndTheEscapedCommandLine) {
  wire::Options options;
  // One argument for the HTML escapes, one for quote and backslash, and an empty one at the end,
  // which must still be listed.
  options.arguments = {"a<b>&c", "quote\"back\\slash", ""};
  wire::Program program = wire::Program::start("climora-exporter", options);
  ASSERT_TRUE(program.wait_for_port());
  wire::Reply reply = request("GET", "/debug/vars");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  // The program path is inserted unescaped, so this holds only while the path has no character
  // that JSON escapes.
  const std::string cmdline = "{\n\"cmdline\": [\"" + wire::program_path("climora-exporter") +
                              "\",\"a\\u003cb\\u003e\\u0026c\",\"quote\\\"back\\\\slash\",\"\"],\n"
                              "\"memstats\": {";
  EXPECT_TRUE(reply.body.starts_with(cmdline)) << reply.body.substr(0, 200);
  EXPECT_TRUE(reply.body.ends_with("}\n}\n")) << reply.body.substr(reply.body.size() - 40);
  // Exactly two members: no other line begins a top-level entry.
  std::size_t entries = 0;
  // Values are compact and hold no raw newline, so a quote right after a newline can only begin an
  // entry.
  for (std::size_t at = reply.body.find("\n\""); at != std::string::npos;
       at = reply.body.find("\n\"", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

TEST(ExporterStartUp, ATakenPortEndsItWithOneLogLineAndStatus1) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(wire::service_port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // The wildcard address and port must be held before the exporter starts, so that its own bind
  // fails.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);

  wire::Program program = wire::Program::start("climora-exporter");
  // The socket stays open until the program has ended; closing it earlier could free the port in
  // time for a normal start. It is closed before the first check on the result, so a failure
  // doesn't leave the port taken for later tests.
  std::optional<wire::Exit> exit = program.wait_exit();
  ::close(taken);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  EXPECT_EQ(program.stdout_text(), "");
  std::string err = program.stderr_text();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("0.0.0.0:8080"), std::string::npos) << err;
  EXPECT_NE(err.find("address already in use"), std::string::npos) << err;
}

TEST(ExporterStartUp, ARefusedRegistrationPanicsWithStatus2) {
  // A program of its own: the exporter's gauges, temperature registered twice.
  wire::Program program = wire::Program::start("exporter_refused_registration");
  // The helper returns 0 if both registrations are accepted, so status 2 can't come from its
  // normal path.
  std::optional<wire::Exit> exit = program.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 2);
  EXPECT_TRUE(program.stderr_text().starts_with(
      "panic: duplicate metrics collector registration attempted\n"))
      << program.stderr_text();
  EXPECT_EQ(program.stdout_text(), "");
}

}  // namespace
