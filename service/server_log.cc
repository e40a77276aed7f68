// Server log lines on standard error: local date and time, a blank, the message, a line feed.
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "service/service.h"
#include "weather/weather.h"

namespace service {

// Built in a buffer on the stack: the lines that matter most (out of descriptors, out of memory,
// no thread) must not need the heap. Longer messages take a string and are dropped if even that
// fails.
void log_server_line(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char line[512];
  const std::size_t stamp_size = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
  const bool add_line_feed = message.empty() || message.back() != '\n';
  const std::size_t size = stamp_size + message.size() + (add_line_feed ? 1 : 0);
  // One whole write under the writer's lock, so lines of different threads never mix.
  if (size <= sizeof line) {
    std::memcpy(line + stamp_size, message.data(), message.size());
    if (add_line_feed) line[size - 1] = '\n';
    weather::write_stderr(std::string_view(line, size));
    return;
  }
  try {
    std::string text(line, stamp_size);
    text += message;
    if (add_line_feed) text += '\n';
    weather::write_stderr(text);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace service
