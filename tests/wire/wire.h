// Support for wire tests: start a built program, talk raw HTTP to it on port 8080, watch its
// output and its end.
//
// Link a wire test binary against `wire_support` instead of GTest::gtest_main. Its main puts the
// test process in a network namespace of its own (with "lo" up) before any test runs, so each
// test process has port 8080 to itself and `ctest -j` runs wire tests in parallel. Where no
// namespace can be made, it falls back to the host network and holds an exclusive lock on
// /tmp/climora-wire-tests.lock for the whole run, so wire tests then run one at a time.
//
//   TEST(Receiver, TakesAReading) {
//     wire::Program climora = wire::Program::start("climora");
//     ASSERT_TRUE(climora.wait_for_port());
//     wire::Client client = wire::Client::connect();
//     client.send("POST /temp HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
//     wire::Reply reply = client.read_reply();
//     EXPECT_EQ(reply.status, 202);
//     EXPECT_TRUE(climora.wait_for_stdout("{Temperature:0 Humidity:0}\n"));
//   }
//
// Programs are found in CLIMORA_BIN_DIR. Every wait has a time-out (default 5 s) so a broken
// server fails a test instead of hanging it; time-outs are never what a test asserts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace wire {

using Duration = std::chrono::milliseconds;
inline constexpr Duration default_timeout{5000};
inline constexpr int service_port = 8080;

// How the test process reached its network: a namespace of its own, or the host's.
enum class Network { own_namespace, host };
// Set by the wire main before the tests run.
[[nodiscard]] Network network();

// Full path of a built program: CLIMORA_BIN_DIR "/" name.
[[nodiscard]] std::string program_path(std::string_view name);

// ---- Programs -----------------------------------------------------------------------------

// What the program's standard output is.
enum class Stdout {
  captured,     // a pipe read into the Program (stdout_text, wait_for_stdout)
  unread_pipe,  // a pipe nobody reads: writes block once it is full
  closed_pipe,  // a pipe whose reading end is closed: a write raises the broken-pipe signal
};

struct Options {
  std::vector<std::string> arguments;  // after the program name
  // Environment changes: {name, value} sets, {name, nullopt} removes. The rest is inherited.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  Stdout stdout_mode = Stdout::captured;
  // Runs in the child between fork and exec (ignore a signal, set a limit, change user). Keep it
  // to plain system calls.
  std::function<void()> before_exec;
};

// How a program ended.
struct Exit {
  bool exited = false;  // true: `code` holds the exit status; false: killed by `signal`
  int code = 0;
  int signal = 0;
};

// A started program. Stdout (when captured) and stderr are read into the Program by a thread of
// its own as they arrive. The destructor kills the program (SIGKILL) if it still runs and reaps it.
class Program {
 public:
  // Starts CLIMORA_BIN_DIR/name. A start that fails (no such program) fails the test at once
  // and gives a Program that has already exited with code 127.
  static Program start(std::string_view name, Options options = {});

  Program(Program&&) noexcept;
  Program& operator=(Program&&) noexcept;
  ~Program();

  [[nodiscard]] pid_t pid() const;

  // Waits until 127.0.0.1:`port` accepts a connection (the probe connection is closed at once).
  // False when the program ends first or the time runs out.
  [[nodiscard]] bool wait_for_port(int port = service_port, Duration timeout = default_timeout);

  // Everything the program has written so far: what still sits in the pipe is read first, so a
  // log line written before a reply is there once the reply has arrived.
  [[nodiscard]] std::string stdout_text() const;
  [[nodiscard]] std::string stderr_text() const;
  // Waits until the text written so far contains `text`.
  [[nodiscard]] bool wait_for_stdout(std::string_view text, Duration timeout = default_timeout);
  [[nodiscard]] bool wait_for_stderr(std::string_view text, Duration timeout = default_timeout);
  // Waits until stderr holds at least `count` line feeds.
  [[nodiscard]] bool wait_for_stderr_lines(std::size_t count, Duration timeout = default_timeout);

  // Sends a signal.
  void signal(int signal_number) const;
  // Waits for the end; nullopt when it still runs after `timeout`. Once it has ended, output
  // still in the pipes has been read (stdout_text is complete).
  [[nodiscard]] std::optional<Exit> wait_exit(Duration timeout = default_timeout);
  // True when it has not ended (a non-blocking check).
  [[nodiscard]] bool running();

 private:
  struct State;
  explicit Program(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ---- Raw client ---------------------------------------------------------------------------

// One reply as read from the wire.
struct Reply {
  bool complete = false;         // a whole reply was read (false: closed or timed out early)
  std::string raw;               // the bytes of this reply exactly as received
  std::string status_line;       // without the line end
  std::string version;           // "HTTP/1.1"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;              // chunked coding removed
  bool chunked = false;

  // The first header of that name (ASCII case ignored), or nullopt.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// What a read found when it stopped.
enum class Closed { no, eof, reset, timeout };

// A client connection. The destructor closes it.
class Client {
 public:
  // Connects to host ("127.0.0.1", "::1") and port; an empty Client (ok() false) on failure.
  static Client connect(std::string_view host = "127.0.0.1", int port = service_port);

  Client() = default;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }

  // Sends all of `bytes`; false when the connection fails.
  bool send(std::string_view bytes);
  // Half-close: no more bytes from us.
  void shutdown_write();
  // Closes with SO_LINGER 0, so the server's side sees a reset.
  void reset();

  // Reads one reply. A reply to HEAD has no body: pass head = true. Bytes after the reply stay
  // buffered for the next call, so pipelined replies can be read one by one.
  [[nodiscard]] Reply read_reply(Duration timeout = default_timeout, bool head = false);
  // Reads `count` replies in turn (stops early at the first incomplete one).
  [[nodiscard]] std::vector<Reply> read_replies(std::size_t count,
                                                Duration timeout = default_timeout);
  // Reads until the server closes or the time runs out; returns the bytes (buffered ones first).
  [[nodiscard]] std::string read_until_close(Duration timeout = default_timeout);
  // How the last read ended; after read_until_close: eof, reset or timeout.
  [[nodiscard]] Closed closed() const { return closed_; }
  // Waits up to `timeout` for the server to close: true on end of stream or reset. Bytes that
  // arrive meanwhile are kept.
  [[nodiscard]] bool wait_closed(Duration timeout = default_timeout);

 private:
  explicit Client(int fd) : fd_(fd) {}
  // Reads more into buffer_; false when the connection ended or the deadline passed.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  Closed closed_ = Closed::no;
};

// `raw` with each "Date: <IMF-fixdate>\r\n" line replaced by "Date: *\r\n", so replies compare
// exactly against a literal.
[[nodiscard]] std::string masked_date(std::string_view raw);

// Connects, sends `request` and reads one reply.
[[nodiscard]] Reply exchange(std::string_view request, std::string_view host = "127.0.0.1");

// Parses a complete reply at the start of `bytes`: the length consumed, 0 when more is needed.
// A reply without Content-Length or chunked coding ends at the close, so it needs `at_end`.
std::size_t parse_reply(std::string_view bytes, bool head, bool at_end, Reply& out);

}  // namespace wire
