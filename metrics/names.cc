// The metric-name and label-name rules, and the full name of a metric.
#include <array>
#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace metrics {
namespace {

// Sorts each byte into a class through a table built at compile time, so the two validity checks
// need one lookup per byte and ignore the locale. The joining function checks none of its parts.
enum NameByte : unsigned char { other = 0, letter = 1, digit = 2, underscore = 3, colon = 4 };

constexpr std::array<NameByte, 256> make_name_bytes() {
  // Zero-filled, so bytes not set below, including those from 0x80 up, stay `other`.
  std::array<NameByte, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = letter;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = letter;
  for (int c = '0'; c <= '9'; ++c) table[c] = digit;
  table['_'] = underscore;
  table[':'] = colon;
  return table;
}
constexpr std::array<NameByte, 256> name_bytes = make_name_bytes();

// Without the cast, a byte such as 0xC3 would be a negative index where char is signed.
NameByte class_of(char c) { return name_bytes[static_cast<unsigned char>(c)]; }

}  // namespace

bool valid_metric_name(std::string_view name) {
  if (name.empty() || class_of(name[0]) == digit) return false;
  for (char c : name) {
    if (class_of(c) == other) return false;
  }
  return true;
}

bool valid_label_name(std::string_view name) {
  // Only a leading pair is refused: "_a" and "a__b" pass, "__a" fails.
  if (name.empty() || class_of(name[0]) == digit || name.starts_with("__")) return false;
  for (char c : name) {
    NameByte kind = class_of(c);
    if (kind == other || kind == colon) return false;
  }
  return true;
}

std::string full_name(std::string_view name_space, std::string_view subsystem, std::string_view name) {
  // Otherwise "app" with no name would give "app_", which passes as a metric name.
  if (name.empty()) return {};
  std::string out;
  for (std::string_view part : {name_space, subsystem}) {
    if (part.empty()) continue;
    out.append(part);
    out += '_';
  }
  out.append(name);
  return out;
}

}  // namespace metrics
