// Float text both ways: number conversion against the C library's correctly rounded reader, and
// the shortest rendering as exact texts and as a round trip over many generated values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "weather/weather.h"

namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(ParseFloat32, RangeBounds) {
  struct Case {
    std::string text;
    bool ok;
    float value;
  };
  const float largest = std::numeric_limits<float>::max();
  const float smallest = std::numeric_limits<float>::denorm_min();
  const Case cases[] = {
      {"340282356779733661637539395458142568447", true, largest},
      {"340282356779733661637539395458142568447.99999999999999999999", true, largest},
      {"340282356779733661637539395458142568448", false, 0},
      {"-340282356779733661637539395458142568448", false, 0},
      {"3.40282356779733661637539395458142568448e38", false, 0},
      {"0.0340282356779733661637539395458142568447e40", true, largest},
      {"1e39", false, 0},
      {"1e2147483648", false, 0},
      // 2^-150 is halfway between 0 and the smallest subnormal: ties to even give zero.
      {"7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015625e-46",
       true, 0.0f},
      {"7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015626e-46",
       true, smallest},
      {"-7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015625e-46",
       true, -0.0f},
      {"1e-45", true, smallest},
      {"-1e-45", true, -smallest},
      {"1.17549435e-38", true, std::numeric_limits<float>::min()},
      {"1e-2147483649", true, 0.0f},
      {"-0.000000000000000000000000000000000000000000000000001", true, -0.0f},
      {"0", true, 0.0f},
      {"-0", true, -0.0f},
      {"0.000e-7", true, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    float value = 12345;
    ASSERT_EQ(weather::parse_float32(c.text, value), c.ok);
    if (c.ok) {
      EXPECT_EQ(bits(value), bits(c.value)) << value;
    }
  }
}

// Random decimals of up to 60 digits, with exponents across and beyond the float range, against
// strtof, which rounds once from the exact decimal value.
TEST(ParseFloat32, AgreesWithCorrectlyRoundedReader) {
  std::mt19937_64 random(20260101);
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    if (random() % 2) text += '-';
    const int integer_digits = 1 + static_cast<int>(random() % 30);
    text += static_cast<char>('1' + random() % 9);
    for (int d = 1; d < integer_digits; ++d) text += static_cast<char>('0' + random() % 10);
    if (random() % 2) {
      text += '.';
      const int fraction_digits = 1 + static_cast<int>(random() % 30);
      for (int d = 0; d < fraction_digits; ++d) text += static_cast<char>('0' + random() % 10);
    }
    text += 'e';
    text += std::to_string(static_cast<int>(random() % 120) - 80);
    SCOPED_TRACE(text);
    const float expected = std::strtof(text.c_str(), nullptr);
    float value = 0;
    const bool ok = weather::parse_float32(text, value);
    if (std::isinf(expected)) {
      EXPECT_FALSE(ok);
    } else {
      ASSERT_TRUE(ok);
      ASSERT_EQ(bits(value), bits(expected));
    }
  }
}

TEST(FormatFloat32, ExactTexts) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {
      {21.5f, "21.5"},
      {40, "40"},
      {21.3f, "21.3"},
      {45.7f, "45.7"},
      {0.1f, "0.1"},
      {0.00001f, "1e-05"},
      {0.0001f, "0.0001"},
      {0.000123f, "0.000123"},
      {123456, "123456"},
      {1e6f, "1e+06"},
      {1234567, "1.234567e+06"},
      {-40.25f, "-40.25"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {999999.9f, "999999.9"},
      {100000, "100000"},
      {16777217.0f, "1.6777216e+07"},
      {131072.125f, "131072.12"},
      {2097152.25f, "2.0971522e+06"},
      {-0.00001f, "-1e-05"},
      {-273.15f, "-273.15"},
      {99.9f, "99.9"},
      {1e10f, "1e+10"},
      {1.5e-10f, "1.5e-10"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
      {-std::numeric_limits<float>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(weather::format_float32(c.value), c.text);
  }
}

TEST(FormatShortest, DoubleTexts) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {21.299999237060547, "21.299999237060547"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {123456, "123456"},
      {1e-300, "1e-300"},
      {-1.5e100, "-1.5e+100"},
      {4.9406564584124654e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-0.0, "-0"},
      {0.00012, "0.00012"},
  };
  for (const Case& c : cases) {
    std::string text = "x=";
    weather::append_shortest(text, c.value);
    EXPECT_EQ(text, "x=" + std::string(c.text));
  }
}

// The digits and the decimal exponent that a rendered text stands for.
struct Decimal {
  std::string digits;  // no leading or trailing zeros
  int exponent = 0;    // power of ten of the first digit
};

Decimal read_decimal(std::string text) {
  if (text[0] == '-') text.erase(0, 1);
  Decimal d;
  const std::size_t e = text.find('e');
  if (e != std::string::npos) {
    d.exponent = std::stoi(text.substr(e + 1));
    for (char c : text.substr(0, e)) {
      if (c != '.') d.digits += c;
    }
  } else {
    const std::size_t point = std::min(text.find('.'), text.size());
    const std::string integer = text.substr(0, point);
    const std::string fraction = point < text.size() ? text.substr(point + 1) : "";
    if (integer != "0") {
      d.exponent = static_cast<int>(integer.size()) - 1;
      d.digits = integer + fraction;
    } else {
      const std::size_t zeros = fraction.find_first_not_of('0');
      d.exponent = -static_cast<int>(zeros) - 1;
      d.digits = fraction.substr(zeros);
    }
    d.digits.erase(d.digits.find_last_not_of('0') + 1);
  }
  return d;
}

// The digits and exponent of the general shortest method (to_chars, nearest and even on ties).
Decimal shortest_by_to_chars(float value) {
  char text[48];
  const char* end =
      std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::scientific).ptr;
  const std::string scientific(text, static_cast<std::size_t>(end - text));
  Decimal d;
  const std::size_t e = scientific.find('e');
  for (char c : scientific.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  d.exponent = std::stoi(scientific.substr(e + 1));
  return d;
}

// Every generated float renders in the form its exponent asks for, reads back to the same bits,
// has the digits of the general method, and neither neighbouring decimal with one digit fewer
// reads back.
TEST(FormatFloat32, RoundTripsShortest) {
  // Random bits cover every exponent; readings are mostly short decimals of moderate size.
  std::mt19937 random(7);
  for (int i = 0; i < 400000; ++i) {
    const float value =
        i % 2 ? std::bit_cast<float>(static_cast<std::uint32_t>(random()))
              : static_cast<float>(static_cast<int>(random() % 2000001) - 1000000) /
                    std::pow(10.0f, static_cast<float>(random() % 9));
    if (!std::isfinite(value) || value == 0) continue;
    const std::string text = weather::format_float32(value);
    SCOPED_TRACE(text);
    ASSERT_EQ(bits(std::strtof(text.c_str(), nullptr)), bits(value));
    ASSERT_EQ(text[0] == '-', std::signbit(value));
    const Decimal d = read_decimal(text);
    const Decimal expected = shortest_by_to_chars(value);
    ASSERT_EQ(d.digits, expected.digits);
    ASSERT_EQ(d.exponent, expected.exponent);
    const bool exponent_form = text.find('e') != std::string::npos;
    ASSERT_EQ(exponent_form, d.exponent < -4 || d.exponent >= 6);
    if (exponent_form) {
      ASSERT_GE(text.size() - text.find('e'), 4u);  // e, sign, two digits
    }
    ASSERT_LE(d.digits.size(), 9u);
    if (d.digits.size() > 1) {
      const std::uint64_t fewer = std::stoull(d.digits) / 10;
      const int scale = d.exponent - static_cast<int>(d.digits.size()) + 2;
      for (std::uint64_t candidate : {fewer, fewer + 1}) {
        const std::string shorter = std::to_string(candidate) + "e" + std::to_string(scale);
        ASSERT_NE(bits(std::strtof(shorter.c_str(), nullptr)), bits(std::fabs(value))) << shorter;
      }
    }
  }
}

}  // namespace
