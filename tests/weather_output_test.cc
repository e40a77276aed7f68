// The standard-output writer: whole texts under concurrent writers, full non-blocking pipes, and
// the end of the process on a broken pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/weather_capture.h"
#include "weather/weather.h"

namespace {

// The text that thread `t` writes as its `n`th: a head naming both, a body whose length depends on
// them (some far beyond PIPE_BUF, so they are written in pieces), and a line feed.
std::string text_of(int t, int n) {
  const std::size_t lengths[] = {10, 200, 4000, PIPE_BUF - 20, PIPE_BUF + 1, 3 * PIPE_BUF, 70000};
  const std::size_t length = lengths[(t * 7 + n) % 7];
  std::string text = std::to_string(t) + ":" + std::to_string(n) + ":";
  text.append(length, static_cast<char>('a' + (t + n) % 26));
  text += '\n';
  return text;
}

// Writes `per_thread` texts from each of `threads` threads to standard output, redirected to a
// pipe (non-blocking if asked) whose reader drains it slowly at first; returns what arrived.
std::string write_concurrently(int threads, int per_thread, bool non_blocking) {
  int ends[2];
  if (::pipe(ends) != 0) return "";
  if (non_blocking) ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);

  std::string arrived;
  std::thread reader([&] {
    char buffer[1000];  // small reads keep the pipe full, so writers meet EAGAIN and partial writes
    ssize_t n;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) arrived.append(buffer, n);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t, per_thread] {
      for (int n = 0; n < per_thread; ++n) weather::write_stdout(text_of(t, n));
    });
  }
  for (std::thread& w : writers) w.join();
  ::dup2(saved, STDOUT_FILENO);  // closes the last write end: the reader sees the end
  ::close(saved);
  reader.join();
  ::close(ends[0]);
  return arrived;
}

// Every text arrives once, whole, and texts of one thread keep their order.
void expect_whole_texts(const std::string& arrived, int threads, int per_thread) {
  std::map<int, int> next_of_thread;
  std::size_t at = 0;
  int texts = 0;
  while (at < arrived.size()) {
    const std::size_t end = arrived.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a text without its line end at byte " << at;
    const std::string line = arrived.substr(at, end + 1 - at);
    const int t = std::stoi(line);
    const int n = std::stoi(line.substr(line.find(':') + 1));
    ASSERT_EQ(line, text_of(t, n)) << "text " << t << ":" << n << " was cut or mixed";
    ASSERT_EQ(n, next_of_thread[t]++) << "thread " << t << " out of order";
    at = end + 1;
    ++texts;
  }
  EXPECT_EQ(texts, threads * per_thread);
}

TEST(WriteStdout, ConcurrentTextsStayWholeOnABlockingPipe) {
  const int threads = 16, per_thread = 60;
  expect_whole_texts(write_concurrently(threads, per_thread, false), threads, per_thread);
}

TEST(WriteStdout, ConcurrentTextsStayWholeOnAFullNonBlockingPipe) {
  const int threads = 16, per_thread = 60;
  expect_whole_texts(write_concurrently(threads, per_thread, true), threads, per_thread);
}

TEST(WriteStdout, ConcurrentTextsStayWholeInAFile) {
  const int threads = 16, per_thread = 60;
  std::string arrived;
  {
    weather_test::CapturedStdout captured;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([t] {
        for (int n = 0; n < per_thread; ++n) weather::write_stdout(text_of(t, n));
      });
    }
    for (std::thread& w : writers) w.join();
    arrived = captured.finish();
  }
  expect_whole_texts(arrived, threads, per_thread);
}

// A child whose standard output (or error) is a pipe without reader dies by SIGPIPE on its next
// text, though it started with SIGPIPE ignored, or blocked.
TEST(WriteStdout, BrokenPipeEndsTheProcessBySigpipe) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    for (bool block : {false, true}) {
      SCOPED_TRACE("descriptor " + std::to_string(fd) + (block ? ", blocked" : ", ignored"));
      std::fflush(stdout);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        if (block) {
          sigset_t pipe_only;
          sigemptyset(&pipe_only);
          sigaddset(&pipe_only, SIGPIPE);
          ::sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
        }
        int ends[2];
        if (::pipe(ends) != 0) ::_exit(3);
        ::close(ends[0]);
        ::dup2(ends[1], fd);
        if (fd == STDOUT_FILENO) {
          weather::write_stdout("{Temperature:21.5 Humidity:40}\n");
        } else {
          weather::write_stderr("2026/12/26 10:10:00 message\n");
        }
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
      EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    }
  }
}

// Any other failure drops the text and returns, and the next text goes out as usual.
TEST(WriteStdout, OtherErrorsAreIgnored) {
  const int read_only = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  std::string arrived;
  {
    weather_test::CapturedStdout captured;
    const int file = ::dup(STDOUT_FILENO);
    ::dup2(read_only, STDOUT_FILENO);  // writes fail with EBADF
    weather::write_stdout("dropped\n");
    weather::write_stdout(std::string(70000, 'x'));
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    weather::write_stdout("after\n");
    arrived = captured.finish();
  }
  ::close(read_only);
  EXPECT_EQ(arrived, "after\n");
}

}  // namespace
