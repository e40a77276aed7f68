// Server log lines on standard error: local date and time, a blank, the message, a line feed.
#include <ctime>

#include "service/service.h"
#include "weather/weather.h"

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

}  // namespace

void log_server_line(std::string_view message) {
  std::string line = time_prefix();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One whole write under the writer's lock, so lines of different threads never mix.
  weather::write_stderr(line);
}

}  // namespace service
