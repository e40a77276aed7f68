// climora-exporter against real Prometheus tools: promtool checks a live scrape, and a
// Prometheus server scrapes the exporter and reads a posted reading back through its query API,
// once asking for the text format and once for protocol buffers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/exporter_support.h"
#include "tests/wire/wire.h"

namespace {

constexpr const char* promtool = "/usr/bin/promtool";
constexpr const char* prometheus = "/usr/bin/prometheus";
// Prometheus as wire::Program finds it: a link beside the built programs (tests/exporter.cmake).
constexpr const char* prometheus_program = "../e2e-peers/prometheus";
constexpr int relay_port = 8081;
constexpr int prometheus_port = 9090;

// A directory of the test's own, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/climora-e2e-XXXXXX";
    if (::mkdtemp(pattern)) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Promtool, AcceptsALiveScrape) {
  if (::access(promtool, X_OK) != 0) GTEST_SKIP() << promtool << " is not installed";
  wire::Program exporter = wire::Program::start("climora-exporter");
  ASSERT_TRUE(exporter.wait_for_port());
  ASSERT_EQ(exporter_test::post_reading(R"({"temperature_c": 21.3, "humidity_p": 45.7})").status,
            200);
  (void)exporter_test::scrape();  // so that the counter has a series above 0
  wire::Reply scrape = exporter_test::scrape();
  ASSERT_EQ(scrape.status, 200);

  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    std::string exposition;
    bool valid;
  };
  const Case cases[] = {
      {scrape.body, true},
      // The check must be able to fail: a sample without a value.
      {scrape.body + "broken_sample\n", false},
  };
  for (const Case& c : cases) {
    write_file(dir.path() + "/scrape.txt", c.exposition);
    const std::string command = std::string(promtool) + " check metrics < " + dir.path() +
                                "/scrape.txt > " + dir.path() + "/promtool.out 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream out(dir.path() + "/promtool.out");
    const std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) == 0, c.valid) << said;
    if (c.valid) {
      EXPECT_EQ(said, "");
    }
  }
}

// Passes bytes between a client of relay_port and the exporter on 8080, keeping a copy of what
// went each way, so a test can see the scraper's request heads and the exporter's reply heads.
// Owns the listening socket and one thread per connection.
class Relay {
 public:
  Relay() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(relay_port);
    ok_ = listen_fd_ >= 0 &&
          ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listen_fd_, 16) == 0;
    if (ok_) acceptor_ = std::thread([this] { accept_loop(); });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : pumps_) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  bool ok() const { return ok_; }
  std::string to_exporter() {
    std::lock_guard lock(mutex_);
    return to_exporter_;
  }
  std::string to_client() {
    std::lock_guard lock(mutex_);
    return to_client_;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      pumps_.emplace_back([this, client] { pump(client); });
    }
  }

  void keep(std::string& copy, const char* bytes, ssize_t n) {
    std::lock_guard lock(mutex_);
    // Heads are all the tests look at; a cap keeps long runs small.
    if (copy.size() < (1u << 20)) copy.append(bytes, static_cast<std::size_t>(n));
  }

  void pump(int client) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(wire::service_port);
    if (upstream >= 0 &&
        ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      char buffer[16384];
      bool open = true;
      while (open && !stop_) {
        pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        for (int side = 0; side < 2 && open; ++side) {
          if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const int from = side == 0 ? client : upstream;
          const int to = side == 0 ? upstream : client;
          const ssize_t n = ::read(from, buffer, sizeof buffer);
          if (n <= 0) {
            open = false;
            break;
          }
          keep(side == 0 ? to_exporter_ : to_client_, buffer, n);
          for (ssize_t sent = 0; sent < n && open;) {
            const ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent),
                                     MSG_NOSIGNAL);
            if (w <= 0) open = false;
            sent += w;
          }
        }
      }
    }
    if (upstream >= 0) ::close(upstream);
    ::close(client);
  }

  int listen_fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // written by the acceptor only, joined after it ends
  std::mutex mutex_;
  std::string to_exporter_;
  std::string to_client_;
};

// The query API's answer for temperature_in_celsius, or "" while Prometheus has no sample.
std::string query_temperature() {
  wire::Client client = wire::Client::connect("127.0.0.1", prometheus_port);
  if (!client.ok()) return "";
  (void)client.send("GET /api/v1/query?query=temperature_in_celsius HTTP/1.1\r\nHost: x\r\n"
                    "Connection: close\r\n\r\n");
  return client.read_reply().body;
}

struct PrometheusRun {
  std::vector<std::string> flags;
  std::string accept;        // what the Accept header Prometheus sends begins with
  std::string content_type;  // what the exporter answers with
};

void scrape_with_prometheus(const PrometheusRun& run) {
  if (::access(prometheus, X_OK) != 0) GTEST_SKIP() << prometheus << " is not installed";
  wire::Program exporter = wire::Program::start("climora-exporter");
  ASSERT_TRUE(exporter.wait_for_port());
  Relay relay;
  ASSERT_TRUE(relay.ok());

  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  write_file(dir.path() + "/prometheus.yml",
             "global:\n"
             "  scrape_interval: 1s\n"
             "  scrape_timeout: 1s\n"
             "scrape_configs:\n"
             "  - job_name: climora\n"
             "    static_configs:\n"
             "      - targets: ['127.0.0.1:" + std::to_string(relay_port) + "']\n");
  wire::Options options;
  options.arguments = {"--config.file=" + dir.path() + "/prometheus.yml",
                       "--storage.tsdb.path=" + dir.path() + "/data",
                       "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)};
  options.arguments.insert(options.arguments.end(), run.flags.begin(), run.flags.end());
  wire::Program server = wire::Program::start(prometheus_program, options);
  ASSERT_TRUE(server.wait_for_port(prometheus_port, std::chrono::seconds(20)))
      << server.stderr_text();

  ASSERT_EQ(exporter_test::post_reading(R"({"temperature_c": 21.3, "humidity_p": 45.7})").status,
            200);
  // Scrapes come once a second; wait for one that carries the reading (bounded).
  const std::string expected = "\"21.299999237060547\"]";
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answer.find(expected) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    answer = query_temperature();
  }
  EXPECT_NE(answer.find("\"status\":\"success\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"__name__\":\"temperature_in_celsius\""), std::string::npos) << answer;
  EXPECT_NE(answer.find(expected), std::string::npos) << answer;

  const std::string asked = relay.to_exporter();
  const std::string answered = relay.to_client();
  EXPECT_NE(asked.find("GET /metrics HTTP/1.1\r\n"), std::string::npos) << asked;
  EXPECT_NE(asked.find("\r\nAccept: " + run.accept), std::string::npos) << asked;
  EXPECT_NE(answered.find("\r\nContent-Type: " + run.content_type + "\r\n"), std::string::npos)
      << answered.substr(0, 400);
  // Prometheus asks for gzip, and read what it got.
  EXPECT_NE(answered.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_EQ(answered.find("HTTP/1.1 500"), std::string::npos);
}

TEST(Prometheus, ScrapesTheTextFormat) {
  // Without the flag Prometheus offers OpenMetrics first, which the exporter never serves.
  scrape_with_prometheus(
      {{}, "application/openmetrics-text", "text/plain; version=0.0.4; charset=utf-8"});
}

TEST(Prometheus, ScrapesProtocolBuffersWhenItAsksForThem) {
  scrape_with_prometheus(
      {{"--enable-feature=native-histograms"},
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited"});
}

}  // namespace
