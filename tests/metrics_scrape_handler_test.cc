// The "/metrics" handler in-process, over a registry of the test's own: counting, in flight,
// negotiation and gzip on the reply, the gather error reply, write failures and reuse.
#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "metrics/scrape.h"
#include "service/handler.h"
#include "tests/metrics_scrape_support.h"

namespace {

// The body of the first scrape on a fresh registry. In flight is 1 because the scrape sees itself,
// while all codes are 0 because a scrape is counted only after its body has been gathered.
constexpr std::string_view first_scrape_text =
    "# HELP scrape_requests_in_flight Current number of scrapes being served.\n"
    "# TYPE scrape_requests_in_flight gauge\n"
    "scrape_requests_in_flight 1\n"
    "# HELP scrape_requests_total Total number of scrapes by HTTP status code.\n"
    "# TYPE scrape_requests_total counter\n"
    "scrape_requests_total{code=\"200\"} 0\n"
    "scrape_requests_total{code=\"500\"} 0\n"
    "scrape_requests_total{code=\"503\"} 0\n";

// A check that `body` holds `line` as a whole line.
::testing::AssertionResult has_line(std::string_view body, std::string_view line) {
  // Covers a match on the very first line, which has no newline before it; the search below covers
  // the others. Both demand the closing newline, so a line ending in "} 4" does not match one
  // ending in "} 40".
  if (body.starts_with(line) && body.substr(line.size()).starts_with('\n')) {
    return ::testing::AssertionSuccess();
  }
  if (body.find("\n" + std::string(line) + "\n") != std::string_view::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no line \"" << line << "\" in:\n" << body;
}

// Header fields keep the order and repeats the caller gives, which the negotiation cases depend
// on.
service::Request request_with(std::string method, service::HeaderFields headers) {
  service::Request request;
  request.method = std::move(method);
  request.target = request.path = "/metrics";
  request.headers = std::move(headers);
  return request;
}

// A reply whose whole body stays in the writer.
struct Scrape {
  service::ResponseWriter reply;
  std::string header(std::string_view name) const {
    const service::HeaderField* field = reply.header(name);
    // The marker keeps an absent header apart from one that is present but empty.
    return field ? field->value : "<none>";
  }
};

// The caller supplies `out` so that it can prepare the reply beforehand, for example with a header
// that the handler has to remove.
void scrape(const service::Handler& handler, Scrape& out, service::HeaderFields headers = {},
            std::string method = "GET") {
  service::Request request = request_with(std::move(method), std::move(headers));
  handler(out.reply, request);
}

// The body of one more GET scrape through `handler`.
std::string scrape_body(const service::Handler& handler) {
  // The returned body shows the counters as they stood before this scrape, which then adds one
  // itself. Tests that read counts this way must allow for that on a second call.
  Scrape next;
  scrape(handler, next);
  return std::string(next.reply.buffered_body());
}

// Each test gets a new registry and handler, so counts start at zero. The registry is declared
// first because the handler is built over it; it is also destroyed last.
struct ScrapeHandler : ::testing::Test {
  metrics::Registry registry;
  service::Handler handler = metrics::build_scrape_handler(registry);
};

TEST_F(ScrapeHandler, CountsEachFinishedScrapeAndSeesItselfInFlight) {
  Scrape first;
  scrape(handler, first);
  EXPECT_EQ(first.reply.status(), 200);
  EXPECT_EQ(first.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(first.header("Content-Encoding"), "<none>");
  EXPECT_EQ(first.reply.buffered_body(), first_scrape_text);

  // The method does not change the outcome: each of these is answered with 200 and counted like a
  // GET.
  for (const char* method : {"POST", "DELETE", "HEAD"}) {
    Scrape next;
    scrape(handler, next, {}, method);
    EXPECT_EQ(next.reply.status(), 200) << method;
  }
  const std::string body = scrape_body(handler);
  EXPECT_TRUE(has_line(body, "scrape_requests_in_flight 1"));
  // One GET and three other methods make 4; the scrape that produced this body is not yet in its
  // own count.
  EXPECT_TRUE(has_line(body, "scrape_requests_total{code=\"200\"} 4"));
  EXPECT_TRUE(has_line(body, "scrape_requests_total{code=\"500\"} 0"));
}

TEST_F(ScrapeHandler, ContentTypeAndEncodingFollowTheRequest) {
  const std::string pb = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  struct Case {
    service::HeaderFields headers;
    std::string content_type;
    bool gzip;
  };
  const Case cases[] = {
      {{}, "text/plain; version=0.0.4; charset=utf-8", false},
      {{{"Accept", pb + ";encoding=delimited"}},
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited",
       false},
      {{{"Accept", pb + ";encoding=text"}, {"Accept-Encoding", "gzip"}},
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
       true},
      // Only the first of each header counts.
      {{{"accept", "text/plain"}, {"Accept", pb + ";encoding=delimited"},
        {"Accept-Encoding", "identity"}, {"Accept-Encoding", "gzip"}},
       "text/plain; version=0.0.4; charset=utf-8",
       false},
      {{{"Accept-Encoding", "br, gzip;q=0"}}, "text/plain; version=0.0.4; charset=utf-8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type + (c.gzip ? " gzip" : ""));
    Scrape got;
    scrape(handler, got, c.headers);
    EXPECT_EQ(got.header("Content-Type"), c.content_type);
    EXPECT_EQ(got.header("Content-Encoding"), c.gzip ? "gzip" : "<none>");
    if (c.gzip) {
      std::optional<std::string> plain = scrape_test::gunzip(got.reply.buffered_body());
      // Unpacking gives an empty optional on failure, so this must stop the test before the
      // dereference below.
      ASSERT_TRUE(plain);
      // Only the family name is looked for, since it occurs in the text format and in the protobuf
      // text format alike.
      EXPECT_NE(plain->find("scrape_requests_in_flight"), std::string::npos);
    }
  }
}

TEST_F(ScrapeHandler, GzipBodyIsTheSameExposition) {
  Scrape gz;
  scrape(handler, gz, {{"Accept-Encoding", "gzip"}});
  // The optional is compared directly, so a failed unpack counts as unequal. The fixture is fresh,
  // so the first-scrape text applies here as well.
  EXPECT_EQ(scrape_test::gunzip(gz.reply.buffered_body()), first_scrape_text);
}

// A collector that can fail the per-scrape checks (two samples of one label set) or throw.
struct Faulty {
  std::atomic<bool> clash{false};
  std::atomic<bool> fail{false};
  metrics::Desc desc = metrics::new_desc("faulty", "Faulty family.", {"x"}, {});
  metrics::Collector collector() {
    return metrics::Collector{
        [this](std::vector<metrics::Desc>& out) { out.push_back(desc); },
        [this](std::vector<metrics::MetricFamily>& out) {
          // Throws before anything is appended, so this scrape fails by exception and not through
          // the gatherer's checks.
          if (fail) throw std::runtime_error("collector failed");
          metrics::MetricFamily& family = metrics::append_family(out, desc, metrics::MetricType::gauge);
          metrics::append_metric(family, desc, {"a"});
          // The second metric repeats the label value x="a" in the same family, giving the two
          // samples of one label set that a gather reports as an error.
          if (clash) metrics::append_metric(family, desc, {"a"});
        }};
  }
};

TEST_F(ScrapeHandler, GatherErrorGetsAnUncompressedErrorReplyCountedAs500) {
  Faulty faulty;
  // Registered while both switches are off; the clash shows up only in collected samples, not in
  // the descriptor.
  ASSERT_FALSE(registry.register_collector(faulty.collector()));
  faulty.clash = true;

  Scrape failed;
  failed.reply.set_header("Content-Encoding", "gzip");  // anything set before is taken away
  scrape(handler, failed, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(failed.reply.status(), 500);
  EXPECT_EQ(failed.header("Content-Encoding"), "<none>");
  EXPECT_EQ(failed.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed.header("X-Content-Type-Options"), "nosniff");
  // Gathers again with the clash still on to get the same error text. This goes to the registry
  // directly, not through the handler, so it adds nothing to the scrape counter.
  metrics::GatherResult expected = metrics::gather(registry);
  ASSERT_FALSE(expected.errors.empty());
  EXPECT_EQ(failed.reply.buffered_body(),
            "An error has occurred while serving metrics:\n\n" + expected.error_text() + "\n");

  // Must come before the next scrape, which would otherwise get the error reply instead of the
  // counters.
  faulty.clash = false;
  const std::string body = scrape_body(handler);
  EXPECT_TRUE(has_line(body, "scrape_requests_total{code=\"500\"} 1"));
  EXPECT_TRUE(has_line(body, "scrape_requests_total{code=\"200\"} 0"));
}

TEST_F(ScrapeHandler, InFlightDropsAgainWhenAScrapeThrows) {
  Faulty faulty;
  ASSERT_FALSE(registry.register_collector(faulty.collector()));
  faulty.fail = true;
  Scrape thrown;
  // The exception leaves the handler and reaches the caller; it is not turned into a 500 reply.
  EXPECT_THROW(scrape(handler, thrown), std::runtime_error);
  faulty.fail = false;

  const std::string body = scrape_body(handler);
  // The 1 is the reading scrape itself. Had the thrown scrape not been taken off the gauge, this
  // would show 2.
  EXPECT_TRUE(has_line(body, "scrape_requests_in_flight 1"));
  // The thrown scrape never finished, so it is not counted.
  EXPECT_TRUE(has_line(body, "scrape_requests_total{code=\"200\"} 0"));
}

TEST_F(ScrapeHandler, StopsWritingAtTheFirstFailedWrite) {
  // Enough families that the exposition outgrows the reply buffer many times over.
  std::vector<std::unique_ptr<metrics::Gauge>> gauges;
  for (int i = 0; i < 200; ++i) {
    metrics::GaugeOpts opts;
    opts.name = "padding_gauge_" + std::to_string(i);
    // Digits that barely compress, so that gzip output overflows the buffer too.
    for (unsigned x = 2654435761u * (i + 1); opts.help.size() < 60; x = x * 1103515245u + 12345u) {
      // The shift drops the low bits, which repeat quickly in a generator of this kind and would
      // make the digits easier to compress. At 60 or more characters each, 200 help texts come to
      // over 12000 bytes.
      opts.help += std::to_string(x >> 8);
    }
    // Built in place from the returned value, which needs no move constructor; `make_unique` would
    // need one. The pointers also keep each gauge at a fixed address while the vector grows.
    gauges.emplace_back(new metrics::Gauge(metrics::new_gauge(opts)));
    ASSERT_FALSE(registry.register_collector(metrics::collector(*gauges.back())));
  }
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    int overflows = 0;
    // Runs when the reply's buffer is full; returning false reports a failed write, as if the
    // client had gone.
    service::ResponseWriter reply([&](service::ResponseWriter&, std::string_view) {
      ++overflows;
      return false;
    });
    service::Request request =
        request_with("GET", gzip ? service::HeaderFields{{"Accept-Encoding", "gzip"}}
                                 : service::HeaderFields{});
    handler(reply, request);
    // Exactly one call shows both that the body did overflow and that the handler gave up at once.
    // A handler that kept writing would land here again for each full buffer.
    EXPECT_EQ(overflows, 1);
    EXPECT_EQ(reply.status(), 200);
  }
  const std::string body = scrape_body(handler);
  // The two cut-off replies, one plain and one gzip, still count as finished scrapes under the
  // status they had been given.
  EXPECT_TRUE(has_line(body, "scrape_requests_total{code=\"200\"} 2"));
}

TEST_F(ScrapeHandler, ConcurrentScrapesShareCounterGaugeAndCompressors) {
  constexpr int threads = 8;
  constexpr int rounds = 50;
  std::vector<int> bad(threads, 0);
  std::vector<std::thread> scrapers;
  for (int t = 0; t < threads; ++t) {
    scrapers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        Scrape got;
        // Even rounds ask for plain text and odd rounds for gzip, so each thread alternates and
        // compressors keep moving between threads.
        scrape(handler, got, r % 2 ? service::HeaderFields{{"Accept-Encoding", "gzip"}}
                                   : service::HeaderFields{});
        std::optional<std::string> body = r % 2 ? scrape_test::gunzip(got.reply.buffered_body())
                                                : std::string(got.reply.buffered_body());
        // The in-flight family sorts first, so its HELP line opens every sound body. The values
        // after it vary with the other threads and are not compared.
        if (!body || !body->starts_with("# HELP scrape_requests_in_flight ")) ++bad[t];
      }
    });
  }
  for (std::thread& s : scrapers) s.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  const std::string body = scrape_body(handler);
  EXPECT_TRUE(has_line(body, "scrape_requests_in_flight 1"));
  // 8 threads of 50 rounds give 400, gzip and plain together. A lost update would show as less,
  // and an in-flight value above 1 as a missed decrement.
  EXPECT_TRUE(has_line(body, "scrape_requests_total{code=\"200\"} " +
                                 std::to_string(threads * rounds)));
}

TEST(ScrapeHandlerBuild, ASecondBuildCountsIntoTheFirstBuildsMetrics) {
  metrics::Registry registry;
  service::Handler first = metrics::build_scrape_handler(registry);
  service::Handler second = metrics::build_scrape_handler(registry);
  Scrape a;
  scrape(first, a);
  Scrape b;
  scrape(second, b);
  const std::string body = scrape_body(first);
  // One scrape went through each handler, and both show in a body served by the first, so the two
  // share one counter.
  EXPECT_TRUE(has_line(body, "scrape_requests_total{code=\"200\"} 2"));
  // Still the in-flight gauge and the counter alone; the second build added no families.
  EXPECT_EQ(metrics::gather(registry).families.size(), 2u);
}

TEST(ScrapeHandlerBuild, AnyOtherRefusalEndsTheProcess) {
  metrics::Registry registry;
  metrics::GaugeOpts opts;
  opts.name = "scrape_requests_total";
  opts.help = "Something else.";
  // Takes the name of the handler's own counter but has another help text and type, so it cannot
  // be reused as an earlier build's metric could.
  metrics::Gauge clash = metrics::new_gauge(opts);
  ASSERT_FALSE(registry.register_collector(metrics::collector(clash)));
  // The build runs in a child process, so its exit does not end the test run. The child must exit
  // by itself with code 2, and the pattern is matched against what it wrote to stderr.
  EXPECT_EXIT((void)metrics::build_scrape_handler(registry), ::testing::ExitedWithCode(2),
              "^panic: a previously registered descriptor with the same fully-qualified name as "
              "Desc\\{fqName: \"scrape_requests_total\"");
}

}  // namespace
