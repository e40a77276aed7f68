// The two texts of the reading intake: the reading log line and the decode-failure log text.
#include "weather/weather.h"

namespace weather {

void append_reading_log_line(std::string& out, const Weather& reading) {
  out += "{Temperature:";
  append_float32(out, reading.Temperature);
  out += " Humidity:";
  append_float32(out, reading.Humidity);
  out += "}\n";
}

std::string reading_log_line(const Weather& reading) {
  std::string line;
  line.reserve(64);
  append_reading_log_line(line, reading);
  return line;
}

std::string decode_failure_text(std::string_view error) {
  std::string text = "could not decode message ";
  text += error;
  text += '\n';
  return text;
}

void log_reading(const Weather& reading) { write_stdout(reading_log_line(reading)); }

void log_decode_failure(std::string_view error) { write_stdout(decode_failure_text(error)); }

}  // namespace weather
