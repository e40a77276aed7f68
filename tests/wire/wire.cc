// Wire test support: programs under test, their output, and a raw HTTP client.
#include "tests/wire/wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

// Runs programs as child processes, collects what they print, and talks raw HTTP to them over
// sockets. Program::start forks the child and hands the pipes' read ends to a State, whose reader
// thread moves bytes into `out` and `err`; the text getters and waits drain the same pipes under
// the same lock, so either side may read first. Client appends what it receives to `buffer_`, and
// read_reply has parse_reply take one reply at a time off its front, so bytes of a following reply
// stay for the next call.
extern char** environ;

namespace wire {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as endless; with 0 it still reports bytes
// that have already arrived.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Folds ASCII letters only, whatever the locale: 'A' is 65 and 'a' is 97, hence the 32.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result is a view into the caller's text, so it lives only as long as that text does.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The environment of the child: ours with the changes applied.
std::vector<std::string> child_environment(const Options& options) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) result.emplace_back(*e);
  for (const auto& [name_binding, value] : options.environment) {
    const std::string& name = name_binding;  // clang 14 can't capture a structured binding
    // The '=' must follow the name directly, so a change to PATH leaves PATH_EXTRA alone. Erasing
    // first also keeps a replaced name from appearing twice.
    std::erase_if(result, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
    // A change without a value just removes the variable.
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// Builds the null-terminated array that execve takes. The pointers lead into the strings
// themselves, so `texts` must outlive the result and stay unmodified.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

// ---- Programs -----------------------------------------------------------------------------

struct Program::State {
  // Stays -1 if no child was forked, and keeps its number after the child is reaped; `exit` tells
  // those two states apart.
  pid_t pid = -1;
  std::optional<Exit> exit;
  int stdout_fd = -1;       // read end when captured
  int held_stdout_fd = -1;  // read end never read (Stdout::unread_pipe)
  int stderr_fd = -1;
  int wake[2] = {-1, -1};   // the destructor writes here to stop the reader
  std::thread reader;

  mutable std::mutex lock;
  std::condition_variable changed;
  std::string out;  // guarded by lock
  std::string err;  // guarded by lock
  bool out_done = false;  // guarded by lock
  bool err_done = false;  // guarded by lock

  // Reads what the pipes hold now, without waiting; at the end of a stream closes its end.
  // Caller holds `lock`.
  void drain_locked() {
    // Reading zero bytes or an error other than EINTR and EAGAIN ends the stream. EAGAIN only
    // means the pipe is empty while some process still holds its write end.
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? stdout_fd : stderr_fd;
      while (fd >= 0) {
        char chunk[4096];
        const ssize_t size = ::read(fd, chunk, sizeof chunk);
        if (size > 0) {
          (i == 0 ? out : err).append(chunk, static_cast<std::size_t>(size));
          continue;
        }
        if (size < 0 && errno == EINTR) continue;
        if (size < 0 && errno == EAGAIN) break;
        ::close(fd);
        // A negative descriptor is skipped by poll and by later drains, and the done flag lets
        // wait_exit stop waiting for this stream.
        fd = -1;
        (i == 0 ? out_done : err_done) = true;
      }
    }
  }

  // Body of the reader thread: it ends when both streams have ended or the destructor writes to
  // `wake`.
  void read_output() {
    for (;;) {
      pollfd fds[3];
      {
        std::lock_guard<std::mutex> guard(lock);
        if (stdout_fd < 0 && stderr_fd < 0) return;
        fds[0] = {stdout_fd, POLLIN, 0};
        fds[1] = {stderr_fd, POLLIN, 0};
        fds[2] = {wake[0], POLLIN, 0};
      }
      // The poll runs without the lock, so other calls can read the output meanwhile. They may
      // empty a pipe first; the drain below then meets EAGAIN and adds nothing.
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
      if (fds[2].revents != 0) return;
      std::lock_guard<std::mutex> guard(lock);
      drain_locked();
      changed.notify_all();
    }
  }

  // Waits until `done` holds for the output read so far.
  template <typename Done>
  bool wait_output(Done done, Duration timeout) {
    // Draining first lets output already in the pipes count even with a zero timeout. `done` runs
    // with the lock held, so it must look at the fields directly: calling stdout_text from it
    // would lock the same mutex twice.
    std::unique_lock<std::mutex> guard(lock);
    drain_locked();
    return changed.wait_for(guard, timeout, [&] { return done(); });
  }

  // Kills the program if it still runs, reaps it and stops the reader; so a Program that is
  // destroyed or assigned over leaves nothing behind.
  ~State() {
    if (pid > 0 && !exit) {
      ::kill(pid, SIGKILL);
      // Option 0 makes waitpid block, which ends soon because SIGKILL can't be caught or ignored.
      reap(0);
    }
    // The thread must be joined before the descriptors are closed and the members it uses are
    // destroyed. It isn't joinable when start gave up early.
    if (reader.joinable()) {
      const char stop = 's';
      (void)!::write(wake[1], &stop, 1);
      reader.join();
    }
    for (int fd : {stdout_fd, held_stdout_fd, stderr_fd, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // With WNOHANG this is a mere check, with 0 it waits for the end. A child can be reaped only
  // once, so a recorded exit makes later calls return at once.
  void reap(int options) {
    if (exit || pid < 0) return;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, options);
    } while (got < 0 && errno == EINTR);
    // Under WNOHANG, 0 means the child still runs.
    if (got != pid) return;
    Exit result;
    result.exited = WIFEXITED(status);
    // A child that returns 3 gives exited true, code 3, signal 0; one killed by SIGPIPE gives
    // exited false, code 0, signal SIGPIPE.
    result.code = result.exited ? WEXITSTATUS(status) : 0;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    exit = result;
  }
};

std::string program_path(std::string_view name) {
  return std::string(CLIMORA_BIN_DIR) + "/" + std::string(name);
}

// The argument and environment arrays are built before the fork: other threads may hold the
// allocator's lock at that moment, and in the child nobody would release it.
Program Program::start(std::string_view name, Options options) {
  auto state = std::make_unique<State>();
  const std::string path = program_path(name);
  std::vector<std::string> argv_texts{path};
  argv_texts.insert(argv_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> env_texts = child_environment(options);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  int out[2];
  int err[2];
  // Close-on-exec keeps these pipes out of other programs started meanwhile; an inherited write
  // end would hold back the end of the stream. The copies dup2 makes in the child don't carry the
  // flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(state->wake, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    // Stands for a program that has already ended, with the same code 127 the child uses when
    // execve fails.
    state->exit = Exit{true, 127, 0};
    return Program(std::move(state));
  }
  // Closed before the fork, so neither process holds a read end and the program's first write
  // already meets a broken pipe.
  if (options.stdout_mode == Stdout::closed_pipe) {
    ::close(out[0]);
    out[0] = -1;
  }
  // The parent closes its write ends after the fork, or the drains would never see the end of the
  // output.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    // Runs in the child after the redirections, so whatever it does to descriptors 0 to 2 stays in
    // force.
    if (options.before_exec) options.before_exec();
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Our ends don't block: output is read both by the reader thread and by calls that want
  // everything written so far.
  for (int fd : {out[0], err[0]}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    if (out[0] >= 0) ::close(out[0]);
    ::close(err[0]);
    state->exit = Exit{true, 127, 0};
    return Program(std::move(state));
  }
  state->pid = pid;
  state->stderr_fd = err[0];
  if (options.stdout_mode == Stdout::captured) {
    state->stdout_fd = out[0];
  } else {
    // Keeping the read end open lets the program fill the pipe without a broken-pipe error. For a
    // closed pipe this is -1.
    state->held_stdout_fd = out[0];
    // Nothing will be read from this stream, so wait_exit must not wait for its end.
    state->out_done = true;
  }
  // The thread gets the State's own address, which stays the same when the Program is moved.
  State* s = state.get();
  state->reader = std::thread([s] { s->read_output(); });
  // Reported from the parent, since the child can show a failed execve only as exit code 127.
  if (::access(path.c_str(), X_OK) != 0) ADD_FAILURE() << "no program at " << path;
  return Program(std::move(state));
}

Program::Program(std::unique_ptr<State> state) : state_(std::move(state)) {}
Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;

// Defaulted here, where State is complete, as deleting it through the unique_ptr requires.
Program::~Program() = default;

pid_t Program::pid() const { return state_->pid; }

bool Program::running() {
  state_->reap(WNOHANG);
  return !state_->exit;
}

// Each probe is a real connection that is closed without sending anything, so the server sees
// those too. Only IPv4 loopback is tried, and a program that ends stops the wait early.
bool Program::wait_for_port(int port, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!running()) return false;
    Client probe = Client::connect("127.0.0.1", port);
    if (probe.ok()) return true;
    std::this_thread::sleep_for(Duration{5});
  }
  return false;
}

std::string Program::stdout_text() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->drain_locked();
  return state_->out;
}

std::string Program::stderr_text() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->drain_locked();
  return state_->err;
}

// Searches everything since the start, so text that came before the call also counts.
bool Program::wait_for_stdout(std::string_view text, Duration timeout) {
  return state_->wait_output(
      [&] { return state_->out.find(text) != std::string::npos; }, timeout);
}

bool Program::wait_for_stderr(std::string_view text, Duration timeout) {
  return state_->wait_output(
      [&] { return state_->err.find(text) != std::string::npos; }, timeout);
}

// Counts line feeds, so an unfinished last line doesn't count: "a\nb" is one line.
bool Program::wait_for_stderr_lines(std::size_t count, Duration timeout) {
  return state_->wait_output(
      [&] {
        return static_cast<std::size_t>(std::count(state_->err.begin(), state_->err.end(),
                                                   '\n')) >= count;
      },
      timeout);
}

void Program::signal(int signal_number) const {
  // Once the child is reaped its pid may belong to another process, so nothing is sent then.
  if (state_->pid > 0 && !state_->exit) ::kill(state_->pid, signal_number);
}

std::optional<Exit> Program::wait_exit(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Duration{2});
  }
  // Ended: let the reader take what is left in the pipes.
  (void)state_->wait_output([&] { return state_->out_done && state_->err_done; },
                            default_timeout);
  // Returned even if the streams didn't end in time, as when a process the program started still
  // holds a pipe open.
  return state_->exit;
}

// ---- Raw client ---------------------------------------------------------------------------

std::optional<std::string> Reply::header(std::string_view name) const {
  // The first match wins when a field is repeated; a field with an empty value gives an empty
  // string, not nullopt.
  for (const auto& [field, value] : headers) {
    if (equal_ignoring_case(field, name)) return value;
  }
  return std::nullopt;
}

// Takes numeric addresses only, IPv4 tried before IPv6; a name such as "localhost" matches
// neither.
Client Client::connect(std::string_view host, int port) {
  sockaddr_storage address{};
  socklen_t size = 0;
  const std::string text(host);
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof v4;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof v6;
  } else {
    return Client();
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Client();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    ::close(fd);
    return Client();
  }
  return Client(fd);
}

// Unparsed bytes move along with the socket, and the -1 left behind keeps the old object from
// closing it.
Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      closed_(other.closed_) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    closed_ = other.closed_;
  }
  return *this;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into a false result instead of a SIGPIPE that would end
    // the test process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Closes one direction only: the server sees the end of the request, while its reply can still be
// read.
void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void Client::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close send a reset instead of an orderly end.
  const linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd_);
  fd_ = -1;
}

// Returns true only when bytes were added. An end or a reset is final, while a timeout is cleared
// by the next read call.
bool Client::fill(Clock::time_point deadline) {
  if (closed_ == Closed::eof || closed_ == Closed::reset || fd_ < 0) return false;
  for (;;) {
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, remaining_ms(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      closed_ = Closed::timeout;
      return false;
    }
    char chunk[16384];
    const ssize_t size = ::recv(fd_, chunk, sizeof chunk, 0);
    if (size < 0 && errno == EINTR) continue;
    if (size > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(size));
      closed_ = Closed::no;
      return true;
    }
    closed_ = size == 0 ? Closed::eof : Closed::reset;
    return false;
  }
}

Reply Client::read_reply(Duration timeout, bool head) {
  const auto deadline = Clock::now() + timeout;
  if (closed_ == Closed::timeout) closed_ = Closed::no;
  for (;;) {
    Reply reply;
    // Taken before parsing: when fill meets the end, the loop goes round once more with this set,
    // so a body that runs to the close can complete.
    const bool at_end = closed_ == Closed::eof || closed_ == Closed::reset;
    const std::size_t used = parse_reply(buffer_, head, at_end, reply);
    if (used > 0) {
      buffer_.erase(0, used);
      return reply;
    }
    if (at_end || (!fill(deadline) && closed_ == Closed::timeout)) {
      // On a timeout or a cut-off reply the caller gets all buffered bytes in `raw`, and the
      // buffer is left empty.
      Reply partial;
      partial.raw = std::exchange(buffer_, {});
      return partial;
    }
  }
}

// The timeout applies to each reply, not to the whole call. An incomplete reply ends the list and
// is its last element.
std::vector<Reply> Client::read_replies(std::size_t count, Duration timeout) {
  std::vector<Reply> replies;
  while (replies.size() < count) {
    replies.push_back(read_reply(timeout));
    if (!replies.back().complete) break;
  }
  return replies;
}

std::string Client::read_until_close(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  if (closed_ == Closed::timeout) closed_ = Closed::no;
  while (fill(deadline)) {
  }
  return std::exchange(buffer_, {});
}

// Bytes that arrive while waiting stay in `buffer_` for later reads.
bool Client::wait_closed(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  if (closed_ == Closed::timeout) closed_ = Closed::no;
  while (fill(deadline)) {
  }
  return closed_ == Closed::eof || closed_ == Closed::reset;
}

Reply exchange(std::string_view request, std::string_view host) {
  Client client = Client::connect(host);
  if (!client.ok() || !client.send(request)) return Reply{};
  return client.read_reply();
}

// Only a well-formed date is masked, so a malformed one still shows up in a comparison.
std::string masked_date(std::string_view raw) {
  static const std::regex date(
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  return std::regex_replace(std::string(raw), date, "Date: *\r\n");
}

// Returns how many bytes the first reply takes, or 0 if more are needed, in which case `out` is
// untouched. Parsing restarts from the first byte each time.
std::size_t parse_reply(std::string_view bytes, bool head, bool at_end, Reply& out) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  Reply reply;
  // The extra 2 keeps the last line's CRLF, so each line ends alike. For "HTTP/1.1 204 No Content"
  // head_end is 23, `lines` has 25 bytes, and removing the status line leaves none.
  std::string_view lines = bytes.substr(0, head_end + 2);
  std::size_t line_end = lines.find("\r\n");
  reply.status_line = std::string(lines.substr(0, line_end));
  const std::size_t space = reply.status_line.find(' ');
  reply.version = reply.status_line.substr(0, space);
  if (space != std::string::npos) reply.status = std::atoi(reply.status_line.c_str() + space + 1);
  lines.remove_prefix(line_end + 2);
  while (!lines.empty()) {
    line_end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, line_end);
    const std::size_t colon = line.find(':');
    reply.headers.emplace_back(std::string(line.substr(0, colon)),
                               colon == std::string_view::npos
                                   ? std::string()
                                   : std::string(trim(line.substr(colon + 1))));
    lines.remove_prefix(line_end + 2);
  }
  std::size_t at = head_end + 4;
  const std::optional<std::string> coding = reply.header("Transfer-Encoding");
  const std::optional<std::string> length = reply.header("Content-Length");
  // Checked before the length fields, because a reply to HEAD or a 304 may state a Content-Length
  // and still have no body.
  const bool no_body = head || reply.status / 100 == 1 || reply.status == 204 ||
                       reply.status == 304;
  if (no_body) {
    // nothing after the head
  } else if (coding && equal_ignoring_case(*coding, "chunked")) {
    reply.chunked = true;
    for (;;) {
      const std::size_t size_end = bytes.find("\r\n", at);
      if (size_end == std::string_view::npos) return 0;
      // Conversion stops at the first non-hex character, so a chunk extension is passed over:
      // "1a;x" gives 26.
      const std::size_t size = std::strtoul(std::string(bytes.substr(at, size_end - at)).c_str(),
                                            nullptr, 16);
      at = size_end + 2;
      if (size == 0) {
        // Trailer fields up to the empty line.
        for (;;) {
          const std::size_t trailer_end = bytes.find("\r\n", at);
          if (trailer_end == std::string_view::npos) return 0;
          const bool empty = trailer_end == at;
          at = trailer_end + 2;
          if (empty) break;
        }
        break;
      }
      // The 2 is the CRLF after the data. In "5\r\nhello\r\n0\r\n\r\n", counted from the body's
      // start, the data begins at 3, the next size line at 10, and the reply ends at 15.
      if (bytes.size() < at + size + 2) return 0;
      reply.body.append(bytes.substr(at, size));
      at += size + 2;
    }
  } else if (length) {
    const std::size_t size = std::strtoul(length->c_str(), nullptr, 10);
    if (bytes.size() < at + size) return 0;
    reply.body = std::string(bytes.substr(at, size));
    at += size;
  } else {
    // The body runs to the close.
    if (!at_end) return 0;
    reply.body = std::string(bytes.substr(at));
    at = bytes.size();
  }
  // Holds exactly the bytes consumed, chunk framing included, whereas `body` has the framing
  // removed.
  reply.raw = std::string(bytes.substr(0, at));
  reply.complete = true;
  out = std::move(reply);
  return at;
}

}  // namespace wire
