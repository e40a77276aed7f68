// The one-pass reader of the readings devices send: a flat object, checked and then assigned
// without the byte-at-a-time scanner. Anything else is left to the scanner and the general walk.
#include <bit>
#include <cstdint>
#include <cstring>

#include "weather/decode_internal.h"

namespace weather {
namespace {

constexpr std::size_t most_members = 8;  // more than a reading has; beyond, the general path

// Spans of the body. No initialisers on purpose: zeroing the array would cost more than reading
// the reading; each slot is written before it is read.
struct Member {
  const char* key;
  std::size_t key_bytes;
  const char* value;
  std::size_t value_bytes;
};

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

struct Reader {
  const unsigned char* p;
  const unsigned char* end;

  void skip_space() {
    while (p < end && is_space(*p)) ++p;
  }
  bool at(unsigned char c) const { return p < end && *p == c; }
  void skip_digits() {
    while (p < end && is_digit(*p)) ++p;
  }
  std::string_view since(const unsigned char* start) const {
    return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start)};
  }

  // At an opening quote: a string without escapes or control bytes, up to its closing quote.
  bool string(std::string_view& text) {
    const unsigned char* const start = ++p;
    // Eight bytes at a time up to the first quote, backslash or control byte.
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t quote = word ^ (ones * '"');
      const std::uint64_t backslash = word ^ (ones * '\\');
      const std::uint64_t special = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                    ((word - ones * 0x20) & ~word);
      if (const std::uint64_t found = special & highs; found != 0) {
        // The lowest flag marks the first such byte exactly (false flags only stand above it).
        p += std::countr_zero(found) / 8;
        break;
      }
      p += 8;
    }
    while (p < end && *p != '"') {
      if (*p < 0x20 || *p == '\\') return false;
      ++p;
    }
    if (p == end) return false;
    text = since(start);
    ++p;
    return true;
  }

  // The number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (at('-')) ++p;
    if (at('0')) {
      ++p;
    } else if (p < end && *p >= '1' && *p <= '9') {
      skip_digits();
    } else {
      return false;
    }
    if (at('.')) {
      ++p;
      if (!(p < end && is_digit(*p))) return false;
      skip_digits();
    }
    if (at('e') || at('E')) {
      ++p;
      if (at('+') || at('-')) ++p;
      if (!(p < end && is_digit(*p))) return false;
      skip_digits();
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size()) return false;
    if (std::string_view(reinterpret_cast<const char*>(p), word.size()) != word) return false;
    p += word.size();
    return true;
  }

  bool value(std::string_view& text) {
    const unsigned char* const start = p;
    bool ok;
    switch (p < end ? *p : 0) {
      case '"': {
        std::string_view unused;
        ok = string(unused);
        break;
      }
      case 't': ok = literal("true"); break;
      case 'f': ok = literal("false"); break;
      case 'n': ok = literal("null"); break;
      default: ok = number(); break;
    }
    text = since(start);
    return ok;
  }
};

}  // namespace

bool decode_flat_object(std::string_view bytes, Weather& out, DecodeResult& result,
                        std::size_t& consumed) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  Reader in{begin, begin + bytes.size()};
  Member members[most_members];
  std::size_t count = 0;

  in.skip_space();
  if (!in.at('{')) return false;
  ++in.p;
  in.skip_space();
  if (!in.at('}')) {
    for (;;) {
      if (count == most_members || !in.at('"')) return false;
      Member& m = members[count++];
      std::string_view key;
      if (!in.string(key)) return false;
      m.key = key.data();
      m.key_bytes = key.size();
      in.skip_space();
      if (!in.at(':')) return false;
      ++in.p;
      in.skip_space();
      std::string_view value;
      if (!in.value(value)) return false;
      m.value = value.data();
      m.value_bytes = value.size();
      in.skip_space();
      if (in.at('}')) break;
      if (!in.at(',')) return false;
      ++in.p;
      in.skip_space();
    }
  }
  consumed = static_cast<std::size_t>(in.p + 1 - begin);
  for (std::size_t i = 0; i < count; ++i) {
    const Member& m = members[i];
    apply_member({m.key, m.key_bytes}, false, {m.value, m.value_bytes}, out, result);
  }
  return true;
}

}  // namespace weather
