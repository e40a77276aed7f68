// Faults on the wire, through the built programs: clients that reset mid-body or vanish
// mid-reply, a standard output nobody reads, bodies past the decoder's bound, deep nesting,
// 10,000 idle connections, and running out of descriptors. In each the program keeps serving,
// loses no reading and writes nothing unasked. Figures (memory, recovery time) are printed.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/reliability_support.h"
#include "tests/wire/wire.h"

namespace {

using reliability::status_kib;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string post(std::string_view body, std::string_view extra = "") {
  return "POST /temp HTTP/1.1\r\nHost: climora\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string reading(int temperature, int humidity) {
  return "{\"temperature_c\": " + std::to_string(temperature) +
         ", \"humidity_p\": " + std::to_string(humidity) + "}";
}

std::string reading_line(int temperature, int humidity) {
  return "{Temperature:" + std::to_string(temperature) + " Humidity:" + std::to_string(humidity) +
         "}\n";
}

constexpr std::string_view not_found_request = "GET /nowhere HTTP/1.1\r\nHost: climora\r\n\r\n";

wire::Program start(std::string_view name, wire::Options options = {}) {
  wire::Program program = wire::Program::start(name, std::move(options));
  EXPECT_TRUE(program.wait_for_port()) << program.stderr_text();
  return program;
}

// True when a new connection is served.
bool serves() {
  const wire::Reply reply = wire::exchange(not_found_request);
  return reply.complete && reply.status == 404;
}

// The value of the text-format sample line `name`, or -1.
double sample(std::string_view scrape, std::string_view name) {
  return reliability::sample(scrape, name).value_or(-1);
}

std::string scrape() {
  return wire::exchange("GET /metrics HTTP/1.1\r\nHost: climora\r\n\r\n").body;
}

// Raises this process's descriptor limit to `wanted` (or as far as the hard limit lets it);
// returns the soft limit now in force.
rlim_t raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  const rlimit raised{wanted, std::max(wanted, limit.rlim_max)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// "YYYY/MM/DD HH:MM" now in `zone`, as a server log line begins.
std::string local_minute(const char* zone) {
  const std::optional<std::string> saved =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
  ::setenv("TZ", zone, 1);
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &local);
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  return text;
}

// ---- A client that resets mid-body --------------------------------------------------------

// The reset fails that request alone: its 500 text names the read error, the gauges keep the
// last reading, and a connection open beside it goes on as before.
TEST(ReliabilityWire, AResetMidBodyTouchesNothingElse) {
  wire::Program exporter = start("climora-exporter");
  wire::Client beside = wire::Client::connect();
  ASSERT_TRUE(beside.send(post(reading(21, 40))));
  ASSERT_EQ(beside.read_reply().status, 200);

  wire::Client resetting = wire::Client::connect();
  ASSERT_TRUE(resetting.send(
      "POST /temp HTTP/1.1\r\nHost: climora\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
  ASSERT_EQ(resetting.read_reply().status, 100);  // the handler is reading the body
  ASSERT_TRUE(resetting.send("{\"temperature_c\": 99"));
  resetting.reset();
  ASSERT_TRUE(exporter.wait_for_stdout("read: connection reset by peer"));

  ASSERT_TRUE(beside.send(post(reading(22, 41))));
  EXPECT_EQ(beside.read_reply().status, 200);
  const std::string text = exporter.stdout_text();
  EXPECT_EQ(text.find("{Temperature:99"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  const std::string after = scrape();
  EXPECT_EQ(sample(after, "temperature_in_celsius"), 22);
  EXPECT_EQ(sample(after, "humidity_percentage"), 41);
  EXPECT_EQ(exporter.stderr_text(), "");
}

// ---- Scrapers that vanish mid-reply -------------------------------------------------------

// Scrapers pipeline many scrapes, read a little and reset: the exporter's writes fail part-way
// through a reply. It keeps serving, gives every compressor back, and the in-flight gauge falls
// back to the one scrape that reads it.
TEST(ReliabilityWireConcurrency, ScrapersVanishingMidReplyLeaveTheExporterServing) {
  wire::Program exporter = start("climora-exporter");
  constexpr int scrapers = 16;
  constexpr int pipelined = 300;
  std::vector<std::thread> threads;
  std::atomic<int> cut{0};
  for (int i = 0; i < scrapers; ++i) {
    threads.emplace_back([i, &cut] {
      for (int round = 0; round < 5; ++round) {
        wire::Client client = wire::Client::connect();
        if (!client.ok()) return;
        // A small receive window, so that the replies back up into the exporter's writes.
        const int small = 4096;
        ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const std::string gzip = (i + round) % 2 == 0 ? "Accept-Encoding: gzip\r\n" : "";
        std::string requests;
        for (int r = 0; r < pipelined; ++r) {
          requests += "GET /metrics HTTP/1.1\r\nHost: climora\r\n" + gzip + "\r\n";
        }
        // The exporter may stop reading once its replies back up; a short send is fine.
        (void)::send(client.fd(), requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // Part of the replies, then gone: the exporter is writing into a full window.
        char some[4096];
        std::size_t got = 0;
        while (got < 50000) {
          const ssize_t n = ::recv(client.fd(), some, sizeof some, 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        if (got >= 50000) ++cut;
        client.reset();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(cut.load(), scrapers * 5);

  // Served on: scrapes in both forms, readings, and nothing on standard error.
  ASSERT_TRUE(serves());
  const wire::Reply compressed = wire::exchange(
      "GET /metrics HTTP/1.1\r\nHost: climora\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(compressed.status, 200);
  EXPECT_EQ(compressed.header("Content-Encoding"), "gzip");
  EXPECT_EQ(wire::exchange(post(reading(5, 6))).status, 200);
  const std::string after = scrape();
  EXPECT_EQ(sample(after, "scrape_requests_in_flight"), 1);
  EXPECT_GE(sample(after, "scrape_requests_total{code=\"200\"}"), 1 + scrapers * 5);
  EXPECT_EQ(sample(after, "temperature_in_celsius"), 5);
  EXPECT_TRUE(exporter.running());
  EXPECT_EQ(exporter.stderr_text(), "");
}

// ---- A standard output that nobody reads --------------------------------------------------

enum class Output { pipe, socket };

// Posts readings from many clients while nobody reads `read_end`, the other end of the
// receiver's standard output; then reads it and checks every line.
void expect_readings_wait_for(const wire::Program& climora, int read_end) {
  constexpr int clients = 20;
  constexpr int per_client = 1000;  // many times what the output takes
  std::atomic<int> replies{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([c, &replies, &wrong] {
      wire::Client client = wire::Client::connect();
      for (int i = 0; i < per_client; ++i) {
        if (!client.send(post(reading(c, i)))) {
          ++wrong;
          return;
        }
        const wire::Reply reply = client.read_reply(wire::Duration{60000});
        if (reply.status != 202) {
          ++wrong;
          return;
        }
        ++replies;
      }
    });
  }

  // Wait until the output stops taking lines: what it holds stays the same for a while.
  int queued = 0;
  for (int attempt = 0, still = 0; attempt < 1000 && still < 5; ++attempt) {
    std::this_thread::sleep_for(milliseconds(20));
    int now = 0;
    ::ioctl(read_end, FIONREAD, &now);
    still = now == queued && now > 0 ? still + 1 : 0;
    queued = now;
  }
  // Each reply follows its line, and every line written is still held, unread.
  const int replied = replies.load();
  ::ioctl(read_end, FIONREAD, &queued);
  EXPECT_LE(replied, queued / static_cast<int>(reading_line(0, 0).size()));
  EXPECT_LT(replied, clients * per_client);
  EXPECT_TRUE(serves()) << "a request that logs nothing waited for standard output";

  // Drain: every reading completes, each line stands once.
  std::string out;
  std::thread drain([&] {
    char buffer[65536];
    for (;;) {
      pollfd ready{read_end, POLLIN, 0};
      if (::poll(&ready, 1, 30000) <= 0) return;  // lines went missing: stop, the checks tell
      const ssize_t got = ::read(read_end, buffer, sizeof buffer);
      if (got <= 0) return;
      out.append(buffer, static_cast<std::size_t>(got));
      if (std::count(out.begin(), out.end(), '\n') >= clients * per_client) return;
    }
  });
  for (std::thread& t : threads) t.join();
  drain.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(replies.load(), clients * per_client);
  std::multiset<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    lines.insert(out.substr(at, end - at + 1));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  std::multiset<std::string> expected;
  for (int c = 0; c < clients; ++c) {
    for (int i = 0; i < per_client; ++i) expected.insert(reading_line(c, i));
  }
  EXPECT_TRUE(lines == expected) << lines.size() << " lines for " << expected.size() << " readings";
  EXPECT_EQ(climora.stderr_text(), "");
}

// Readings wait while standard output takes nothing more (nothing is dropped, no reply runs
// ahead of its text), requests that log nothing are served meanwhile, and once the output is
// read every reading completes and stands once, whole. Standard output is a pipe or a stream
// socket (as a log collector gives), blocking or not.
TEST(ReliabilityWireConcurrency, UnreadStandardOutputHoldsReadingsUntilDrained) {
  struct Case {
    const char* name;
    Output output;
    bool non_blocking;
  };
  for (const Case& c : {Case{"pipe", Output::pipe, false},
                        Case{"non-blocking pipe", Output::pipe, true},
                        Case{"stream socket", Output::socket, false},
                        Case{"non-blocking stream socket", Output::socket, true}}) {
    SCOPED_TRACE(c.name);
    int ends[2];
    if (c.output == Output::pipe) {
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    } else {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    }
    const int read_end = ends[0];
    const int write_end = ends[1];
    if (c.non_blocking) ::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) | O_NONBLOCK);
    wire::Options options;
    options.before_exec = [write_end] { ::dup2(write_end, STDOUT_FILENO); };
    wire::Program climora = start("climora", std::move(options));
    ::close(write_end);
    expect_readings_wait_for(climora, read_end);
    ::close(read_end);
  }
}

// ---- Bodies past the decoder's bound, and deep nesting -------------------------------------

// Sends `bytes` on a thread of its own, for a peer that may stop reading part-way; join it once
// the peer has closed, so that the send has ended.
std::thread send_in_background(wire::Client& client, std::string bytes) {
  return std::thread([&client, bytes = std::move(bytes)] { (void)client.send(bytes); });
}

// A first value of 1 MiB is read; one byte more is refused with the bound's text. What follows
// the refused part is dropped within the unread-body limit, or the connection closes.
TEST(ReliabilityWire, LargeBodiesMeetTheDecodersBound) {
  wire::Program climora = start("climora");
  constexpr std::size_t bound = 1 << 20;
  // {"pad": "xxx...", "temperature_c": 7} padded to `size` bytes in all.
  auto padded = [](std::size_t size) {
    const std::string head = "{\"pad\": \"";
    const std::string tail = "\", \"temperature_c\": 7}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  wire::Client client = wire::Client::connect();
  {
    SCOPED_TRACE("exactly the bound");
    ASSERT_TRUE(client.send(post(padded(bound))));
    EXPECT_EQ(client.read_reply().status, 202);
    EXPECT_TRUE(climora.wait_for_stdout("{Temperature:7 Humidity:0}\n"));
  }
  {
    SCOPED_TRACE("one byte over, the rest dropped, the connection kept");
    ASSERT_TRUE(client.send(post(padded(bound + 1))));
    const wire::Reply reply = client.read_reply();
    EXPECT_EQ(reply.status, 500);
    EXPECT_FALSE(reply.header("Connection"));
    EXPECT_TRUE(climora.wait_for_stdout("could not decode message http: request body too large"));
    ASSERT_TRUE(client.send(post(reading(8, 9))));
    EXPECT_EQ(client.read_reply().status, 202);
  }
  {
    SCOPED_TRACE("4 MiB declared: too much left to drop");
    wire::Client big = wire::Client::connect();
    std::thread sender = send_in_background(big, post(padded(4 * bound)));
    const wire::Reply reply = big.read_reply();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(big.wait_closed());
    sender.join();
  }
  {
    SCOPED_TRACE("4 MiB in chunks");
    wire::Client big = wire::Client::connect();
    const std::string body = padded(4 * bound);
    std::string framed = "POST /temp HTTP/1.1\r\nHost: climora\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      const std::string piece = body.substr(at, 65536);
      char size_line[16];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      framed += size_line + piece + "\r\n";
    }
    framed += "0\r\n\r\n";
    std::thread sender = send_in_background(big, std::move(framed));
    const wire::Reply reply = big.read_reply();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(big.wait_closed());
    sender.join();
  }
  const std::string out = climora.stdout_text();
  EXPECT_EQ(out, "{Temperature:7 Humidity:0}\n"
                 "could not decode message http: request body too large\n"
                 "{Temperature:8 Humidity:9}\n"
                 "could not decode message http: request body too large\n"
                 "could not decode message http: request body too large\n");
  EXPECT_TRUE(serves());
  EXPECT_EQ(climora.stderr_text(), "");
}

// 10,000 open containers are read on a connection's own small stack; the 10,001st is refused.
TEST(ReliabilityWire, DeepNestingOnAConnectionThread) {
  wire::Program climora = start("climora");
  wire::Client client = wire::Client::connect();
  const std::string deepest = "{\"x\": " + std::string(9999, '[') + std::string(9999, ']') +
                              ", \"humidity_p\": 3}";
  ASSERT_TRUE(client.send(post(deepest)));
  EXPECT_EQ(client.read_reply().status, 202);
  ASSERT_TRUE(client.send(post("{\"x\": " + std::string(10000, '['))));
  EXPECT_EQ(client.read_reply().status, 500);
  ASSERT_TRUE(client.send(post(std::string(100000, '['))));
  EXPECT_EQ(client.read_reply().status, 500);
  ASSERT_TRUE(climora.wait_for_stdout("exceeded max depth\ncould not decode message"));
  EXPECT_EQ(climora.stdout_text(),
            "{Temperature:0 Humidity:3}\n"
            "could not decode message invalid character '[' exceeded max depth\n"
            "could not decode message invalid character '[' exceeded max depth\n");
  EXPECT_TRUE(serves());
}

// ---- Out of memory -------------------------------------------------------------------------

// With its address space nearly used up, readings of 1 MiB on many connections at once can't all
// get their buffers (nor their threads). The exporter fails those connections alone: each client
// gets its reply or a closed connection, standard output keeps whole lines, and once memory is
// back everything is served.
TEST(ReliabilityWire, ExporterOutOfMemoryFailsConnectionsNotTheProcess) {
  if (CLIMORA_SANITIZED) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
  wire::Program exporter = start("climora-exporter");
  rlimit before{};
  ASSERT_EQ(::prlimit(exporter.pid(), RLIMIT_AS, nullptr, &before), 0);
  const long size_kib = status_kib(exporter.pid(), "VmSize:");
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(size_kib + 32 * 1024) * 1024;
  ASSERT_EQ(::prlimit(exporter.pid(), RLIMIT_AS, &tight, nullptr), 0) << std::strerror(errno);

  const std::string head = "{\"pad\": \"";
  const std::string tail = "\", \"temperature_c\": 3, \"humidity_p\": 4}";
  const std::string big = head + std::string((1 << 20) - head.size() - tail.size(), 'x') + tail;
  constexpr int clients = 100;
  std::vector<wire::Client> connections;
  std::vector<std::thread> senders;
  connections.reserve(clients);
  for (int i = 0; i < clients; ++i) connections.push_back(wire::Client::connect());
  for (wire::Client& c : connections) {
    senders.push_back(send_in_background(c, post(big)));
  }
  int accepted = 0;
  int cut = 0;
  for (wire::Client& c : connections) {
    const wire::Reply reply = c.read_reply(wire::Duration{30000});
    if (reply.complete) {
      EXPECT_EQ(reply.status, 200) << reply.status_line;
      ++accepted;
    } else {
      EXPECT_NE(c.closed(), wire::Closed::timeout);
      ++cut;
    }
  }
  for (std::thread& t : senders) t.join();
  connections.clear();
  const std::vector<std::string> log = lines_of(exporter.stderr_text());
  std::printf("out of memory: %d readings taken, %d connections closed, %zu server log lines%s%s\n",
              accepted, cut, log.size(), log.empty() ? "" : ", first: ",
              log.empty() ? "" : log.front().c_str());

  ASSERT_EQ(::prlimit(exporter.pid(), RLIMIT_AS, &before, nullptr), 0);
  EXPECT_EQ(wire::exchange(post(big)).status, 200);
  const std::string after = scrape();
  EXPECT_EQ(sample(after, "temperature_in_celsius"), 3);
  EXPECT_TRUE(exporter.running());
  const std::string out = exporter.stdout_text();
  EXPECT_EQ(out, [&] {
    std::string lines;
    for (int i = 0; i < accepted + 1; ++i) lines += "{Temperature:3 Humidity:4}\n";
    return lines;
  }());
  for (const std::string& line : lines_of(exporter.stderr_text())) {
    EXPECT_TRUE(line.find(" http: closed the connection from ") != std::string::npos ||
                line.find(" http: closed a connection: ") != std::string::npos ||
                line.find(" http: Accept error: ") != std::string::npos)
        << line;
  }
}

// ---- Many idle connections ----------------------------------------------------------------

// 10,000 connections that send nothing, and traffic beside them: new connections and some of
// the idle ones are all served. Prints the receiver's memory.
TEST(ReliabilityWire, TenThousandIdleConnectionsAndTrafficBeside) {
  constexpr int idle_count = 10000;
  const rlim_t limit = raise_descriptor_limit(idle_count + 1000);
  if (limit < idle_count + 100) GTEST_SKIP() << "descriptor limit " << limit << " too low";
  wire::Program climora = start("climora");  // inherits the raised limit
  const long before_kib = status_kib(climora.pid(), "VmRSS:");

  std::vector<wire::Client> idle;
  idle.reserve(idle_count);
  for (int i = 0; i < idle_count; ++i) {
    idle.push_back(wire::Client::connect(i % 2 == 0 ? "127.0.0.1" : "::1"));
    ASSERT_TRUE(idle.back().ok()) << "connection " << i << ": " << std::strerror(errno);
  }
  // All accepted and waiting on their threads: each one's serving thread shows in the count.
  const std::string tasks = "/proc/" + std::to_string(climora.pid()) + "/task";
  std::size_t threads = 0;
  for (int attempt = 0; attempt < 3000 && threads < idle_count; ++attempt) {
    threads = static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tasks),
                                                     std::filesystem::directory_iterator()));
    if (threads < idle_count) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_GE(threads, static_cast<std::size_t>(idle_count));
  const long idle_kib = status_kib(climora.pid(), "VmRSS:");

  std::atomic<int> served{0};
  std::vector<std::thread> traffic;
  for (int c = 0; c < 8; ++c) {
    traffic.emplace_back([c, &served] {
      for (int i = 0; i < 50; ++i) {
        if (wire::exchange(post(reading(c, i))).status == 202) ++served;
      }
    });
  }
  for (int i = 0; i < idle_count; i += 100) {
    ASSERT_TRUE(idle[i].send(post(reading(100, i))));
  }
  for (int i = 0; i < idle_count; i += 100) {
    if (idle[i].read_reply().status == 202) ++served;
  }
  for (std::thread& t : traffic) t.join();
  EXPECT_EQ(served.load(), 8 * 50 + idle_count / 100);
  const long peak_kib = status_kib(climora.pid(), "VmHWM:");
  std::printf("idle connections: %d held; receiver RSS %ld KiB at start, %ld KiB with them idle "
              "(%ld bytes each), peak %ld KiB\n",
              idle_count, before_kib, idle_kib, (idle_kib - before_kib) * 1024 / idle_count,
              peak_kib);
  ::testing::Test::RecordProperty("peak_rss_kib", std::to_string(peak_kib));
  EXPECT_TRUE(climora.running());
  EXPECT_EQ(climora.stderr_text(), "");
}

// ---- Out of descriptors -------------------------------------------------------------------

// A descriptor limit for `pid` that leaves room for one more descriptor, once the port probe's
// connection is gone and only the listening socket is left. The limit bounds descriptor
// numbers, so it is the lowest free number plus one.
rlimit room_for_one_descriptor(pid_t pid) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  const auto listing = [&] {
    std::map<int, std::string> open;
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
      std::error_code ignored;
      open[std::atoi(entry.path().filename().c_str())] =
          std::filesystem::read_symlink(entry.path(), ignored).string();
    }
    return open;
  };
  const auto sockets = [](const std::map<int, std::string>& open) {
    return std::count_if(open.begin(), open.end(),
                         [](const auto& fd) { return fd.second.starts_with("socket:"); });
  };
  // Wait for a listing that holds still with the listening socket alone: the port probe's
  // connection, and the short-lived descriptors of its handling, come and go meanwhile.
  std::map<int, std::string> open = listing();
  for (int attempt = 0, still = 0; attempt < 1000 && still < 3; ++attempt) {
    std::this_thread::sleep_for(milliseconds(5));
    std::map<int, std::string> next = listing();
    still = (next == open && sockets(next) == 1) ? still + 1 : 0;
    open = std::move(next);
  }
  std::set<int> numbers;
  for (const auto& fd : open) numbers.insert(fd.first);
  rlim_t lowest_free = 0;
  while (numbers.contains(static_cast<int>(lowest_free))) ++lowest_free;
  // The hard limit stays, so that the soft one can be raised again.
  rlimit limit{};
  ::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit);
  limit.rlim_cur = lowest_free + 1;
  return limit;
}

// A scrape on the last descriptor: the process families, which need files of their own, are
// left out, the rest is served; with descriptors back, they return.
TEST(ReliabilityWire, ExporterScrapesWithNoDescriptorLeft) {
  // The undefined-behaviour checker probes memory through a pipe; with no descriptor left it
  // reports sound virtual calls as faults.
  if (CLIMORA_SANITIZED) GTEST_SKIP() << "a sanitizer's own checks need descriptors";
  wire::Program exporter = start("climora-exporter");
  rlimit before{};
  ASSERT_EQ(::prlimit(exporter.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit tight = room_for_one_descriptor(exporter.pid());
  ASSERT_EQ(::prlimit(exporter.pid(), RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);
  wire::Client client = wire::Client::connect();
  for (const std::string_view extra : {"", "Accept-Encoding: gzip\r\n"}) {
    ASSERT_TRUE(client.send("GET /metrics HTTP/1.1\r\nHost: climora\r\n" + std::string(extra) +
                            "\r\n"));
    const wire::Reply reply = client.read_reply();
    EXPECT_EQ(reply.status, 200) << exporter.stderr_text();
    EXPECT_TRUE(reply.complete);
    if (extra.empty()) {
      EXPECT_NE(reply.body.find("\ntemperature_in_celsius 0\n"), std::string::npos);
      EXPECT_EQ(reply.body.find("process_"), std::string::npos);
    }
  }
  ASSERT_TRUE(client.send(post(reading(4, 2))));
  EXPECT_EQ(client.read_reply().status, 200);
  ASSERT_EQ(::prlimit(exporter.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  const std::string after = scrape();
  EXPECT_NE(after.find("\nprocess_open_fds "), std::string::npos);
  EXPECT_EQ(sample(after, "temperature_in_celsius"), 4);
  EXPECT_TRUE(exporter.running());
  // Accepting again with no descriptor free fails before it looks for a connection, so the
  // listener may have written accept-retry lines; nothing else.
  for (const std::string& line : lines_of(exporter.stderr_text())) {
    EXPECT_NE(line.find(" http: Accept error: accept tcp [::]:8080: accept4: too many open files; "
                        "retrying in "),
              std::string::npos)
        << line;
  }
}

// The local time of a server log line comes from the zone file, which must not need a descriptor
// at the moment of the first line: that may be when none is left.
TEST(ReliabilityWire, LogLinesKeepTheLocalTimeWhenDescriptorsRunOut) {
  constexpr const char* zone = "Europe/Berlin";
  if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone)) {
    GTEST_SKIP() << "no zone file for " << zone;
  }
  wire::Options options;
  options.environment = {{"TZ", zone}};
  wire::Program climora = start("climora", std::move(options));
  const rlimit tight = room_for_one_descriptor(climora.pid());
  ASSERT_EQ(::prlimit(climora.pid(), RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);
  const std::string before = local_minute(zone);
  wire::Client last = wire::Client::connect();  // takes the last descriptor
  ASSERT_TRUE(last.send(not_found_request));
  ASSERT_EQ(last.read_reply().status, 404);
  ASSERT_TRUE(climora.wait_for_stderr("retrying in 5ms")) << climora.stderr_text();
  const std::string after = local_minute(zone);
  const std::string stamp = climora.stderr_text().substr(0, 16);
  EXPECT_TRUE(stamp == before || stamp == after)
      << "log line at " << stamp << ", local time in " << zone << " " << before;
}

// Once the accept retries have backed off to their longest delay, descriptors come free; the
// time until the next connection is served is printed (at most about one delay is expected).
TEST(ReliabilityWire, RecoveryAfterDescriptorExhaustion) {
  wire::Program climora = start("climora");
  const rlimit tight = room_for_one_descriptor(climora.pid());
  ASSERT_EQ(::prlimit(climora.pid(), RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);
  wire::Client first = wire::Client::connect();  // takes the one free descriptor
  ASSERT_TRUE(first.send(not_found_request));
  ASSERT_EQ(first.read_reply().status, 404);
  wire::Client waiting = wire::Client::connect();  // queued: no descriptor left to accept it
  ASSERT_TRUE(waiting.send(not_found_request));
  ASSERT_TRUE(climora.wait_for_stderr("retrying in 1s", wire::Duration{10000}))
      << climora.stderr_text();

  const Clock::time_point freed = Clock::now();
  first.reset();
  const wire::Reply reply = waiting.read_reply(wire::Duration{10000});
  const auto recovery = std::chrono::duration_cast<milliseconds>(Clock::now() - freed);
  EXPECT_EQ(reply.status, 404);
  std::printf("descriptor exhaustion: served again %lld ms after a descriptor came free (retry "
              "delay at its 1s cap)\n",
              static_cast<long long>(recovery.count()));
  ::testing::Test::RecordProperty("recovery_ms", std::to_string(recovery.count()));
  waiting = wire::Client();  // its descriptor comes free as well
  EXPECT_TRUE(serves());
  EXPECT_TRUE(climora.running());
}

}  // namespace
