// Whole-text writes to standard output and standard error, safe from any number of threads.
//
// Every text must reach the descriptor whole and uncut by another text. A plain mutex around each
// write does that, but hands the lock from thread to thread on every request and halves a busy
// server's throughput. The kernel already keeps one write(2) of a short text whole where it
// promises so:
//   - a pipe or FIFO, for a text of at most PIPE_BUF bytes: the write is atomic, and on a full
//     non-blocking pipe it takes all or nothing (EAGAIN, then we poll and try the whole again);
//   - a regular file: writes to one open file are serialised, and a short write only happens
//     when the disk or a size limit is full, so the rest would fail as well;
//   - /dev/null, which takes every byte at once.
// Such a write may run at the same time as others, so it takes the descriptor's lock shared.
// Anything else (a text longer than PIPE_BUF, or a terminal, a socket, which may take a short
// text in pieces) is written under the lock held alone, so nobody writes between its pieces.
// Either way the text is written before the call returns, so a request's log text is out before
// its reply.
//
// The kind of descriptor is learnt by fstat at the first write and kept (a system call per text
// would cost as much as the write): descriptors 1 and 2 keep what the process inherited. A
// descriptor swapped later for another of the same group (a test capturing output in a pipe or a
// file) is still served right, since pipes, files and /dev/null follow the same rule.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "weather/weather.h"

namespace weather {
namespace {

// A reader-writer lock for one descriptor, preferring the writer that needs it alone: while one
// waits, new shared holders wait too, so a long text is not starved by a stream of short ones.
// Shared holders only touch one atomic word; nobody sleeps unless someone holds it alone.
class TextLock {
 public:
  void lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s & alone_bit) {
        state_.wait(s, std::memory_order_relaxed);
        s = state_.load(std::memory_order_relaxed);
      } else if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        return;
      }
    }
  }

  void unlock_shared() {
    const std::uint32_t before = state_.fetch_sub(1, std::memory_order_release);
    if (before == (alone_bit | 1)) state_.notify_all();  // the last one out lets the waiter in
  }

  void lock() {
    alone_.lock();
    std::uint32_t s = state_.fetch_or(alone_bit, std::memory_order_acquire) | alone_bit;
    while (s != alone_bit) {
      state_.wait(s, std::memory_order_acquire);
      s = state_.load(std::memory_order_acquire);
    }
  }

  void unlock() {
    state_.fetch_and(~alone_bit, std::memory_order_release);
    state_.notify_all();
    alone_.unlock();
  }

 private:
  static constexpr std::uint32_t alone_bit = 0x8000'0000u;
  std::atomic<std::uint32_t> state_{0};  // alone_bit, plus the number of shared holders
  std::mutex alone_;                     // one alone-holder (or waiter) at a time
};

// How short texts may go to a descriptor.
enum Kind : std::uint8_t { unknown, short_texts_whole, in_pieces };

// One of the two standard descriptors, with its process-wide lock.
struct Output {
  int fd;
  TextLock lock;
  std::atomic<std::uint8_t> kind{unknown};
};
Output standard_output{STDOUT_FILENO, {}, {}};
Output standard_error{STDERR_FILENO, {}, {}};

Kind kind_of(Output& out) {
  const std::uint8_t known = out.kind.load(std::memory_order_relaxed);
  if (known != unknown) return static_cast<Kind>(known);
  struct stat info;
  if (::fstat(out.fd, &info) != 0) return in_pieces;  // not kept: the next text asks again
  const bool whole = S_ISFIFO(info.st_mode) || S_ISREG(info.st_mode) ||
                     (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3));
  const Kind kind = whole ? short_texts_whole : in_pieces;
  out.kind.store(kind, std::memory_order_relaxed);
  return kind;
}

[[noreturn]] void die_by_sigpipe() {
  // The default action, even if the process started with SIGPIPE ignored or blocked.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  ::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);  // not reached: raise delivers to this thread, and the action ends us
}

void wait_writable(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

// Writes all of `text`, or stops at the first error other than EINTR and EAGAIN.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_writable(fd);
    } else if (written < 0 && errno == EPIPE) {
      die_by_sigpipe();
    } else {
      return;  // other errors drop the rest of the text
    }
  }
}

void write_whole(Output& out, std::string_view text) {
  if (text.empty()) return;
  if (text.size() <= PIPE_BUF && kind_of(out) == short_texts_whole) {
    out.lock.lock_shared();
    write_all(out.fd, text);
    out.lock.unlock_shared();
  } else {
    std::lock_guard<TextLock> alone(out.lock);
    write_all(out.fd, text);
  }
}

}  // namespace

void write_stdout(std::string_view text) { write_whole(standard_output, text); }

void write_stderr(std::string_view text) { write_whole(standard_error, text); }

}  // namespace weather
