// The two texts of the reading intake: the reading log line and the decode-failure log text.
#include <cstring>

#include "weather/weather.h"

namespace weather {
namespace {

char* write_bytes(char* out, std::string_view bytes) {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

}  // namespace

char* write_reading_log_line(char* out, const Weather& reading) {
  out = write_bytes(out, "{Temperature:");
  out = write_float32(out, reading.Temperature);
  out = write_bytes(out, " Humidity:");
  out = write_float32(out, reading.Humidity);
  return write_bytes(out, "}\n");
}

std::string reading_log_line(const Weather& reading) {
  char line[reading_log_line_bytes];
  return {line, write_reading_log_line(line, reading)};
}

std::string decode_failure_text(std::string_view error) {
  std::string text = "could not decode message ";
  text += error;
  text += '\n';
  return text;
}

// The line is built on the stack: logging a reading allocates nothing.
void log_reading(const Weather& reading) {
  char line[reading_log_line_bytes];
  write_stdout({line, static_cast<std::size_t>(write_reading_log_line(line, reading) - line)});
}

void log_decode_failure(std::string_view error) { write_stdout(decode_failure_text(error)); }

}  // namespace weather
