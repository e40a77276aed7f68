// Number texts: the text format's rule, the shortest rendering, and the worked examples.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "metrics/metrics.h"

namespace {

// Appends to a fresh string, so what comes back is exactly the text of one number and an expected
// literal can be compared as a whole. The tables below use this helper and its twin for the
// shortest form, while the generated test uses only the twin.
std::string text_number(double v) {
  std::string out;
  metrics::append_text_number(out, v);
  return out;
}

std::string shortest(double v) {
  std::string out;
  metrics::append_shortest(out, v);
  return out;
}

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(MetricsNumber, TextRuleAndShortest) {
  struct Case {
    double value;
    const char* text;      // text exposition
    const char* shortest;  // protocol-buffers text renderings
  };
  // The two columns differ only for negative zero, NaN and the infinities; every other row reads
  // the same in both. The rows around the limits pin the switch of layout: 999999 stays plain and
  // 1e6 becomes 1e+06, 0.0001 stays plain and 0.00001 becomes 1e-05.
  const Case cases[] = {
      {1, "1", "1"},
      {0, "0", "0"},
      {-0.0, "0", "-0"},
      {-1, "-1", "-1"},
      {std::nan(""), "NaN", "nan"},
      {inf, "+Inf", "inf"},
      {-inf, "-Inf", "-inf"},
      {21.5, "21.5", "21.5"},
      {40, "40", "40"},
      {0.5, "0.5", "0.5"},
      {123456, "123456", "123456"},
      {999999, "999999", "999999"},
      {1e6, "1e+06", "1e+06"},
      {1234567, "1.234567e+06", "1.234567e+06"},
      {0.0001, "0.0001", "0.0001"},
      {0.00012, "0.00012", "0.00012"},
      {0.00001, "1e-05", "1e-05"},
      {-12.5, "-12.5", "-12.5"},
      {-0.001, "-0.001", "-0.001"},
      {100, "100", "100"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {5e-324, "5e-324", "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {-2e-7, "-2e-07", "-2e-07"},
      {18446744073709551615.0, "1.8446744073709552e+19", "1.8446744073709552e+19"},
      {9007199254740991.0, "9.007199254740991e+15", "9.007199254740991e+15"},
      {9007199254740992.0, "9.007199254740992e+15", "9.007199254740992e+15"},
      {-1048576, "-1.048576e+06", "-1.048576e+06"},
      {120000, "120000", "120000"},
      {1e21, "1e+21", "1e+21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_number(c.value), c.text);
    EXPECT_EQ(shortest(c.value), c.shortest);
  }
}

// What a scrape shows after the device sent each number: rounded to a 32-bit float, widened.
TEST(MetricsNumber, WidenedReadings) {
  struct Case {
    float sent;
    const char* shown;
  };
  // A float that is exact in binary, such as 21.5, keeps its short text, while 21.3 shows the
  // digits of its nearest float. Widening 0.0001f gives a value just below 1e-4, so its decimal
  // exponent is -5 and the text moves to the exponent form.
  const Case cases[] = {
      {21.5f, "21.5"},
      {21.3f, "21.299999237060547"},
      {40.0f, "40"},
      {0.1f, "0.10000000149011612"},
      {0.0f, "0"},
      {-0.0f, "0"},
      {-12.7f, "-12.699999809265137"},
      {123456.0f, "123456"},
      {1e6f, "1e+06"},
      {1234567.0f, "1.234567e+06"},
      {0.0001f, "9.999999747378752e-05"},
      {1e-5f, "9.999999747378752e-06"},
      {45.7f, "45.70000076293945"},
      {std::numeric_limits<float>::max(), "3.4028234663852886e+38"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(text_number(static_cast<double>(c.sent)), c.shown);
  }
}

// Reads back as the same double, and has the layout the rule asks for.
TEST(MetricsNumber, ShortestRoundTripsOverGeneratedValues) {
  // The fixed seed gives the same sequence on every run, so a failing value can be reproduced.
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Random bits can spell an infinity or a NaN, which have no digits to compare. The round is
    // dropped before the other two value shapes are built from the same bits.
    if (!std::isfinite(v)) continue;
    // Shifting by 11 leaves 53 bits, which a double holds exactly, and scaling by 2^-40 then puts
    // the value below 2^13, or 8192.
    if (i % 3 == 1) v = std::ldexp(static_cast<double>(bits >> 11), -40);  // plain-form values
    if (i % 3 == 2) {  // whole numbers of every length, below and above 2^53
      // The shift stays within 0 to 63, as a 64-bit shift must. Shift 63 leaves 0 or 1, and
      // negating that 0 also brings negative zero into the test.
      v = static_cast<double>(bits >> (i % 64));
      if (bits & 1) v = -v;
    }
    std::string text = shortest(v);
    double back = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
    // Comparing bytes tells -0 from 0, which == would treat as equal.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    // The same digits as the standard library's shortest form, in our layout.
    char reference[64];
    // Without a precision argument to_chars writes the fewest digits that read back exactly. It
    // adds no terminating zero, so the returned pointer marks the end.
    auto ref_end = std::to_chars(reference, reference + sizeof reference, v, std::chars_format::scientific).ptr;
    std::string ref(reference, ref_end);
    int exponent = std::stoi(ref.substr(ref.find('e') + 1));
    bool exponent_form = text.find('e') != std::string::npos;
    // 999999 is 9.99999e+05, exponent 5, and must be plain; 1e+06 has exponent 6 and must not be.
    // At the low end, exponent -4 is still plain and -5 is not.
    ASSERT_EQ(exponent_form, exponent < -4 || exponent > 5) << text;
    if (exponent_form) {
      ASSERT_EQ(text, ref);
    }
  }
}

}  // namespace
