// Floats as decimal text, both ways: JSON number text to a 32-bit float, and the shortest text
// that reads back as the same value, laid out in the plain or the exponent form.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "weather/weather.h"

namespace weather {
namespace {

// The power of ten of the first significant digit of a JSON number's text, saturated far beyond
// any float's range. Only called for nonzero numbers.
std::int64_t leading_power_of_ten(std::string_view text) {
  constexpr std::int64_t saturated = std::int64_t{1} << 40;
  std::size_t i = text[0] == '-' ? 1 : 0;
  std::int64_t power = 0;
  const std::size_t integer_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const bool integer_is_zero = text[integer_start] == '0';
  if (!integer_is_zero) power = static_cast<std::int64_t>(i - integer_start) - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t fraction_start = i;
    while (i < text.size() && text[i] == '0') ++i;
    if (integer_is_zero) power = -static_cast<std::int64_t>(i - fraction_start) - 1;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    std::int64_t exponent = 0;
    for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), saturated);
    power += negative ? -exponent : exponent;
  }
  return power;
}

// Lays out digits d1..dn with decimal exponent x (the power of ten of d1).
void append_layout(std::string& out, bool negative, std::string_view digits, int x) {
  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  if (x < -4 || x >= 6) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    out += x < 0 ? '-' : '+';
    const int magnitude = x < 0 ? -x : x;
    if (magnitude < 10) out += '0';
    char exponent[8];
    const auto end = std::to_chars(exponent, exponent + sizeof exponent, magnitude).ptr;
    out.append(exponent, end);
  } else if (x >= 0) {
    if (n <= x + 1) {
      out.append(digits);
      out.append(static_cast<std::size_t>(x + 1 - n), '0');
    } else {
      out.append(digits.substr(0, static_cast<std::size_t>(x + 1)));
      out += '.';
      out.append(digits.substr(static_cast<std::size_t>(x + 1)));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-x - 1), '0');
    out.append(digits);
  }
}

// The shortest round-trip digits of `value` come from to_chars in scientific form,
// "[-]d[.ddd]e(+|-)xx"; the layout of them is ours.
template <typename Float>
void append_shortest_digits(std::string& out, Float value) {
  char text[48];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[24];
  std::size_t n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // the exponent's sign
  int x = 0;
  std::from_chars(p, end, x);
  append_layout(out, negative, {digits, n}, negative_exponent ? -x : x);
}

}  // namespace

bool parse_float32(std::string_view json_number, float& out) {
  float value = 0;
  const auto [end, error] =
      std::from_chars(json_number.data(), json_number.data() + json_number.size(), value);
  if (error == std::errc()) {
    out = value;
    return true;
  }
  if (error != std::errc::result_out_of_range) return false;
  // Out of range means rounded to zero or to infinity, and the value was left unset: tell the two
  // apart by magnitude. Zero comes only below 2^-150, infinity only from 2^128 - 2^103 up.
  if (leading_power_of_ten(json_number) < 0) {
    out = json_number[0] == '-' ? -0.0f : 0.0f;
    return true;
  }
  return false;
}

void append_float32(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    append_shortest_digits(out, value);
  }
}

std::string format_float32(float value) {
  std::string out;
  append_float32(out, value);
  return out;
}

void append_shortest(std::string& out, double value) { append_shortest_digits(out, value); }

}  // namespace weather
