// Numbers as the exposition formats print them. The digits and their layout are the reading
// record's shortest rendering of doubles (plain form for decimal exponents -4 to 5, exponent form
// otherwise); the spellings of zero, NaN and the infinities differ between formats and are ours.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "metrics/metrics_internal.h"
#include "weather/weather.h"

namespace metrics {
namespace {

static_assert(max_number_chars >= weather::shortest_text_bytes);

char* copy(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

bool is_small_whole(double value) {
  return std::fabs(value) < 9007199254740992.0 && value == std::trunc(value) && value != 0;
}

// Whole numbers below 2^53 are their own shortest digits, trailing zeros aside: every integer
// there is a double, so no shorter decimal reads back the same. Counts and byte figures, most
// of a scrape, so spared the general conversion.
char* put_small_whole(char* at, double value) {
  if (value < 0) *at++ = '-';
  char digits[20]{};
  char* end = std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(std::fabs(value))).ptr;
  int exponent = static_cast<int>(end - digits) - 1;
  if (exponent <= 5) return copy(at, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  while (end[-1] == '0') --end;
  *at++ = digits[0];
  if (end - digits > 1) {
    *at++ = '.';
    at = copy(at, std::string_view(digits + 1, static_cast<std::size_t>(end - digits - 1)));
  }
  at = copy(at, exponent < 10 ? "e+0" : "e+");  // below 2^53: two digits at most
  return std::to_chars(at, at + 2, exponent).ptr;
}

char* put_finite(char* at, double value) {
  if (is_small_whole(value)) return put_small_whole(at, value);
  return weather::write_shortest(at, value);  // "-0" for negative zero
}

}  // namespace

char* put_shortest(char* at, double value) {
  if (std::isnan(value)) return copy(at, "nan");
  if (std::isinf(value)) return copy(at, value < 0 ? "-inf" : "inf");
  return put_finite(at, value);
}

char* put_text_number(char* at, double value) {
  if (value == 0) return copy(at, "0");  // negative zero too
  if (std::isnan(value)) return copy(at, "NaN");
  if (std::isinf(value)) return copy(at, value > 0 ? "+Inf" : "-Inf");
  return put_finite(at, value);  // gives "1" and "-1" as well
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
