// JSON number text to the nearest 32-bit float, rounded once from all its digits.
#include <algorithm>
#include <charconv>
#include <cstdint>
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

// Short numbers in one correctly rounded operation: a mantissa below 2^24 and a power of ten up
// to 10^10 are both exact floats, so w / 10^k or w * 10^k rounds once, from the exact value.
bool parse_short_float32(std::string_view text, float& out) {
  static constexpr float powers_of_ten[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                            1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = *p == '-';
  if (negative) ++p;
  std::uint32_t mantissa = 0;
  int digits = 0;
  int scale = 0;  // the value is mantissa * 10^scale
  for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits) mantissa = mantissa * 10 + (*p - '0');
  if (p < end && *p == '.') {
    for (++p; p < end && *p >= '0' && *p <= '9'; ++p, ++digits, --scale) {
      mantissa = mantissa * 10 + (*p - '0');
    }
  }
  if (p != end || digits > 8 || mantissa > (1u << 24) || scale < -10) return false;
  float magnitude = static_cast<float>(mantissa);
  if (scale < 0) magnitude /= powers_of_ten[-scale];
  out = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace

bool parse_float32(std::string_view json_number, float& out) {
  if (parse_short_float32(json_number, out)) return true;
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

}  // namespace weather
