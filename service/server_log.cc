// Server log lines on standard error: local date and time, a blank, the message, a line feed.
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "service/service.h"

namespace service {
namespace {

// "2026/12/26 10:12:05 " in local time.
std::string time_prefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  const std::size_t size = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, size);
}

// One whole write per line under a lock, so lines of different threads never mix.
void write_whole(std::string_view text) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nobody to tell
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void log_server_line(std::string_view message) {
  std::string line = time_prefix();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  write_whole(line);
}

}  // namespace service
