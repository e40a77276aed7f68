// Numbers as the exposition formats print them: shortest round-trip digits, plain form for
// decimal exponents -4 to 5 and exponent form otherwise.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "metrics/metrics.h"

namespace metrics {

void append_shortest(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Scientific form with no precision is the shortest round trip (ties to the nearest), with a
  // sign and at least two exponent digits: already the exponent form we print.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return;  // can't happen: 32 bytes hold any double
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t e_at = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+'), text.data() + text.size(), exponent);
  if (exponent < -4 || exponent > 5) {
    out.append(text);
    return;
  }

  bool negative = text[0] == '-';
  std::string_view mantissa = text.substr(negative, e_at - negative);  // "d" or "d.ddd"
  char digits[20];
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  if (negative) out += '-';
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, count);
    return;
  }
  std::size_t whole = static_cast<std::size_t>(exponent) + 1;  // digits before the point
  if (count <= whole) {
    out.append(digits, count);
    out.append(whole - count, '0');
    return;
  }
  out.append(digits, whole);
  out += '.';
  out.append(digits + whole, count - whole);
}

void append_text_number(std::string& out, double value) {
  if (value == 1) {
    out += '1';
  } else if (value == 0) {
    out += '0';  // negative zero too
  } else if (value == -1) {
    out += "-1";
  } else if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    append_shortest(out, value);
  }
}

}  // namespace metrics
