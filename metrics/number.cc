// Numbers as the exposition formats print them: shortest round-trip digits, plain form for
// decimal exponents -4 to 5 and exponent form otherwise.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "metrics/metrics_internal.h"

namespace metrics {
namespace {

char* copy(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// The significant digits, their decimal exponent and the sign, laid out by the exponent rule.
char* put_layout(char* at, bool negative, std::string_view digits, int exponent) {
  if (negative) *at++ = '-';
  if (exponent < -4 || exponent > 5) {
    *at++ = digits[0];
    if (digits.size() > 1) {
      *at++ = '.';
      at = copy(at, digits.substr(1));
    }
    *at++ = 'e';
    *at++ = exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) *at++ = '0';
    return std::to_chars(at, at + 3, magnitude).ptr;
  }
  if (exponent < 0) {
    at = copy(at, "0.");
    std::memset(at, '0', static_cast<std::size_t>(-exponent - 1));
    return copy(at + (-exponent - 1), digits);
  }
  std::size_t whole = static_cast<std::size_t>(exponent) + 1;  // digits before the point
  if (digits.size() <= whole) {
    at = copy(at, digits);
    std::memset(at, '0', whole - digits.size());
    return at + (whole - digits.size());
  }
  at = copy(at, digits.substr(0, whole));
  *at++ = '.';
  return copy(at, digits.substr(whole));
}

// Whole numbers below 2^53 are their own shortest digits, trailing zeros aside: every integer
// there is a double, so no shorter decimal reads back the same. Spares counts and byte figures
// the general conversion.
char* put_whole(char* at, double value) {
  char text[20];
  char* end = std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(std::fabs(value))).ptr;
  int exponent = static_cast<int>(end - text) - 1;
  while (end - text > 1 && end[-1] == '0') --end;
  return put_layout(at, value < 0, std::string_view(text, static_cast<std::size_t>(end - text)), exponent);
}

}  // namespace

char* put_shortest(char* at, double value) {
  if (std::isnan(value)) return copy(at, "nan");
  if (std::isinf(value)) return copy(at, value < 0 ? "-inf" : "inf");
  if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value) && value != 0) {
    return put_whole(at, value);
  }
  // Scientific form with no precision is the shortest round trip (ties to the nearest), with a
  // sign and at least two exponent digits: already the exponent form we print.
  char text[32];
  char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  std::string_view scientific(text, static_cast<std::size_t>(end - text));
  std::size_t e_at = scientific.find('e');
  int exponent = 0;
  std::from_chars(text + e_at + 1 + (text[e_at + 1] == '+'), end, exponent);
  if (exponent < -4 || exponent > 5) return copy(at, scientific);

  bool negative = text[0] == '-';
  char digits[20];
  std::size_t count = 0;
  for (char c : scientific.substr(negative, e_at - negative)) {
    if (c != '.') digits[count++] = c;
  }
  return put_layout(at, negative, std::string_view(digits, count), exponent);
}

char* put_text_number(char* at, double value) {
  if (value == 0) return copy(at, "0");  // negative zero too
  if (std::isnan(value)) return copy(at, "NaN");
  if (std::isinf(value)) return copy(at, value > 0 ? "+Inf" : "-Inf");
  return put_shortest(at, value);  // gives "1" and "-1" as well
}

void append_shortest(std::string& out, double value) {
  char text[max_number_chars];
  out.append(text, put_shortest(text, value));
}

void append_text_number(std::string& out, double value) {
  char text[max_number_chars];
  out.append(text, put_text_number(text, value));
}

}  // namespace metrics
