// The listener on the wire, through the built receiver: opening the port, both address families,
// signals, running out of descriptors and threads.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/wire/wire.h"

namespace {

using wire::Duration;

constexpr std::string_view not_found_request = "GET /nothing HTTP/1.1\r\nHost: climora\r\n\r\n";

// The messages of server log lines, each checked for its "YYYY/MM/DD HH:MM:SS " stamp.
std::vector<std::string> log_messages(const std::string& text) {
  static const std::regex stamp("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ");
  std::vector<std::string> messages;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    EXPECT_TRUE(line.size() >= 20 && std::regex_match(line.substr(0, 20), stamp)) << line;
    messages.push_back(line.size() >= 20 ? line.substr(20) : line);
    at = end + 1;
  }
  return messages;
}

wire::Program start_climora(wire::Options options = {}) {
  wire::Program climora = wire::Program::start("climora", std::move(options));
  EXPECT_TRUE(climora.wait_for_port()) << climora.stderr_text();
  return climora;
}

// The receiver answers a path it doesn't hold: proof that a connection was served.
bool serves(std::string_view host = "127.0.0.1") {
  const wire::Reply reply = wire::exchange(not_found_request, host);
  return reply.complete && reply.status == 404;
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++found;
  }
  return found;
}

// Descriptors open in `pid`, once only the listening socket is left among its sockets (the port
// probe's connection may still be closing).
int open_descriptors_when_idle(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int all = 0;
    int sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      ++all;
      std::error_code ignored;
      if (std::filesystem::read_symlink(entry.path(), ignored).string().rfind("socket:", 0) == 0) {
        ++sockets;
      }
    }
    if (sockets == 1) return all;
    std::this_thread::sleep_for(Duration{5});
  }
  ADD_FAILURE() << "connections of " << pid << " never closed";
  return 0;
}

void set_limit(pid_t pid, int resource, rlim_t value) {
  const rlimit limit{value, value};
  ASSERT_EQ(::prlimit(pid, static_cast<__rlimit_resource>(resource), &limit, nullptr), 0)
      << std::strerror(errno);
}

TEST(ListenerWire, SecondCopyFindsThePortTakenAndSaysSo) {
  wire::Program first = start_climora();
  wire::Program second = wire::Program::start("climora");
  const std::optional<wire::Exit> end = second.wait_exit();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 1);
  EXPECT_EQ(second.stdout_text(), "");
  EXPECT_EQ(log_messages(second.stderr_text()),
            std::vector<std::string>{"listen tcp 0.0.0.0:8080: bind: address already in use"});
  EXPECT_TRUE(serves());
}

TEST(ListenerWire, ServesIPv4AndIPv6Clients) {
  wire::Program climora = start_climora();
  EXPECT_TRUE(serves("127.0.0.1"));
  EXPECT_TRUE(serves("::1"));
}

TEST(ListenerWire, IgnoresArgumentsAndWritesNothingAtStart) {
  wire::Options options;
  options.arguments = {"--port", "9090", "-h", ""};
  wire::Program climora = start_climora(std::move(options));
  EXPECT_TRUE(serves());
  EXPECT_EQ(climora.stdout_text(), "");
  EXPECT_EQ(climora.stderr_text(), "");
}

// Each signal against a process started with it ignored (or blocked), or with the default.
TEST(ListenerWire, SignalsEndOrSpareTheProcess) {
  enum class Start { default_action, ignored, blocked };
  struct Case {
    const char* name;
    int signal_number;
    Start start;
    int killed_by;  // 0: keeps serving
  };
  const Case cases[] = {
      {"TERM", SIGTERM, Start::default_action, SIGTERM},
      {"TERM ignored at start", SIGTERM, Start::ignored, SIGTERM},
      {"TERM blocked at start", SIGTERM, Start::blocked, SIGTERM},
      {"INT", SIGINT, Start::default_action, SIGINT},
      {"INT ignored at start", SIGINT, Start::ignored, 0},
      {"HUP", SIGHUP, Start::default_action, SIGHUP},
      {"HUP ignored at start", SIGHUP, Start::ignored, 0},
      {"USR1", SIGUSR1, Start::default_action, 0},
      {"USR2", SIGUSR2, Start::default_action, 0},
      {"ALRM", SIGALRM, Start::default_action, 0},
      {"VTALRM", SIGVTALRM, Start::default_action, 0},
      {"XCPU", SIGXCPU, Start::default_action, 0},
      {"XFSZ", SIGXFSZ, Start::default_action, 0},
      {"IO", SIGIO, Start::default_action, 0},
      {"PWR", SIGPWR, Start::default_action, 0},
      {"RTMIN", SIGRTMIN, Start::default_action, 0},
      {"RTMAX", SIGRTMAX, Start::default_action, 0},
      {"PIPE", SIGPIPE, Start::default_action, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Options options;
    const int s = c.signal_number;
    if (c.start == Start::ignored) options.before_exec = [s] { ::signal(s, SIG_IGN); };
    if (c.start == Start::blocked) {
      options.before_exec = [s] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, s);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
      };
    }
    wire::Program climora = start_climora(std::move(options));
    climora.signal(s);
    if (c.killed_by != 0) {
      const std::optional<wire::Exit> end = climora.wait_exit();
      ASSERT_TRUE(end);
      EXPECT_FALSE(end->exited);
      EXPECT_EQ(end->signal, c.killed_by);
    } else {
      // A signal is handled before the process runs on; a served request after it shows it lived.
      EXPECT_TRUE(serves());
      EXPECT_TRUE(climora.running());
    }
    EXPECT_EQ(climora.stdout_text(), "");
    EXPECT_EQ(climora.stderr_text(), "");
  }
}

// Quit and abort write a thread report naming the signal, then exit with status 2.
TEST(ListenerWire, QuitAndAbortReportThreadsAndExitTwo) {
  const std::pair<int, std::string> cases[] = {{SIGQUIT, "SIGQUIT: quit\n"},
                                               {SIGABRT, "SIGABRT: abort\n"}};
  for (const auto& [signal_number, first_line] : cases) {
    SCOPED_TRACE(first_line);
    wire::Program climora = start_climora();
    // Served once and kept open: their threads have started and named themselves.
    wire::Client idle[2] = {wire::Client::connect(), wire::Client::connect()};
    for (wire::Client& client : idle) {
      ASSERT_TRUE(client.send(not_found_request));
      ASSERT_EQ(client.read_reply().status, 404);
    }
    climora.signal(signal_number);
    const std::optional<wire::Exit> end = climora.wait_exit();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 2);
    const std::string report = climora.stderr_text();
    EXPECT_EQ(report.rfind(first_line, 0), 0u) << report;
    EXPECT_NE(report.find("[serving loop]"), std::string::npos) << report;
    // The two idle connections at least; the port probe's may still be closing.
    EXPECT_GE(count(report, " (connection): "), 2u) << report;
    EXPECT_EQ(climora.stdout_text(), "");
  }
}

TEST(ListenerWire, TerminateDuringARequestSendsNoReply) {
  wire::Program climora = start_climora();
  wire::Client client = wire::Client::connect();
  // The handler waits for the rest of the body when the signal comes.
  ASSERT_TRUE(client.send(
      "POST /temp HTTP/1.1\r\nHost: climora\r\nContent-Length: 100\r\n\r\n{\"temperature_c\": "));
  ASSERT_FALSE(client.read_reply(Duration{200}).complete);  // still being handled
  climora.signal(SIGTERM);
  const std::optional<wire::Exit> end = climora.wait_exit();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGTERM);
  EXPECT_EQ(client.read_until_close(), "");
  EXPECT_TRUE(client.closed() == wire::Closed::eof || client.closed() == wire::Closed::reset);
}

// Out of descriptors: the accept-retry lines back off from 5 ms, serving resumes once
// descriptors are free, and the next shortage starts again at 5 ms.
TEST(ListenerWireConcurrency, RetriesAcceptWhenOutOfDescriptors) {
  const std::string prefix =
      "http: Accept error: accept tcp [::]:8080: accept4: too many open files; retrying in ";
  wire::Program climora = start_climora();
  // Room for two connections; the rest queue.
  set_limit(climora.pid(), RLIMIT_NOFILE,
            static_cast<rlim_t>(open_descriptors_when_idle(climora.pid()) + 2));
  std::vector<wire::Client> held;
  for (int i = 0; i < 5; ++i) held.push_back(wire::Client::connect());
  ASSERT_TRUE(climora.wait_for_stderr("retrying in 40ms")) << climora.stderr_text();
  held.erase(held.begin(), held.end() - 1);  // frees the descriptors of the accepted ones
  // The last connection is accepted once descriptors are free and the current delay is over.
  ASSERT_TRUE(held[0].send(not_found_request));
  EXPECT_EQ(held[0].read_reply().status, 404);

  // Each delay doubles the one before, or starts over at 5 ms after an accept: another
  // connection may have closed in between (waiting for "40ms" shows a run 5, 10, 20, 40).
  const std::vector<std::string> first_round = log_messages(climora.stderr_text());
  const std::vector<std::string> delays = {"5ms",   "10ms",  "20ms", "40ms",
                                           "80ms",  "160ms", "320ms"};
  std::size_t step = 0;
  for (const std::string& message : first_round) {
    step = message == prefix + "5ms" ? 0 : step + 1;
    ASSERT_LT(step, delays.size());
    EXPECT_EQ(message, prefix + delays[step]);
  }

  // Short again after an accept: the delay starts over.
  for (int i = 0; i < 5; ++i) held.push_back(wire::Client::connect());
  ASSERT_TRUE(climora.wait_for_stderr_lines(first_round.size() + 2));
  const std::vector<std::string> messages = log_messages(climora.stderr_text());
  EXPECT_EQ(messages[first_round.size()], prefix + "5ms");
  EXPECT_EQ(messages[first_round.size() + 1], prefix + "10ms");
  EXPECT_TRUE(climora.running());
}

// A process of `uid` that sleeps until killed; it holds one of that user's tasks.
class TaskHolder {
 public:
  explicit TaskHolder(uid_t uid) : pid_(::fork()) {
    if (pid_ == 0) {
      if (::setgid(uid) == 0 && ::setuid(uid) == 0) ::pause();
      ::_exit(126);
    }
  }
  TaskHolder(const TaskHolder&) = delete;
  TaskHolder& operator=(const TaskHolder&) = delete;
  ~TaskHolder() { release(); }
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);  // a task counts for its user until reaped
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// The receiver runs as a user of its own allowed two tasks, one of them held by another process,
// so no connection thread can start until that process ends.
TEST(ListenerWire, ClosesConnectionsWhoseThreadCantStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the receiver as another user";
  // A user id nobody else has, so that only our processes count against its task limit.
  const uid_t uid = static_cast<uid_t>(50000 + ::getpid() % 10000);
  TaskHolder holder(uid);
  wire::Options options;
  options.before_exec = [uid] {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    const rlimit two{2, 2};
    ::setrlimit(RLIMIT_NPROC, &two);
  };
  wire::Program climora = wire::Program::start("climora", std::move(options));
  if (!climora.wait_for_port()) {
    const std::optional<wire::Exit> end = climora.wait_exit(Duration{0});
    if (end && end->exited && end->code == 126) GTEST_SKIP() << "can't change user here";
    FAIL() << climora.stderr_text();
  }
  for (int i = 0; i < 2; ++i) {
    wire::Client client = wire::Client::connect();
    ASSERT_TRUE(client.send(not_found_request));
    EXPECT_EQ(client.read_until_close(), "");
  }
  // The port probe's connection was refused a thread as well.
  ASSERT_TRUE(climora.wait_for_stderr_lines(3));
  for (const std::string& message : log_messages(climora.stderr_text())) {
    EXPECT_EQ(message, "http: closed a connection: could not start its thread: "
                       "resource temporarily unavailable");
  }
  holder.release();
  EXPECT_TRUE(serves());
  EXPECT_TRUE(climora.running());
}

// Many clients at once, each served on its own thread.
TEST(ListenerWireConcurrency, ServesManyConnectionsAtOnce) {
  wire::Program climora = start_climora();
  std::vector<wire::Client> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(wire::Client::connect(i % 2 == 0 ? "127.0.0.1" : "::1"));
    ASSERT_TRUE(clients.back().ok());
  }
  for (wire::Client& client : clients) ASSERT_TRUE(client.send(not_found_request));
  for (wire::Client& client : clients) EXPECT_EQ(client.read_reply().status, 404);
  EXPECT_EQ(climora.stderr_text(), "");
}

}  // namespace
