// The reading log line and the decode-failure log text, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "tests/weather_capture.h"
#include "weather/weather.h"

namespace {

// Posted numbers go through the decoder, as in the service, so each row checks what a device
// sees logged for what it sent.
TEST(ReadingLogLine, ForPostedNumbers) {
  struct Case {
    std::string_view temperature_c;
    std::string_view humidity_p;
    std::string_view line;
  };
  const Case cases[] = {
      {"21.5", "40", "{Temperature:21.5 Humidity:40}"},
      {"21.3", "45.7", "{Temperature:21.3 Humidity:45.7}"},
      {"0.1", "0.00001", "{Temperature:0.1 Humidity:1e-05}"},
      {"0.0001", "123456", "{Temperature:0.0001 Humidity:123456}"},
      {"1e6", "1234567", "{Temperature:1e+06 Humidity:1.234567e+06}"},
      {"-40.25", "-0.0", "{Temperature:-40.25 Humidity:-0}"},
      {"3.4028235e38", "1e-45", "{Temperature:3.4028235e+38 Humidity:1e-45}"},
      {"1.17549435e-38", "0", "{Temperature:1.1754944e-38 Humidity:0}"},
      {"999999.9", "100000", "{Temperature:999999.9 Humidity:100000}"},
      {"16777217", "131072.125", "{Temperature:1.6777216e+07 Humidity:131072.12}"},
      {"2097152.25", "-0.00001", "{Temperature:2.0971522e+06 Humidity:-1e-05}"},
      {"1e-46", "-273.15", "{Temperature:0 Humidity:-273.15}"},
      {"0.000123", "99.9", "{Temperature:0.000123 Humidity:99.9}"},
  };
  for (const Case& c : cases) {
    const std::string body = "{\"temperature_c\": " + std::string(c.temperature_c) +
                             ", \"humidity_p\": " + std::string(c.humidity_p) + "}";
    SCOPED_TRACE(body);
    weather::Weather reading;
    ASSERT_TRUE(weather::decode_weather(std::string_view(body), reading).ok);
    EXPECT_EQ(weather::reading_log_line(reading), std::string(c.line) + "\n");
  }
}

TEST(DecodeFailureText, EndsWithItsOwnLineFeed) {
  EXPECT_EQ(weather::decode_failure_text("EOF"), "could not decode message EOF\n");
  weather::Weather reading;
  EXPECT_EQ(weather::decode_failure_text(weather::decode_weather("hello", reading).error),
            "could not decode message invalid character 'h' looking for beginning of value\n");
}

// Failures and readings in a row each keep a line of their own on standard output.
TEST(LogTexts, EachOnItsOwnLine) {
  weather_test::CapturedStdout captured;
  weather::log_decode_failure("EOF");
  weather::log_decode_failure("unexpected EOF");
  weather::log_reading(weather::Weather{21.5f, 40});
  const std::string text = captured.finish();
  EXPECT_EQ(text,
            "could not decode message EOF\n"
            "could not decode message unexpected EOF\n"
            "{Temperature:21.5 Humidity:40}\n");
}

}  // namespace
