// Soak: each program under many concurrent clients for a bounded time (CLIMORA_SOAK_SECONDS).
// Clients post readings that are valid and invalid, over HTTP/1.0 and 1.1, with Content-Length
// and chunked bodies, one by one and pipelined; on the exporter, scrapers read "/metrics" at the
// same time. Afterwards:
//   - every request got the reply its body calls for;
//   - every accepted reading stands exactly once, as a whole line, on standard output, and every
//     decode failure's text once; standard output holds nothing else, nothing cut;
//   - the scrape counter equals the scrapes that finished, and the gauges hold values of
//     accepted readings;
//   - resident memory at the end is not above what it was after warming up (with a margin);
//   - standard error stays empty (a sanitizer's report would land there).
// The figures (requests, longest wait, memory) are printed for the record.
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/reliability_support.h"
#include "tests/wire/wire.h"

namespace {

using reliability::sample;
using reliability::status_kib;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int soak_seconds = CLIMORA_SOAK_SECONDS;
constexpr bool check_memory = CLIMORA_SOAK_CHECK_MEMORY;
constexpr int posting_clients = 32;
constexpr int scraping_clients = 3;
// A bounded wait per reply: long enough for a sanitizer build under full load.
constexpr wire::Duration reply_timeout{30000};

constexpr std::string_view failure_prefix = "could not decode message ";
constexpr std::string_view type_error_prefix = "json: cannot unmarshal number ";

// ---- What one client did -------------------------------------------------------------------

// What a client's numbered request owes standard output once its reply came back as planned.
enum class Owed : std::uint8_t { nothing, reading_line, failure_text };

struct Tally {
  std::uint64_t requests = 0;  // answered as expected
  std::vector<std::string> problems;
  std::vector<Owed> owed;                          // by the client's sequence number
  std::map<std::string, std::uint64_t> failures;  // fixed decode-failure texts owed
  Clock::duration longest_wait{};
  std::uint64_t scrapes = 0;                       // finished scrapes with status 200
  std::vector<std::pair<double, double>> scraped;  // gauge values seen in text scrapes

  void problem(std::string text) {
    if (problems.size() < 20) problems.push_back(std::move(text));
  }
};

// ---- Requests ------------------------------------------------------------------------------

// What a request's reply must be, and what its body owes standard output.
struct Planned {
  std::string bytes;
  int status = 0;
  std::string body;              // the reply's body
  bool body_prefix = false;      // the reply's body only begins with `body`
  bool head = false;             // HEAD: the reply has no body
  bool interim = false;          // "100 Continue" comes before the reply
  bool send_whole = false;       // the server may close once it has read it: no split sends
  bool closes = false;           // the server closes the connection after the reply
  std::optional<std::string> connection;  // the reply's "Connection" line, if it has one
  std::uint64_t sequence = 0;    // of a reading on "/temp"
  Owed owed = Owed::nothing;     // what its sequence number owes
  std::string failure;           // a fixed decode-failure text owed
};

struct Target {
  std::string_view name;
  int accepted_status;
  bool exporter;
};

// Requests on "/temp" are told apart by numbers: client c's s-th reading has the temperature
// c * 1000 + s / 100000 and the humidity s % 100000, whole numbers below 10^6 that print as they
// are written; its out-of-range failure has the number 1.<c * 10^9 + s>e39.
long temperature_of(int client, std::uint64_t s) {
  return client * 1000L + static_cast<long>(s / 100000);
}
long humidity_of(std::uint64_t s) { return static_cast<long>(s % 100000); }
std::string reading_line(int client, std::uint64_t s) {
  return "{Temperature:" + std::to_string(temperature_of(client, s)) +
         " Humidity:" + std::to_string(humidity_of(s)) + "}";
}
// Every fourth of these is padded to over 5,000 bytes, beyond what a pipe takes in one piece.
const std::string long_number_padding = std::string(5000, '0') + "1";
std::string out_of_range_number(int client, std::uint64_t s) {
  const std::string id = std::to_string(client * 1'000'000'000ULL + s);
  return "1." + ((s / 4) % 4 == 3 ? long_number_padding : "") + id + "e39";
}

std::string valid_body(int form, long temperature, long humidity, std::mt19937& random) {
  const std::string t = std::to_string(temperature);
  const std::string h = std::to_string(humidity);
  switch (form) {
    case 0: return R"({"temperature_c": )" + t + R"(, "humidity_p": )" + h + "}";
    case 1: return R"({"humidity_p":)" + h + R"(,"temperature_c":)" + t + "}";
    case 2:
      return "\r\n {\"Temperature_C\": " + t + ".0, \"HUMIDITY_P\": " + h +
             "0e-1, \"note\": [1, {\"x\": null}]}";
    case 3: return R"({"temperature_c": )" + t + R"(, "humidity_p": )" + h + "} and the rest";
    case 4:
      return R"({"temperature_c": 1, "temperature_c": )" + t +
             R"(, "humidity_p": null, "humidity_p": )" + h + "}";
    default:
      // Beyond the decoder's first kilobyte.
      return R"({"pad": ")" + std::string(1000 + random() % 3000, 'x') +
             R"(", "temperature_c": )" + t + R"(, "humidity_p": )" + h + "}";
  }
}

std::string chunked(std::string_view body, std::mt19937& random) {
  std::string out;
  while (!body.empty()) {
    const std::size_t size = std::min<std::size_t>(body.size(), 1 + random() % 700);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    out += line;
    out += body.substr(0, size);
    out += "\r\n";
    body.remove_prefix(size);
  }
  return out + "0\r\n\r\n";
}

std::string request(std::string_view method, std::string_view target, std::string_view version,
                    std::string_view extra, std::string_view body, bool use_chunked,
                    std::mt19937& random) {
  std::string bytes = std::string(method) + " " + std::string(target) + " " +
                      std::string(version) + "\r\nHost: climora\r\n" + std::string(extra);
  if (use_chunked) return bytes + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, random);
  return bytes + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

Planned plan_body(const Target& program, int client, std::uint64_t& sequence,
                  std::string_view version, std::string_view connection_line,
                  std::mt19937& random) {
  Planned p;
  const bool http11 = version == "HTTP/1.1";
  const bool use_chunked = http11 && random() % 5 < 2;
  const unsigned pick = random() % 100;
  if (program.exporter && pick < 4) {
    p.bytes = request("GET", "/healthcheck", version, connection_line, "", false, random);
    p.status = 200;
    p.body = "OK";
    return p;
  }
  if (program.exporter && pick < 6) {
    p.bytes = request("GET", "/debug/vars", version, connection_line, "", false, random);
    p.status = 200;
    p.body = "{\n\"cmdline\": [";
    p.body_prefix = true;
    // Longer than the reply buffer: streamed, and for HTTP/1.0 ended by the close.
    p.closes = !http11;
    return p;
  }
  if (pick < 9) {
    p.bytes = request("GET", "/nowhere", version, connection_line, "", false, random);
    p.status = 404;
    p.body = "404 page not found\n";
    return p;
  }
  if (pick < 11) {
    // A HEAD request brings no body: an empty one to decode.
    p.bytes = request("HEAD", "/temp", version, connection_line, "", false, random);
    p.status = 500;
    p.head = true;
    p.failure = "EOF";
    return p;
  }
  const std::uint64_t s = sequence++;
  p.sequence = s;
  std::string body;
  std::string extra(connection_line);
  if (pick < 75) {
    const int form = static_cast<int>(s % 6);
    body = valid_body(form, temperature_of(client, s), humidity_of(s), random);
    p.status = program.accepted_status;
    p.owed = Owed::reading_line;
    // The decoder reads these to their end, so the connection stays open after the interim.
    if (http11 && !use_chunked && form != 3 && random() % 8 == 0) {
      extra += "Expect: 100-continue\r\n";
      p.interim = true;
    }
  } else {
    p.status = 500;
    p.body = "Internal Server Error\n";
    switch (s % 4) {
      case 0: p.failure = "EOF"; break;
      case 1: body = R"({"temperature_c": 2)"; p.failure = "unexpected EOF"; break;
      case 2:
        body = "hello";
        p.failure = "invalid character 'h' looking for beginning of value";
        break;
      default:
        body = R"({"humidity_p": )" + out_of_range_number(client, s) + "}";
        p.owed = Owed::failure_text;
        break;
    }
  }
  p.bytes = request("POST", "/temp", version, extra, body, use_chunked, random);
  return p;
}

// A request of a connection, with the "Connection" line its reply must carry: "close" when an
// HTTP/1.1 request asks for it, "keep-alive" for an HTTP/1.0 one that asks for that and gets a
// length, none otherwise.
Planned plan_request(const Target& program, int client, std::uint64_t& sequence,
                     std::string_view version, std::string_view connection_line,
                     std::mt19937& random) {
  Planned p = plan_body(program, client, sequence, version, connection_line, random);
  if (connection_line == "Connection: close\r\n") p.connection = "close";
  if (connection_line == "Connection: keep-alive\r\n" && !p.closes) p.connection = "keep-alive";
  return p;
}

// Broken chunk framing: the body stream's error is the decode failure, and the connection ends.
Planned plan_broken_chunks() {
  Planned p;
  p.bytes = "POST /temp HTTP/1.1\r\nHost: climora\r\nTransfer-Encoding: chunked\r\n\r\n"
            "zz\r\n{}\r\n0\r\n\r\n";
  p.status = 500;
  p.body = "Internal Server Error\n";
  p.failure = "malformed chunked encoding";
  p.send_whole = true;
  p.closes = true;
  p.connection = "close";
  return p;
}

// Sends `bytes` in one to four pieces, so that heads, bodies and chunk lines arrive split.
bool send_in_pieces(wire::Client& client, std::string_view bytes, std::mt19937& random) {
  for (unsigned pieces = 1 + random() % 4; pieces > 1 && bytes.size() > 1; --pieces) {
    const std::size_t size = 1 + random() % (bytes.size() - 1);
    if (!client.send(bytes.substr(0, size))) return false;
    bytes.remove_prefix(size);
    std::this_thread::yield();
  }
  return client.send(bytes);
}

// Reads the reply to `p` (after its interim reply, if one is due) and checks it.
void read_and_check(wire::Client& connection, const Planned& p, std::string_view version,
                    Tally& tally) {
  if (p.interim) {
    const wire::Reply interim = connection.read_reply(reply_timeout);
    if (interim.status != 100) {
      tally.problem("no interim reply to: " + p.bytes.substr(0, 120) + " got: " + interim.raw);
      return;
    }
  }
  const wire::Reply reply = connection.read_reply(reply_timeout, p.head);
  if (!reply.complete) {
    tally.problem("no whole reply to: " + p.bytes.substr(0, 120) + " got: " + reply.raw);
    return;
  }
  const bool body_ok = p.body_prefix ? reply.body.starts_with(p.body) : reply.body == p.body;
  if (reply.status != p.status || !body_ok || reply.version != version ||
      reply.header("Connection") != p.connection || !reply.header("Date")) {
    tally.problem("reply " + reply.raw.substr(0, 300) + " to: " + p.bytes.substr(0, 120));
    return;
  }
  ++tally.requests;
  if (p.owed != Owed::nothing) {
    if (tally.owed.size() <= p.sequence) tally.owed.resize(p.sequence + 1, Owed::nothing);
    tally.owed[p.sequence] = p.owed;
  }
  if (!p.failure.empty()) ++tally.failures[p.failure];
}

// One connection: a few requests over HTTP/1.1 (kept open, sometimes closed by the last one),
// HTTP/1.0 with keep-alive, or a single HTTP/1.0 request; sent one by one or all at once.
void run_connection(const Target& program, int client, std::uint64_t& sequence,
                    std::mt19937& random, Tally& tally) {
  wire::Client connection = wire::Client::connect(random() % 4 == 0 ? "::1" : "127.0.0.1");
  if (!connection.ok()) {
    tally.problem("connect failed");
    return;
  }
  // Pieces of a request go out at once rather than waiting for the server's acknowledgement.
  const int on = 1;
  ::setsockopt(connection.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const unsigned mode = random() % 10;
  const std::string_view version = mode < 6 ? "HTTP/1.1" : "HTTP/1.0";
  const bool keep_alive_10 = mode >= 8;
  const std::size_t count = mode < 6 ? 1 + random() % 8 : keep_alive_10 ? 1 + random() % 4 : 1;
  const bool pipelined = random() % 2 == 0;
  const bool close_last = mode < 6 && random() % 10 == 0;

  std::vector<Planned> planned;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view connection_line;
    if (keep_alive_10) connection_line = "Connection: keep-alive\r\n";
    if (close_last && i + 1 == count) connection_line = "Connection: close\r\n";
    planned.push_back(plan_request(program, client, sequence, version, connection_line, random));
    if (planned.back().closes) break;
  }
  if (mode < 6 && !close_last && !planned.back().closes && random() % 20 == 0) {
    planned.push_back(plan_broken_chunks());
  }
  auto timed = [&](auto&& exchange) {
    const Clock::time_point start = Clock::now();
    exchange();
    tally.longest_wait = std::max(tally.longest_wait, Clock::now() - start);
  };
  if (pipelined) {
    std::string all;
    for (const Planned& p : planned) {
      if (!p.send_whole) all += p.bytes;
    }
    timed([&] {
      bool sent = send_in_pieces(connection, all, random);
      if (planned.back().send_whole) sent = sent && connection.send(planned.back().bytes);
      if (!sent) tally.problem("send failed");
      for (const Planned& p : planned) read_and_check(connection, p, version, tally);
    });
  } else {
    for (const Planned& p : planned) {
      timed([&] {
        const bool sent =
            p.send_whole ? connection.send(p.bytes) : send_in_pieces(connection, p.bytes, random);
        if (!sent) tally.problem("send failed");
        read_and_check(connection, p, version, tally);
      });
    }
  }
}

// ---- Scrapes -------------------------------------------------------------------------------

// One scrape of "/metrics" in one of its forms; the reply, or an incomplete one.
wire::Reply scrape_once(wire::Client& connection, unsigned kind) {
  if (kind == 5) {
    // HTTP/1.0: the body runs to the close, on a connection of its own.
    wire::Client once = wire::Client::connect();
    if (!once.send("GET /metrics HTTP/1.0\r\n\r\n")) return {};
    const std::string bytes = once.read_until_close(reply_timeout);
    wire::Reply reply;
    if (wire::parse_reply(bytes, false, true, reply) == 0) return {};
    return reply;
  }
  std::string method = kind == 4 ? "HEAD" : "GET";
  std::string extra;
  if (kind < 3) extra = "Accept-Encoding: gzip\r\n";
  if (kind == 3) {
    extra = "Accept: application/vnd.google.protobuf;"
            "proto=io.prometheus.client.MetricFamily;encoding=delimited\r\n";
  }
  if (!connection.send(method + " /metrics HTTP/1.1\r\nHost: climora\r\n" + extra + "\r\n")) {
    return {};
  }
  return connection.read_reply(reply_timeout, kind == 4);
}

// Scrapes in every form: gzip, protocol buffers, HEAD, HTTP/1.0, and text, whose gauge values
// are kept.
void run_scrapes(Clock::time_point end, std::mt19937& random, Tally& tally) {
  while (Clock::now() < end) {
    wire::Client connection = wire::Client::connect();
    for (int i = 0; i < 20 && Clock::now() < end; ++i) {
      const unsigned kind = random() % 10;
      const Clock::time_point start = Clock::now();
      const wire::Reply reply = scrape_once(connection, kind);
      tally.longest_wait = std::max(tally.longest_wait, Clock::now() - start);
      if (!reply.complete || reply.status != 200) {
        tally.problem("scrape of kind " + std::to_string(kind) + ": " + reply.status_line);
        break;
      }
      ++tally.scrapes;
      if (kind > 5) {
        const std::optional<double> t = sample(reply.body, "temperature_in_celsius");
        const std::optional<double> h = sample(reply.body, "humidity_percentage");
        if (!t || !h) tally.problem("scrape without the gauges");
        else tally.scraped.emplace_back(*t, *h);
      }
    }
  }
}

// ---- Standard output -----------------------------------------------------------------------

// The decode-failure texts that every client may owe many times over.
const std::set<std::string>& fixed_failures() {
  static const std::set<std::string> texts = {
      "EOF", "unexpected EOF", "invalid character 'h' looking for beginning of value",
      "malformed chunked encoding"};
  return texts;
}

// What standard output held, against what the clients were owed. Fed as the output streams
// past, so that a long run keeps only these counts.
struct OutputCount {
  // seen[c][s]: how often client c's s-th request left its text.
  std::vector<std::vector<std::uint8_t>> seen =
      std::vector<std::vector<std::uint8_t>>(posting_clients);
  std::map<std::string, std::uint64_t> failures;  // fixed texts
  std::vector<std::string> broken;                // texts that are none of ours, or cut
  std::uint64_t texts = 0;                        // texts counted, broken ones included
  std::string carry;                              // the start of a line still to come

  void mark(long client, std::uint64_t s, std::string_view text) {
    if (client < 0 || client >= static_cast<long>(seen.size())) return refuse(text);
    std::vector<std::uint8_t>& of_client = seen[static_cast<std::size_t>(client)];
    if (of_client.size() <= s) of_client.resize(s + 1, 0);
    if (of_client[s] < 255) ++of_client[s];
    ++texts;
  }
  void refuse(std::string_view text) {
    if (broken.size() < 20) broken.emplace_back(text.substr(0, 200));
    ++texts;
  }
};

// A reading line, whole and exactly as its client's numbers print.
void count_reading(std::string_view line, OutputCount& count) {
  long t = -1;
  long h = -1;
  if (std::sscanf(std::string(line).c_str(), "{Temperature:%ld Humidity:%ld}", &t, &h) != 2 ||
      t < 0 || h < 0 || h >= 100000) {
    return count.refuse(line);
  }
  const long client = t / 1000;
  const std::uint64_t s = static_cast<std::uint64_t>(t % 1000) * 100000 +
                          static_cast<std::uint64_t>(h);
  if (reading_line(static_cast<int>(client), s) != line) return count.refuse(line);
  count.mark(client, s, line);
}

void count_failure(std::string_view error, OutputCount& count) {
  if (fixed_failures().contains(std::string(error))) {
    ++count.failures[std::string(error)];
    ++count.texts;
    return;
  }
  if (!error.starts_with(type_error_prefix)) return count.refuse(error);
  std::string_view number = error.substr(type_error_prefix.size());
  number = number.substr(0, number.find(' '));
  std::string_view digits = number;
  if (!digits.starts_with("1.") || !digits.ends_with("e39")) return count.refuse(error);
  digits.remove_prefix(2);
  digits.remove_suffix(3);
  if (digits.starts_with(long_number_padding)) digits.remove_prefix(long_number_padding.size());
  unsigned long long id = 0;
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (failure != std::errc() || end != digits.data() + digits.size()) return count.refuse(error);
  const long client = static_cast<long>(id / 1'000'000'000ULL);
  const std::uint64_t s = id % 1'000'000'000ULL;
  if (out_of_range_number(static_cast<int>(client), s) != number) return count.refuse(error);
  count.mark(client, s, error);
}

// One line of standard output: a reading line ends its line; decode-failure texts may stand
// before it (or end with a line feed of their own).
void count_line(std::string_view line, OutputCount& count) {
  while (line.starts_with(failure_prefix)) {
    line.remove_prefix(failure_prefix.size());
    const std::size_t next = std::min(line.find(failure_prefix), line.find("{Temperature:"));
    count_failure(line.substr(0, next), count);
    line.remove_prefix(std::min(next, line.size()));
  }
  if (!line.empty()) count_reading(line, count);
}

// The next piece of standard output, cut anywhere.
void count_piece(std::string_view piece, OutputCount& count) {
  count.carry.append(piece);
  const std::string_view text = count.carry;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    count_line(text.substr(start, end - start), count);
  }
  count.carry.erase(0, start);
}

// The end of standard output: the last text must have ended its line.
void count_end(OutputCount& count) {
  if (!count.carry.empty()) count.refuse(count.carry);
  count.carry.clear();
}

OutputCount count_output(std::string_view out) {
  OutputCount count;
  count_piece(out, count);
  count_end(count);
  return count;
}

// ---- The run -------------------------------------------------------------------------------

// Counts a file in pieces, without holding all of it.
OutputCount count_file(const std::string& path) {
  OutputCount count;
  std::ifstream in(path, std::ios::binary);
  std::string piece(1 << 20, '\0');
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    count_piece(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())), count);
  }
  count_end(count);
  return count;
}

// Counts what arrives on a pipe's reading end while the soak runs, on a thread of its own: the
// reader never stalls the program's writes, and keeps counts rather than the text. Once told
// how many texts are owed, it stops when it has them or when nothing more comes for 10 s.
struct PipeCounter {
  int read_end = -1;
  OutputCount count;
  std::atomic<std::uint64_t> owed{UINT64_MAX};
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      std::string buffer(1 << 16, '\0');
      for (int quiet_ms = 0; count.texts < owed.load() && quiet_ms < 10000;) {
        pollfd ready{read_end, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
          if (owed.load() != UINT64_MAX) quiet_ms += 100;
          continue;
        }
        const ssize_t got = ::read(read_end, buffer.data(), buffer.size());
        if (got <= 0) break;
        quiet_ms = 0;
        count_piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)), count);
      }
    });
  }
  // The counts, once the owed texts are in.
  OutputCount& finish(std::uint64_t texts_owed) {
    owed = texts_owed;
    thread.join();
    return count;
  }
};

struct SoakRun {
  std::vector<Tally> clients;  // the posting clients, then the scrapers
  long warm_rss_kib = 0;
  std::vector<long> rss_series_kib;  // every 5 s after the warm-up
  long end_rss_kib = 0;
  long peak_rss_kib = 0;
};

SoakRun soak(const Target& program, wire::Program& server) {
  SoakRun run;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(soak_seconds);
  const Clock::time_point warm = start + std::chrono::seconds(std::max(2, soak_seconds / 6));
  std::vector<Tally> tallies(posting_clients + scraping_clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < posting_clients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(c) * 7919u + 1u);
      std::uint64_t sequence = 0;
      while (Clock::now() < end) run_connection(program, c, sequence, random, tallies[c]);
    });
  }
  if (program.exporter) {
    for (int c = 0; c < scraping_clients; ++c) {
      threads.emplace_back([&, c] {
        std::mt19937 random(static_cast<unsigned>(c) + 100u);
        run_scrapes(end, random, tallies[posting_clients + c]);
      });
    }
  }
  std::this_thread::sleep_until(warm);
  run.warm_rss_kib = status_kib(server.pid(), "VmRSS:");
  // A reading every few seconds for the record; the last while the clients are still at it.
  for (Clock::time_point next = warm + std::chrono::seconds(5); next < end - milliseconds(500);
       next += std::chrono::seconds(5)) {
    std::this_thread::sleep_until(next);
    run.rss_series_kib.push_back(status_kib(server.pid(), "VmRSS:"));
  }
  std::this_thread::sleep_until(end - milliseconds(500));
  run.end_rss_kib = status_kib(server.pid(), "VmRSS:");
  for (std::thread& t : threads) t.join();
  run.peak_rss_kib = status_kib(server.pid(), "VmHWM:");
  run.clients = std::move(tallies);
  return run;
}

// Every text owed stands once; nothing else stands there.
void check_output(const SoakRun& run, const OutputCount& count) {
  EXPECT_TRUE(count.broken.empty()) << count.broken.size() << " cut or unknown texts, first: "
                                    << (count.broken.empty() ? "" : count.broken[0]);
  std::uint64_t owed = 0;
  std::uint64_t lost = 0;
  std::uint64_t doubled = 0;
  std::uint64_t unowed = 0;
  std::map<std::string, std::uint64_t> failures;
  for (int c = 0; c < posting_clients; ++c) {
    const std::vector<Owed>& to = run.clients[c].owed;
    const std::vector<std::uint8_t>& seen = count.seen[c];
    for (std::size_t s = 0; s < std::max(to.size(), seen.size()); ++s) {
      const bool is_owed = s < to.size() && to[s] != Owed::nothing;
      const unsigned times = s < seen.size() ? seen[s] : 0;
      owed += is_owed;
      if (is_owed && times == 0) ++lost;
      if (times > 1) doubled += times - 1;
      if (!is_owed && times > 0) unowed += times;
    }
    for (const auto& [text, times] : run.clients[c].failures) failures[text] += times;
  }
  EXPECT_EQ(lost, 0u) << "owed texts missing from standard output";
  EXPECT_EQ(doubled, 0u) << "texts written more than once";
  EXPECT_EQ(unowed, 0u) << "texts no reply accounted for";
  EXPECT_EQ(count.failures, failures);
  std::uint64_t fixed_owed = 0;
  for (const auto& [text, times] : failures) fixed_owed += times;
  std::printf("soak: %llu texts owed to standard output; lost %llu\n",
              static_cast<unsigned long long>(owed + fixed_owed),
              static_cast<unsigned long long>(lost));
}

std::uint64_t owed_texts(const SoakRun& run) {
  std::uint64_t owed = 0;
  for (const Tally& client : run.clients) {
    owed += static_cast<std::uint64_t>(std::count_if(
        client.owed.begin(), client.owed.end(), [](Owed o) { return o != Owed::nothing; }));
    for (const auto& [text, times] : client.failures) owed += times;
  }
  return owed;
}

// Sums over the clients.
struct Totals {
  std::uint64_t requests = 0;
  std::uint64_t scrapes = 0;
  Clock::duration longest_wait{};
};

Totals totals(const SoakRun& run) {
  Totals sum;
  for (const Tally& client : run.clients) {
    sum.requests += client.requests;
    sum.scrapes += client.scrapes;
    sum.longest_wait = std::max(sum.longest_wait, client.longest_wait);
  }
  return sum;
}

void report(std::string_view name, const SoakRun& run) {
  const Totals sum = totals(run);
  const long long longest_ms =
      std::chrono::duration_cast<milliseconds>(sum.longest_wait).count();
  std::printf("soak: %.*s for %d s: %llu requests answered as expected, %llu scrapes; longest "
              "wait for a reply %lld ms; RSS %ld KiB after warm-up, %ld KiB at the end, peak "
              "%ld KiB\n",
              static_cast<int>(name.size()), name.data(), soak_seconds,
              static_cast<unsigned long long>(sum.requests),
              static_cast<unsigned long long>(sum.scrapes), longest_ms, run.warm_rss_kib,
              run.end_rss_kib, run.peak_rss_kib);
  std::printf("soak: RSS every 5 s after warm-up (KiB):");
  for (long kib : run.rss_series_kib) std::printf(" %ld", kib);
  std::printf("\n");
  ::testing::Test::RecordProperty("requests", std::to_string(sum.requests));
  ::testing::Test::RecordProperty("longest_wait_ms", std::to_string(longest_ms));
}

void check_run(const SoakRun& run, const wire::Program& server) {
  for (const Tally& client : run.clients) {
    for (const std::string& problem : client.problems) ADD_FAILURE() << problem;
  }
  EXPECT_GT(totals(run).requests, 0u);
  if (check_memory) {
    // Thread stacks and allocator arenas settle during the warm-up; after it, no growth beyond
    // a margin for the allocator's slack.
    EXPECT_LE(run.end_rss_kib, run.warm_rss_kib + std::max(run.warm_rss_kib / 2, 16L * 1024))
        << "resident memory grew from " << run.warm_rss_kib << " KiB to " << run.end_rss_kib;
  }
  EXPECT_EQ(server.stderr_text(), "");
}

TEST(Soak, Receiver) {
  const Target program{"climora", 202, false};
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const int write_end = pipe_ends[1];
  wire::Options options;
  options.before_exec = [write_end] { ::dup2(write_end, STDOUT_FILENO); };
  wire::Program climora = wire::Program::start(program.name, std::move(options));
  ::close(write_end);
  PipeCounter counter;
  counter.read_end = pipe_ends[0];
  counter.start();
  if (!climora.wait_for_port()) {
    ADD_FAILURE() << climora.stderr_text();
    counter.finish(0);
    ::close(pipe_ends[0]);
    return;
  }
  const SoakRun run = soak(program, climora);
  report(program.name, run);
  check_run(run, climora);
  // Every text was written before its reply left; the counter may still be catching up.
  check_output(run, counter.finish(owed_texts(run)));
  ::close(pipe_ends[0]);
  EXPECT_TRUE(climora.running());
}

// Temperatures and humidities of the accepted readings.
struct AcceptedValues {
  std::set<double> temperatures;
  std::vector<bool> humidities = std::vector<bool>(100000, false);

  bool has_temperature(double t) const { return temperatures.contains(t); }
  bool has_humidity(double h) const {
    return h >= 0 && h < 100000 && h == static_cast<double>(static_cast<long>(h)) &&
           humidities[static_cast<std::size_t>(h)];
  }
};

AcceptedValues accepted_values(const SoakRun& run) {
  AcceptedValues values;
  for (int c = 0; c < posting_clients; ++c) {
    const std::vector<Owed>& owed = run.clients[c].owed;
    for (std::size_t s = 0; s < owed.size(); ++s) {
      if (owed[s] != Owed::reading_line) continue;
      values.temperatures.insert(static_cast<double>(temperature_of(c, s)));
      values.humidities[static_cast<std::size_t>(humidity_of(s))] = true;
    }
  }
  return values;
}

// The exporter's standard output is a regular file, the other way the writer keeps texts whole.
TEST(Soak, ExporterWithScrapes) {
  const Target program{"climora-exporter", 200, true};
  const std::string out_path =
      ::testing::TempDir() + "climora-soak-stdout-" + std::to_string(::getpid());
  wire::Options options;
  options.before_exec = [&out_path] {
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
  };
  wire::Program exporter = wire::Program::start(program.name, std::move(options));
  ASSERT_TRUE(exporter.wait_for_port()) << exporter.stderr_text();
  const SoakRun run = soak(program, exporter);
  report(program.name, run);
  check_run(run, exporter);
  check_output(run, count_file(out_path));
  ::unlink(out_path.c_str());

  // The scrape counter counts every finished scrape; the gauges only ever held values of
  // accepted readings (or their first 0), each gauge by itself.
  const wire::Reply last = wire::exchange("GET /metrics HTTP/1.1\r\nHost: climora\r\n\r\n");
  ASSERT_EQ(last.status, 200);
  EXPECT_EQ(sample(last.body, "scrape_requests_total{code=\"200\"}"),
            static_cast<double>(totals(run).scrapes));
  const AcceptedValues accepted = accepted_values(run);
  std::size_t foreign = 0;
  for (const Tally& client : run.clients) {
    for (const auto& [t, h] : client.scraped) {
      if (!(t == 0 || accepted.has_temperature(t)) || !(h == 0 || accepted.has_humidity(h))) {
        ++foreign;
      }
    }
  }
  EXPECT_EQ(foreign, 0u) << "scrapes showed gauge values no accepted reading carried";
  const std::optional<double> t = sample(last.body, "temperature_in_celsius");
  const std::optional<double> h = sample(last.body, "humidity_percentage");
  ASSERT_TRUE(t && h);
  EXPECT_TRUE(accepted.has_temperature(*t) && accepted.has_humidity(*h)) << *t << " " << *h;
  EXPECT_TRUE(exporter.running());
}

}  // namespace

namespace {

// The count that the soak's verdict rests on finds texts cut, run together, doubled or unknown.
TEST(SoakOutputCount, FindsCutAndForeignTexts) {
  struct Case {
    const char* name;
    std::string out;
    std::size_t broken;
    unsigned seen;  // how often client 3's request 7 was counted
  };
  const std::string r = reading_line(3, 7) + "\n";
  const std::string f = std::string(failure_prefix) + "EOF\n";
  const std::string cut = reading_line(3, 7).substr(0, 10);
  const std::vector<Case> cases = {
      {"whole", f + r, 0, 1},
      {"failure run on into the line", std::string(failure_prefix) + "EOF" + r, 0, 1},
      {"doubled", r + r, 0, 2},
      {"cut into by another text", cut + f + r.substr(10), 2, 0},
      {"line without its end", f + reading_line(3, 7), 1, 0},
      {"unknown failure", std::string(failure_prefix) + "nonsense\n" + r, 1, 1},
      {"numbers that aren't ours", "{Temperature:3007 Humidity:0.5}\n", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OutputCount count = count_output(c.out);
    EXPECT_EQ(count.broken.size(), c.broken);
    const std::vector<std::uint8_t>& of_client = count.seen[3];
    EXPECT_EQ(of_client.size() > 7 ? of_client[7] : 0u, c.seen);
  }
}

}  // namespace
