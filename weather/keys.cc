// The key table of Weather, and the match of a member's key to a field: escapes resolved first,
// then an exact match, then one with ASCII letters folded.
#include <cstdint>
#include <cstring>
#include <string>

#include "weather/decode_internal.h"

namespace weather {
namespace {

// Table order decides which key a case-folded name matches first.
constexpr FieldKey field_keys[] = {
    {"temperature_c", &Weather::Temperature},
    {"humidity_p", &Weather::Humidity},
};

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

constexpr std::uint32_t replacement_character = 0xFFFD;

std::uint32_t read_hex4(std::string_view s, std::size_t i) {
  std::uint32_t unit = 0;
  for (std::size_t k = 0; k < 4; ++k) unit = unit * 16 + hex_value(s[i + k]);
  return unit;
}

// The characters that a key's escapes stand for. Surrogate pairs combine; a lone surrogate and a
// byte sequence that is not valid UTF-8 become U+FFFD.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      const char kind = raw[i + 1];
      if (kind != 'u') {
        switch (kind) {
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          default: out += kind; break;  // '"', '\\', '/'
        }
        i += 2;
        continue;
      }
      std::uint32_t unit = read_hex4(raw, i + 2);
      i += 6;
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' &&
          raw[i + 1] == 'u') {
        const std::uint32_t low = read_hex4(raw, i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) unit = replacement_character;
      append_utf8(out, unit);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t length = utf8_sequence_length(raw, i); length > 0) {
      out.append(raw.substr(i, length));
      i += length;
    } else {
      append_utf8(out, replacement_character);
      ++i;
    }
  }
  return out;
}

// Same length, and each byte equal or the same ASCII letter in the other case.
bool equal_folding_letters(std::string_view key, std::string_view json_key) {
  if (key.size() != json_key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char k = key[i];
    const char j = json_key[i];
    if (k == j) continue;
    const bool j_letter = (j >= 'a' && j <= 'z') || (j >= 'A' && j <= 'Z');
    if (!j_letter || k != (j ^ 0x20)) return false;
  }
  return true;
}

// Equal texts, for short keys without a call: two overlapping words cover 8 to 16 bytes.
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() < 8 || a.size() > 16) return a == b;
  std::uint64_t a_head, a_tail, b_head, b_tail;
  std::memcpy(&a_head, a.data(), 8);
  std::memcpy(&b_head, b.data(), 8);
  std::memcpy(&a_tail, a.data() + a.size() - 8, 8);
  std::memcpy(&b_tail, b.data() + b.size() - 8, 8);
  return ((a_head ^ b_head) | (a_tail ^ b_tail)) == 0;
}

// An exact match first, then the first key in table order that matches with letters folded.
const FieldKey* find_key(std::string_view key) {
  for (const FieldKey& f : field_keys) {
    if (same_bytes(key, f.json_key)) return &f;
  }
  for (const FieldKey& f : field_keys) {
    if (equal_folding_letters(key, f.json_key)) return &f;
  }
  return nullptr;
}

}  // namespace

const FieldKey* find_field(std::string_view raw_key, bool escaped) {
  // Escape-free keys are compared as sent: a byte above 0x7F can't match an ASCII key either way.
  if (!escaped) return find_key(raw_key);
  return find_key(unescape(raw_key));
}

}  // namespace weather
