// Floats as the shortest decimal text that reads back as the same value, laid out in the plain
// form for a decimal exponent from -4 to 5 and in the exponent form otherwise.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "weather/weather.h"

namespace weather {
namespace {

char* write_bytes(char* out, std::string_view bytes) {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// Lays out digits d1..dn (n >= 1, dn not 0 unless n is 1) with decimal exponent x, the power of
// ten of d1.
char* write_layout(char* out, bool negative, std::string_view digits, int x) {
  if (negative) *out++ = '-';
  const int n = static_cast<int>(digits.size());
  if (x < -4 || x >= 6) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      out = write_bytes(out, digits.substr(1));
    }
    *out++ = 'e';
    *out++ = x < 0 ? '-' : '+';
    const int magnitude = x < 0 ? -x : x;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 3, magnitude).ptr;
  }
  if (x >= 0) {
    const auto integer_digits = static_cast<std::size_t>(x + 1);
    if (digits.size() <= integer_digits) {
      out = write_bytes(out, digits);
      std::memset(out, '0', integer_digits - digits.size());
      return out + (integer_digits - digits.size());
    }
    out = write_bytes(out, digits.substr(0, integer_digits));
    *out++ = '.';
    return write_bytes(out, digits.substr(integer_digits));
  }
  out = write_bytes(out, "0.");
  std::memset(out, '0', static_cast<std::size_t>(-x - 1));
  out += -x - 1;
  return write_bytes(out, digits);
}

// The general method: the shortest digits from to_chars in scientific form,
// "[-]d[.ddd]e(+|-)xx", laid out by us.
template <typename Float>
char* write_shortest_digits(char* out, Float value) {
  char text[48];
  const char* const end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[24];
  std::size_t n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  const bool negative_exponent = p[1] == '-';
  int x = 0;
  std::from_chars(p + 2, end, x);
  return write_layout(out, negative, {digits, n}, negative_exponent ? -x : x);
}

// The shortest digits of a float of moderate size with few digits, the common reading, without
// the general method. For 1e-4 <= v < 1e6, tries the decimals with j = j0, j0+1, ... digits
// after the point (up to four tries) and takes the first j at which an integer c has c / 10^j
// read back as v, that is, lies within v's rounding interval scaled by 10^j. That check is exact:
// the interval's ends have 25 significant bits and 10^j = 2^j * 5^j with 5^j below 2^28 for
// j <= 12, so their products fit a double's 53 bits, and c is a small integer. The ends belong to
// the interval when v's last mantissa bit is even (ties go there), and the lower half-gap is
// halved at a power of two. Of the neighbours floor and ceil of v * 10^j that read back, the one
// with fewer significant digits wins, then the nearer, then the even one. Returns nullptr to
// leave the value to the general method.
char* write_short_float32(char* out, float value) {
  // j stays below 9 (j0 <= 5, four tries); the table goes on to the bound of exactness.
  static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2, 1e3, 1e4,  1e5,  1e6,
                                             1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
  const float magnitude = std::fabs(value);
  if (!(magnitude >= 1e-4f && magnitude < 1e6f)) return nullptr;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(magnitude);
  const std::uint32_t biased_exponent = bits >> 23;
  const std::uint32_t mantissa = bits & 0x7FFFFF;
  // Half the gap to the next float up, 2^(e - 151) for a normal float, as a double.
  const double half_gap =
      std::bit_cast<double>(static_cast<std::uint64_t>(biased_exponent - 151 + 1023) << 52);
  const double v = magnitude;
  const double upper = v + half_gap;
  const double lower = v - (mantissa == 0 ? half_gap / 2 : half_gap);
  const bool ends_included = (mantissa & 1) == 0;

  int j = 0;
  while (v * powers_of_ten[j] < 1) ++j;  // the first significant digit at 10^-j
  for (const int last = j + 3; j <= last; ++j) {
    const double scale = powers_of_ten[j];
    const double scaled = v * scale;
    const double low = lower * scale;
    const double high = upper * scale;
    auto reads_back = [&](double c) {
      return c > 0 && (ends_included ? (low <= c && c <= high) : (low < c && c < high));
    };
    const double below = std::floor(scaled);
    const bool below_fits = reads_back(below);
    const bool above_fits = reads_back(below + 1);
    if (!below_fits && !above_fits) continue;

    double chosen = below_fits ? below : below + 1;
    char text[24];
    char* end = std::to_chars(text, text + sizeof text, static_cast<std::uint64_t>(chosen)).ptr;
    if (below_fits && above_fits) {
      // Both read back (rare): fewer significant digits, then nearer, then even.
      char other[24];
      char* other_end =
          std::to_chars(other, other + sizeof other, static_cast<std::uint64_t>(below + 1)).ptr;
      auto significant = [](const char* first, const char* last) {
        while (last[-1] == '0') --last;
        return last - first;
      };
      const auto below_digits = significant(text, end);
      const auto above_digits = significant(other, other_end);
      const double below_distance = scaled - below;
      const double above_distance = below + 1 - scaled;
      const bool take_above =
          above_digits < below_digits ||
          (above_digits == below_digits &&
           (above_distance < below_distance ||
            (above_distance == below_distance && (other_end[-1] - '0') % 2 == 0)));
      if (take_above) {
        std::memcpy(text, other, static_cast<std::size_t>(other_end - other));
        end = text + (other_end - other);
      }
    }
    const int length = static_cast<int>(end - text);
    while (end[-1] == '0') --end;
    return write_layout(out, std::signbit(value), {text, static_cast<std::size_t>(end - text)},
                        length - 1 - j);
  }
  return nullptr;
}

}  // namespace

char* write_float32(char* out, float value) {
  if (std::isnan(value)) return write_bytes(out, "NaN");
  if (std::isinf(value)) return write_bytes(out, value > 0 ? "+Inf" : "-Inf");
  if (char* end = write_short_float32(out, value)) return end;
  return write_shortest_digits(out, value);
}

char* write_shortest(char* out, double value) { return write_shortest_digits(out, value); }

void append_float32(std::string& out, float value) {
  char text[float32_text_bytes];
  out.append(text, write_float32(text, value));
}

std::string format_float32(float value) {
  char text[float32_text_bytes];
  return {text, write_float32(text, value)};
}

void append_shortest(std::string& out, double value) {
  char text[shortest_text_bytes];
  out.append(text, write_shortest(text, value));
}

}  // namespace weather
