// The listener's pure pieces: address splitting, the backlog rule, retry delays, error and
// address texts, server log lines, and what happens when a connection thread can't start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "service/service.h"
#include "service/service_internal.h"

namespace service {
namespace {

using std::chrono::milliseconds;

// The host is whatever precedes the last colon, so the unbracketed "::1:65535" still gives host
// "::1" and port 65535, while "[::]:8080" loses its brackets. An empty host is accepted, but the
// port must be a plain number from 0 to 65535: 65536, "80x", "-1" and an empty port are refused.
TEST(SplitHostPort, SplitsAtTheLastColon) {
  struct Case {
    std::string_view address;
    bool ok;
    std::string_view host;
    int port;
  };
  const Case cases[] = {
      {"0.0.0.0:8080", true, "0.0.0.0", 8080},
      {":8080", true, "", 8080},
      {"[::]:8080", true, "::", 8080},
      {"[::1]:0", true, "::1", 0},
      {"::1:65535", true, "::1", 65535},
      {"localhost:65536", false, "", 0},
      {"0.0.0.0", false, "", 0},
      {"0.0.0.0:", false, "", 0},
      {"0.0.0.0:80x", false, "", 0},
      {"0.0.0.0:-1", false, "", 0},
      {"0.0.0.0:http", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::optional<HostPort> split = split_host_port(c.address);
    ASSERT_EQ(split.has_value(), c.ok);
    // A refused address holds no value to dereference, so the host and port in those rows are
    // placeholders that are never compared.
    if (!c.ok) continue;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

// Blanks before the number are skipped and reading stops at the first other character, so "77x"
// gives 77. A missing, zero or unreadable number gives 128. Kernels before 4.1 cap the result at
// 65535: 65536 becomes 65535 on 4.0.9 but stays 65536 on 4.1.0, and a release of "4" or "" counts
// as old. Above 16777214 the value is not capped but dropped for 128.
TEST(ListenBacklog, FollowsTheFileAndTheKernel) {
  struct Case {
    std::optional<std::string_view> file;
    std::string_view release;
    int backlog;
  };
  const Case cases[] = {
      {"4096\n", "6.1.0-18-amd64", 4096},
      {std::nullopt, "6.1.0", 128},
      {"", "6.1.0", 128},
      {"\n", "6.1.0", 128},
      {"0\n", "6.1.0", 128},
      {"abc\n", "6.1.0", 128},
      {"  \t512 junk\n", "6.1.0", 512},
      {"77x\n", "6.1.0", 77},
      {"\n4096\n", "6.1.0", 128},  // only the first line counts
      {"1\n", "6.1.0", 1},
      {"65535\n", "3.10.0", 65535},
      {"65536\n", "3.10.0", 65535},
      {"65536\n", "4.0.9", 65535},
      {"65536\n", "4.1.0", 65536},
      {"65536\n", "5.0", 65536},
      {"65536\n", "4", 65535},
      {"65536\n", "", 65535},
      {"16777214\n", "6.1.0", 16777214},
      {"16777215\n", "6.1.0", 128},
      {"99999999999999999999999\n", "6.1.0", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file.value_or("(none)")) + " on " + std::string(c.release));
    EXPECT_EQ(listen_backlog(c.file, c.release), c.backlog);
  }
}

TEST(RetryDelay, DoublesFromFiveMillisecondsToOneSecond) {
  const std::vector<std::string> expected = {"5ms",   "10ms",  "20ms",  "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s",    "1s",   "1s"};
  std::vector<std::string> texts;
  // Zero stands for no delay so far, and the first step from it is 5 ms. Each result is fed back
  // in, so 640 ms would double to 1280 ms but stops at one second, printed as "1s".
  milliseconds delay{0};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    delay = next_retry_delay(delay);
    texts.push_back(delay_text(delay));
  }
  EXPECT_EQ(texts, expected);
}

TEST(ErrorText, IsTheSystemTextInLowerCase) {
  EXPECT_EQ(error_text(EMFILE), "too many open files");
  EXPECT_EQ(error_text(ENFILE), "too many open files in system");
  EXPECT_EQ(error_text(ETIMEDOUT), "connection timed out");
  EXPECT_EQ(error_text(ECONNRESET), "connection reset by peer");
  EXPECT_EQ(error_text(EADDRINUSE), "address already in use");
  // The wording for an unknown error number is up to the C library, so only its presence is
  // checked.
  EXPECT_FALSE(error_text(123456).empty());
}

TEST(AddressText, BracketsIPv6AndUnmapsIPv4) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0:8080", "0.0.0.0:8080"},
      {"[::]:8080", "[::]:8080"},
      {"[::1]:40312", "[::1]:40312"},
      {"[::ffff:127.0.0.1]:8080", "127.0.0.1:8080"},
  };
  for (const auto& [address, text] : cases) {
    SCOPED_TRACE(address);
    const std::optional<HostPort> split = split_host_port(address);
    ASSERT_TRUE(split);
    const std::optional<sockaddr_storage> parsed = ip_address(split->host, split->port);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(address_text(*parsed), text);
  }
  // Only numeric addresses convert; names are not looked up. An empty host fails too, so what
  // split_host_port returns for ":8080" can't be passed on as it is.
  EXPECT_FALSE(ip_address("localhost", 8080));
  EXPECT_FALSE(ip_address("", 8080));
}

// "YYYY/MM/DD HH:MM:SS " then the message and exactly one line feed.
TEST(ServerLogLine, StampsEachMessageOnOneLine) {
  testing::internal::CaptureStderr();
  log_server_line("http: hello");
  log_server_line("ends with a line feed\n");
  // Even an empty message gets its line: the stamp, its trailing space and a line feed.
  log_server_line("");
  // Past the stack buffer, on the heap path.
  log_server_line(std::string(492, 'x'));
  log_server_line(std::string(3000, 'y'));
  const std::string written = testing::internal::GetCapturedStderr();
  const std::regex expected(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: hello\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ends with a line feed\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d x{492}\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d y{3000}\n");
  // The match must cover the whole text, so a doubled line feed or a cut message fails.
  EXPECT_TRUE(std::regex_match(written, expected)) << written;
}

// A thread that can't start costs its connection only: closed at once, one log line.
TEST(StartConnectionThread, ClosesTheConnectionWhenNoThreadStarts) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // Only this end is kept here. The other is handed over in the call below, so end of stream on
  // this one proves that the callee closed it.
  UniqueFd ours(ends[0]);
  testing::internal::CaptureStderr();
  // No system maps a 64 TiB stack, so the thread start fails the way it does when memory or the
  // thread limit runs out.
  const bool started = start_connection_thread(UniqueFd(ends[1]), ConnectionInfo{},
                                               std::size_t{1} << 46);
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(started);
  char byte;
  // Without MSG_DONTWAIT a connection left open would hang the test; with it, recv returns -1
  // instead of 0.
  EXPECT_EQ(::recv(ours.get(), &byte, 1, MSG_DONTWAIT), 0);  // end of stream: already closed
  EXPECT_NE(written.find(" http: closed a connection: could not start its thread: "),
            std::string::npos)
      << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

}  // namespace
}  // namespace service
