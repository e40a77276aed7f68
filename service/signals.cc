// Signal dispositions of a serving process, and the thread report written on quit and abort.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "service/service_internal.h"

namespace service {
namespace {

// Everything below runs in a signal handler: only raw system calls and our own formatting.

void put(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, size);
    if (written <= 0) return;
    text += written;
    size -= static_cast<std::size_t>(written);
  }
}

void put(const char* text) { put(text, std::strlen(text)); }

void put_number(long value) {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < sizeof digits);
  put(digits + sizeof digits - n, n);
}

// Reads a small /proc file into `buffer` as a terminated text; empty on failure.
void read_small_file(const char* path, char* buffer, std::size_t capacity) {
  buffer[0] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t size = ::read(fd, buffer, capacity - 1);
  ::close(fd);
  buffer[size > 0 ? size : 0] = '\0';
}

// "/proc/self/task/<tid>/<leaf>" into `path`.
void task_path(char* path, std::size_t capacity, const char* tid, const char* leaf) {
  path[0] = '\0';
  const char* parts[] = {"/proc/self/task/", tid, "/", leaf};
  std::size_t used = 0;
  for (const char* part : parts) {
    for (; *part != '\0' && used + 1 < capacity; ++part) path[used++] = *part;
  }
  path[used] = '\0';
}

const char* state_word(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "waiting on the disk";
    case 'T': return "stopped";
    case 't': return "traced";
    case 'Z': return "exiting";
    default: return "in an unknown state";
  }
}

// One line per thread: "thread 1234 (connection): sleeping in tcp_recvmsg". Connection threads
// carry the name "connection"; the serving loop runs on the main thread, whose id is the pid.
void report_thread(const char* tid, long self) {
  char path[96];
  char stat[512];
  task_path(path, sizeof path, tid, "stat");
  read_small_file(path, stat, sizeof stat);
  const char* open = std::strchr(stat, '(');
  const char* close = std::strrchr(stat, ')');
  put("thread ");
  put(tid);
  if (open != nullptr && close != nullptr && close > open) {
    put(" (");
    put(open + 1, static_cast<std::size_t>(close - open - 1));
    put("): ");
    put(state_word(close[1] == ' ' ? close[2] : '?'));
  }
  char wchan[96];
  task_path(path, sizeof path, tid, "wchan");
  read_small_file(path, wchan, sizeof wchan);
  if (wchan[0] != '\0' && std::strcmp(wchan, "0") != 0) {
    put(" in ");
    put(wchan);
  }
  long id = 0;
  for (const char* p = tid; *p >= '0' && *p <= '9'; ++p) id = id * 10 + (*p - '0');
  if (id == ::getpid()) put(" [serving loop]");
  if (id == self) put(" [took the signal]");
  put("\n");
}

void report_threads() {
  const long self = ::syscall(SYS_gettid);
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    put("threads: /proc/self/task can't be read\n");
    return;
  }
  long threads = 0;
  alignas(8) char entries[4096];
  for (;;) {
    const long size = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (size <= 0) break;
    for (long at = 0; at < size;) {
      struct Entry {
        std::uint64_t inode;
        std::int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(entries + at);
      if (entry->name[0] >= '0' && entry->name[0] <= '9') {
        report_thread(entry->name, self);
        ++threads;
      }
      at += entry->length;
    }
  }
  ::close(dir);
  put_number(threads);
  put(threads == 1 ? " thread\n" : " threads\n");
}

std::atomic_flag reporting = ATOMIC_FLAG_INIT;

void on_fatal_signal(int signal_number) {
  // A second fatal signal on another thread waits for the first report to finish and exit.
  if (reporting.test_and_set()) {
    for (;;) ::pause();
  }
  put(signal_number == SIGQUIT ? "SIGQUIT: quit\n\n" : "SIGABRT: abort\n\n");
  report_threads();
  ::_exit(2);
}

void set_disposition(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  (void)::sigaction(signal_number, &action, nullptr);
}

bool ignored(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void set_up_signals() {
  // An inherited mask could hold back terminate or quit; nothing here is meant to be blocked.
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Terminate always ends us, even when the parent ignored it.
  set_disposition(SIGTERM, SIG_DFL);
  // A parent that ignores hang-up or interrupt (nohup, a shell's background job) keeps it so.
  for (int s : {SIGHUP, SIGINT}) {
    if (!ignored(s)) set_disposition(s, SIG_DFL);
  }
  // A broken-pipe signal from outside does nothing, and sockets write with MSG_NOSIGNAL anyway.
  // A closed standard output or error still ends us by this signal: the writers of those two
  // restore the default action and raise it themselves when a write meets a broken pipe.
  set_disposition(SIGPIPE, SIG_IGN);
  set_disposition(SIGQUIT, on_fatal_signal);
  set_disposition(SIGABRT, on_fatal_signal);
  for (int s : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR}) {
    set_disposition(s, SIG_IGN);
  }
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) set_disposition(s, SIG_IGN);
}

}  // namespace service
