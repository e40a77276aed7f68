// "/metrics" of the built climora-exporter on the wire: the gauges after readings, the scrape
// counter and in-flight gauge, negotiation and gzip, framing, and the families of a full scrape.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/exporter_support.h"
#include "tests/wire/wire.h"

namespace {

using exporter_test::find_family;
using exporter_test::parse_delimited;
using exporter_test::post_reading;
using exporter_test::protobuf_accept;
using exporter_test::sample_value;
using exporter_test::scrape;

// Scrapes a running exporter and checks the exposition in its text and protocol buffers forms,
// along with the HTTP framing around it. The fixture starts a new process for each test, so
// counters and gauges begin at 0 and the counts expected below depend on the exact number of
// earlier scrapes. Readings go in through post_reading and are read back through scrape, either as
// text samples or as parsed families. The test without /proc starts its own process, because it
// must change the child's mounts before the program runs.
struct ExporterScrape : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(program.wait_for_port()); }
  wire::Program program = wire::Program::start("climora-exporter");
};

std::size_t occurrences(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos;
       at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

std::optional<double> delimited_gauge(const wire::Reply& reply, std::string_view name) {
  bool ok = false;
  std::vector<exporter_test::ProtoFamily> families = parse_delimited(reply.body, ok);
  // A function that returns a value can't use ASSERT, so a parse error is recorded here and the
  // lookup goes on with the families that were parsed.
  EXPECT_TRUE(ok);
  const exporter_test::ProtoFamily* family = find_family(families, name);
  // Requires exactly one metric, so a gauge that gained a second series gives nullopt instead of
  // an arbitrary value.
  if (!family || family->metrics.size() != 1) return std::nullopt;
  return family->metrics[0].value;
}

TEST_F(ExporterScrape, GaugesHoldTheLatestReadingInTextAndDelimitedForm) {
  struct Case {
    std::string body;
    std::string temperature_text, humidity_text;
    double temperature, humidity;  // compared bit for bit
  };
  // Readings pass through single precision: 21.5 is exact, but the float nearest 21.3 prints as
  // 21.299999237060547 once widened to double. Small and large values switch to exponent form, so
  // 1234567 becomes 1.234567e+06. Negative zero is "0" in the text format but keeps its sign in
  // the delimited one. null counts as a reading of two zeros, and text after the first JSON value
  // is ignored.
  const Case cases[] = {
      {R"({"temperature_c": 21.5, "humidity_p": 40})", "21.5", "40", 21.5, 40},
      {R"({"temperature_c": 21.3, "humidity_p": 45.7})", "21.299999237060547",
       "45.70000076293945", 21.299999237060547, 45.70000076293945},
      {R"({"temperature_c": -0, "humidity_p": 0})", "0", "0", -0.0, 0.0},
      {R"({"temperature_c": 0.0001, "humidity_p": 1e-5})", "9.999999747378752e-05",
       "9.999999747378752e-06", static_cast<double>(0.0001f), static_cast<double>(1e-5f)},
      {R"({"temperature_c": 3.4028235e38, "humidity_p": -12.7})", "3.4028234663852886e+38",
       "-12.699999809265137", 3.4028234663852886e38, static_cast<double>(-12.7f)},
      {R"({"temperature_c": 1234567, "humidity_p": 1e6})", "1.234567e+06", "1e+06", 1234567,
       1e6},
      // A field the body doesn't give is 0 in this reading, not the last value.
      {R"({"temperature_c": 7})", "7", "0", 7, 0},
      {"null", "0", "0", 0, 0},
      {R"({"humidity_p": 5} trailing text)", "0", "5", 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Stops on a refused reading, since the scrapes below would then show the previous case's
    // values.
    ASSERT_EQ(post_reading(c.body).status, 200);
    wire::Reply text = scrape();
    EXPECT_EQ(sample_value(text.body, "temperature_in_celsius"), c.temperature_text);
    EXPECT_EQ(sample_value(text.body, "humidity_percentage"), c.humidity_text);
    wire::Reply delimited = scrape("Accept: " + protobuf_accept + "\r\n");
    std::optional<double> t = delimited_gauge(delimited, "temperature_in_celsius");
    std::optional<double> h = delimited_gauge(delimited, "humidity_percentage");
    ASSERT_TRUE(t && h);
    // Compares bits because -0.0 == 0.0 is true, so a plain comparison would miss a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*t), std::bit_cast<std::uint64_t>(c.temperature));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*h), std::bit_cast<std::uint64_t>(c.humidity));
  }
}

TEST_F(ExporterScrape, NegativeZeroInTheProtocolBuffersTextRenderings) {
  ASSERT_EQ(post_reading(R"({"temperature_c": -0})").status, 200);
  const std::string pb = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  wire::Reply text = scrape("Accept: " + pb + ";encoding=text\r\n");
  // Unlike the text format, this rendering keeps the minus sign of zero. The whole family is
  // matched, so its indentation and the blank line after it are pinned too.
  EXPECT_NE(text.body.find("name: \"temperature_in_celsius\"\nhelp: \"Current temperature in "
                           "celsius.\"\ntype: GAUGE\nmetric: <\n  gauge: <\n    value: -0\n  >\n"
                           ">\n\n"),
            std::string::npos)
      << text.body;
  wire::Reply compact = scrape("Accept: " + pb + ";encoding=compact-text\r\n");
  // In the compact form a closing bracket is followed by a space, so the two nested messages end
  // in "> > " before the newline.
  EXPECT_NE(compact.body.find("name:\"temperature_in_celsius\" help:\"Current temperature in "
                              "celsius.\" type:GAUGE metric:<gauge:<value:-0 > > \n"),
            std::string::npos)
      << compact.body;
}

TEST_F(ExporterScrape, AFailedReadingLeavesTheGauges) {
  // Starts from values other than 0, so a failed reading that reset the gauges would show up as
  // well as one that set them.
  ASSERT_EQ(post_reading(R"({"temperature_c": 21.3, "humidity_p": 45.7})").status, 200);
  // The first body has a valid temperature before the bad humidity, so the gauges may be set only
  // once the whole body has decoded. 1e39 is valid JSON but above the largest single-precision
  // value, about 3.4028235e38. The last body lacks its closing brace.
  const std::string failures[] = {
      R"({"temperature_c": 30, "humidity_p": "wet"})",  // temperature is assigned first
      R"({"temperature_c": 1e39})",
      "",
      R"({"temperature_c": 30)",
  };
  for (const std::string& body : failures) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post_reading(body).status, 500);
  }
  wire::Reply text = scrape();
  EXPECT_EQ(sample_value(text.body, "temperature_in_celsius"), "21.299999237060547");
  EXPECT_EQ(sample_value(text.body, "humidity_percentage"), "45.70000076293945");
}

TEST_F(ExporterScrape, ScrapeCounterAndInFlightAcrossScrapes) {
  wire::Reply first = scrape();
  ASSERT_EQ(first.status, 200);
  // A scrape is counted after its own values are gathered, so the first one still reads 0. The
  // series for 500 and 503 exist before such a reply has been sent.
  EXPECT_EQ(sample_value(first.body, "scrape_requests_total{code=\"200\"}"), "0");
  EXPECT_EQ(sample_value(first.body, "scrape_requests_total{code=\"500\"}"), "0");
  EXPECT_EQ(sample_value(first.body, "scrape_requests_total{code=\"503\"}"), "0");
  // The scrape being answered counts itself, so 1 is the lowest value a scrape can read.
  EXPECT_EQ(sample_value(first.body, "scrape_requests_in_flight"), "1");
  wire::Reply second = scrape();
  EXPECT_EQ(sample_value(second.body, "scrape_requests_total{code=\"200\"}"), "1");
  EXPECT_EQ(sample_value(second.body, "scrape_requests_in_flight"), "1");

  // Every method gets the exposition and is counted under 200; HEAD gets no body.
  wire::Client client = wire::Client::connect();
  ASSERT_TRUE(client.send("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
  wire::Reply post = client.read_reply();
  EXPECT_EQ(post.status, 200);
  // The two scrapes above are counted, and this POST is not yet.
  EXPECT_EQ(sample_value(post.body, "scrape_requests_total{code=\"200\"}"), "2");
  ASSERT_TRUE(client.send("DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.read_reply().status, 200);
  ASSERT_TRUE(client.send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  wire::Reply head = client.read_reply(wire::default_timeout, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Nothing of a body follows the head: the next reply on the connection starts cleanly.
  ASSERT_TRUE(client.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  wire::Reply after = client.read_reply();
  ASSERT_TRUE(after.complete);
  EXPECT_EQ(after.status_line, "HTTP/1.1 200 OK");
  // Two GETs, the POST, the DELETE and the HEAD make 5; this request isn't in its own count.
  EXPECT_EQ(sample_value(after.body, "scrape_requests_total{code=\"200\"}"), "5");
}

// Scrapes until the in-flight gauge reads `expected`, at most 200 times; the last value read.
std::optional<std::string> in_flight_once_it_reads(std::string_view expected) {
  std::optional<std::string> in_flight;
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Each attempt is a scrape itself and adds 1 to the gauge while it runs, so "2" means one
    // other scrape is in progress.
    in_flight = sample_value(scrape().body, "scrape_requests_in_flight");
    if (in_flight == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Returns the last value even when the expected one didn't come, so the caller's failure message
  // shows it.
  return in_flight;
}

TEST_F(ExporterScrape, AScrapeGatheringWhileAnotherIsServedSeesTwoInFlight) {
  // One connection asks for many scrapes at once and reads none of the replies: once the socket
  // buffers are full, the server's write blocks inside a scrape, which then stays in flight.
  wire::Client stalled = wire::Client::connect();
  ASSERT_TRUE(stalled.ok());
  // A small receive buffer on the client side leaves less room for unread replies, so the server's
  // writes block sooner.
  int small = 4096;
  ASSERT_EQ(::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::string pipelined;
  // The requests come to 51,000 bytes, 34 each. With more than 2048 bytes of body per reply, the
  // answers would exceed 3,000,000 bytes, far more than the requests that cause them.
  for (int i = 0; i < 1500; ++i) pipelined += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(stalled.send(pipelined));

  // The server fills the buffers at its own pace; ask until the overlap shows.
  EXPECT_EQ(in_flight_once_it_reads("2"), "2");
  // Once the stalled connection goes away, only the asking scrape is in flight again.
  stalled.reset();
  // Polls again because the server needs some time to notice the lost connection and end the
  // blocked scrape.
  EXPECT_EQ(in_flight_once_it_reads("1"), "1");
}

TEST_F(ExporterScrape, NegotiationAndGzipOnTheWire) {
  const std::string pb = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  const std::string text_type = "text/plain; version=0.0.4; charset=utf-8";
  const std::string pb_type =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
  enum class Body { text, delimited, proto_text, compact };
  struct Case {
    std::string headers;
    std::string content_type;
    Body body;
    bool gzip;
  };
  // The higher q wins: 0.7 against 0.3 gives delimited, 0.5 against 0.9 gives text. A lone
  // protocol buffers offer is taken even with q=0 or an unreadable q, but one without an encoding,
  // with an unknown encoding or with another proto name falls back to text. For gzip the
  // lower-case token has to appear in the first Accept-Encoding line; its q isn't considered, and
  // a token on a second line doesn't count.
  const Case cases[] = {
      {"", text_type, Body::text, false},
      {"Accept: */*\r\n", text_type, Body::text, false},
      {"Accept: application/json, text/html\r\n", text_type, Body::text, false},
      {"Accept: " + pb + ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3\r\n",
       pb_type + "delimited", Body::delimited, false},
      {"Accept: " + pb + ";encoding=delimited;q=0.5,text/plain;version=0.0.4;q=0.9\r\n",
       text_type, Body::text, false},
      {"Accept: " + pb + "\r\n", text_type, Body::text, false},
      {"Accept: " + pb + ";encoding=json\r\n", text_type, Body::text, false},
      {"Accept: application/vnd.google.protobuf;proto=x.Y;encoding=delimited\r\n", text_type,
       Body::text, false},
      {"Accept: text/plain;version=1.0.0\r\n", text_type, Body::text, false},
      {"Accept: " + pb + ";encoding=delimited;q=oops\r\n", pb_type + "delimited",
       Body::delimited, false},
      {"Accept: " + pb + ";encoding=delimited;q=0\r\n", pb_type + "delimited", Body::delimited,
       false},
      {"Accept: " + pb + ";encoding=text\r\n", pb_type + "text", Body::proto_text, false},
      {"Accept: " + pb + ";encoding=compact-text\r\n", pb_type + "compact-text", Body::compact,
       false},
      {"Accept: text/plain\r\nAccept: " + pb + ";encoding=delimited\r\n", text_type, Body::text,
       false},
      {"Accept-Encoding: gzip\r\n", text_type, Body::text, true},
      {"Accept-Encoding: gzip;q=0\r\n", text_type, Body::text, true},
      {"Accept-Encoding: deflate, gzip\r\n", text_type, Body::text, true},
      {"Accept-Encoding: GZIP\r\n", text_type, Body::text, false},
      {"Accept-Encoding: x-gzip\r\n", text_type, Body::text, false},
      {"Accept-Encoding: deflate\r\nAccept-Encoding: gzip\r\n", text_type, Body::text, false},
      {"Accept: " + pb + ";encoding=delimited\r\nAccept-Encoding: br,gzip\r\n",
       pb_type + "delimited", Body::delimited, true},
      {"Accept: " + pb + ";encoding=compact-text\r\nAccept-Encoding: gzip\r\n",
       pb_type + "compact-text", Body::compact, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    wire::Reply reply = scrape(c.headers);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), c.content_type);
    // Without gzip the header must be absent altogether, not merely have another value.
    EXPECT_EQ(reply.header("Content-Encoding"),
              c.gzip ? std::optional<std::string>("gzip") : std::nullopt);
    std::string body = reply.body;
    if (c.gzip) {
      // Unpacks first, so the checks below are the same for compressed and plain replies.
      std::optional<std::string> plain = exporter_test::gunzip(reply.body);
      ASSERT_TRUE(plain);
      body = *plain;
    }
    switch (c.body) {
      case Body::text:
        EXPECT_TRUE(body.starts_with("# HELP ")) << body.substr(0, 80);
        EXPECT_EQ(exporter_test::text_family_names(body).size(), 38u);
        // Families are sorted by name, so temperature_in_celsius comes last, and it is 0 because
        // this test posts no reading.
        EXPECT_TRUE(body.ends_with("\ntemperature_in_celsius 0\n"));
        break;
      case Body::delimited: {
        bool ok = false;
        EXPECT_EQ(parse_delimited(body, ok).size(), 38u);
        EXPECT_TRUE(ok);
        break;
      }
      case Body::proto_text:
        EXPECT_TRUE(body.starts_with("name: \""));
        // The first name begins the body and has no newline before it, so 38 families give 37
        // matches.
        EXPECT_EQ(occurrences(body, "\nname: \""), 37u);
        EXPECT_TRUE(body.ends_with("  gauge: <\n    value: 0\n  >\n>\n\n"));
        break;
      case Body::compact:
        // Each family takes one line in this form, so newlines count families.
        EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 38);
        EXPECT_TRUE(body.ends_with(" type:GAUGE metric:<gauge:<value:0 > > \n"));
        break;
    }
  }
}

TEST_F(ExporterScrape, Http11ScrapeIsChunkedWithTransferEncodingLast) {
  wire::Reply reply = scrape();
  ASSERT_TRUE(reply.complete);
  EXPECT_TRUE(reply.chunked);
  ASSERT_FALSE(reply.headers.empty());
  // Looks at the last entry of the header list, so the position is checked as well as the
  // presence.
  EXPECT_EQ(reply.headers.back().first, "Transfer-Encoding");
  EXPECT_EQ(reply.headers.back().second, "chunked");
  EXPECT_EQ(reply.header("Content-Length"), std::nullopt);
  EXPECT_GT(reply.body.size(), 2048u);

  // HTTP/1.0: the body unframed, no Connection line, and the connection closes after it.
  wire::Client client = wire::Client::connect();
  // The client asks for keep-alive, yet the reply must close: without a length or chunks, the end
  // of the connection is the only mark for the end of the body.
  ASSERT_TRUE(client.send("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  std::string raw = client.read_until_close();
  EXPECT_EQ(client.closed(), wire::Closed::eof);
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n"));
  // Cuts off the body, so the searches below see header lines only.
  std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  EXPECT_EQ(head.find("Connection:"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding:"), std::string::npos) << head;
  // Ending exactly on the last sample also shows that no closing chunk follows it.
  EXPECT_TRUE(raw.ends_with("\ntemperature_in_celsius 0\n"));
}

TEST_F(ExporterScrape, ThirtyEightFamiliesInByteOrder) {
  wire::Reply reply = scrape();
  std::vector<std::string> names = exporter_test::text_family_names(reply.body);
  ASSERT_EQ(names.size(), 38u) << reply.body;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Equal names are neighbours once the list is sorted, so comparing neighbours finds any
  // duplicate.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  auto at = [&](std::string_view name) {
    // A missing name gives names.size(), here 38, which fails the upper bound of 35 in the loop
    // below.
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  const std::string process[] = {"process_cpu_seconds_total", "process_max_fds",
                                 "process_open_fds", "process_resident_memory_bytes",
                                 "process_start_time_seconds", "process_virtual_memory_bytes",
                                 "process_virtual_memory_max_bytes"};
  for (const std::string& name : process) {
    EXPECT_GT(at(name), at("humidity_percentage")) << name;
    EXPECT_LT(at(name), at("scrape_requests_in_flight")) << name;
  }
  // humidity comes right after the 27 run-time families, and ours close the scrape.
  EXPECT_EQ(at("humidity_percentage"), 27);
  EXPECT_EQ(at("scrape_requests_in_flight"), 35);
  EXPECT_EQ(at("scrape_requests_total"), 36);
  EXPECT_EQ(names.back(), "temperature_in_celsius");

  // The delimited form carries the same families in the same order.
  bool ok = false;
  std::vector<exporter_test::ProtoFamily> families =
      parse_delimited(scrape("Accept: " + protobuf_accept + "\r\n").body, ok);
  ASSERT_TRUE(ok);
  // The loop indexes both lists by the same i, so their lengths must agree first.
  ASSERT_EQ(families.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(families[i].name, names[i]);
}

// Runs the exporter with a tmpfs over /proc, in a mount namespace of its own.
void hide_proc() {
  // Runs in the child before the program is executed. A separate exit code for each step tells the
  // test which one failed, and _exit skips the exit handlers copied from the test process.
  if (::unshare(CLONE_NEWNS) != 0) ::_exit(120);
  // Mounts may be shared with the parent namespace. Making them private first keeps the tmpfs
  // below from appearing over /proc outside this child.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
  if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) ::_exit(122);
}

TEST(ExporterWithoutProc, LeavesOutTheSevenProcessFamilies) {
  wire::Options options;
  options.before_exec = hide_proc;
  wire::Program program = wire::Program::start("climora-exporter", options);
  if (!program.wait_for_port()) {
    std::optional<wire::Exit> exit = program.wait_exit();
    // Only the codes 120 to 122 of hide_proc mean that the host forbids the mounts, for example
    // for lack of privilege, and lead to a skip. An exporter that fails to start for another
    // reason must fail the test.
    if (exit && exit->exited && exit->code >= 120 && exit->code <= 122) {
      GTEST_SKIP() << "can't mount over /proc here (step " << exit->code - 120 << ")";
    }
    FAIL() << "exporter did not start: " << program.stderr_text();
  }
  std::vector<std::string> names = exporter_test::text_family_names(scrape().body);
  // 38 families less the seven read from /proc leave 31; the rest of the scrape must still be
  // served.
  EXPECT_EQ(names.size(), 31u);
  for (const std::string& name : names) EXPECT_FALSE(name.starts_with("process_")) << name;
}

}  // namespace
