// Assignment of a scanned first value to a Weather record: members by key, numbers converted, the
// first type error held while later members still apply. The value is known to be well formed,
// so this walks it without checking syntax again, and without recursion.
#include <cstdint>
#include <cstring>
#include <string>

#include "weather/decode_internal.h"

namespace weather {
namespace {

struct FieldKey {
  std::string_view json_key;
  float Weather::*field;
};
// Table order decides which key a case-folded name matches first.
constexpr FieldKey field_keys[] = {
    {"temperature_c", &Weather::Temperature},
    {"humidity_p", &Weather::Humidity},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Cursor {
  const char* p;
  const char* end;
};

void skip_space(Cursor& at) {
  while (at.p < at.end && is_space(*at.p)) ++at.p;
}

// At an opening quote: moves past the closing quote and returns the text between them.
std::string_view take_string(Cursor& at, bool& escaped) {
  const char* const start = ++at.p;
  escaped = false;
  while (*at.p != '"') {
    if (*at.p == '\\') {
      escaped = true;
      ++at.p;  // the escaped byte can't end the string; \u digits are plain bytes
    }
    ++at.p;
  }
  return {start, static_cast<std::size_t>(at.p++ - start)};
}

std::string_view take_number(Cursor& at) {
  const char* const start = at.p;
  while (at.p < at.end) {
    const char c = *at.p;
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      ++at.p;
    } else {
      break;
    }
  }
  return {start, static_cast<std::size_t>(at.p - start)};
}

// Skips one value of any kind; containers by counting depth, since they may nest 10000 deep.
void skip_value(Cursor& at) {
  std::size_t depth = 0;
  bool escaped = false;
  do {
    const char c = *at.p;
    if (c == '"') {
      take_string(at, escaped);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++at.p;
    } else if (c == '}' || c == ']') {
      --depth;
      ++at.p;
    } else if (c == 't' || c == 'n') {
      at.p += 4;
    } else if (c == 'f') {
      at.p += 5;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      take_number(at);
    } else {
      ++at.p;  // white space, ',' or ':' inside a container
    }
  } while (depth > 0);
}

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

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one (overlong forms and
// surrogates included).
std::size_t utf8_sequence_bytes(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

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
    } else if (const std::size_t length = utf8_sequence_bytes(raw, i); length > 0) {
      out.append(raw.substr(i, length));
      i += length;
    } else {
      append_utf8(out, replacement_character);
      ++i;
    }
  }
  return out;
}

// Same length, and each byte equal or the same ASCII letter in the other case. `exact` tells
// whether every byte was equal.
bool equal_folding_letters(std::string_view key, std::string_view json_key, bool& exact) {
  if (key.size() != json_key.size()) return false;
  exact = true;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char k = key[i];
    const char j = json_key[i];
    if (k == j) continue;
    exact = false;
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
  const FieldKey* folded = nullptr;
  for (const FieldKey& f : field_keys) {
    bool exact = false;
    if (!equal_folding_letters(key, f.json_key, exact)) continue;
    if (exact) return &f;
    if (folded == nullptr) folded = &f;
  }
  return folded;
}

const FieldKey* find_field(std::string_view raw_key, bool escaped) {
  // Escape-free keys are compared as sent: a byte above 0x7F can't match an ASCII key either way.
  if (!escaped) return find_key(raw_key);
  return find_key(unescape(raw_key));
}

std::string_view kind_of(char first_byte) {
  switch (first_byte) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    default: return "number";
  }
}

void hold_error(DecodeResult& result, std::string text) {
  if (!result.ok) return;
  result.ok = false;
  result.error = std::move(text);
}

void hold_member_error(DecodeResult& result, std::string_view kind, std::string_view json_key) {
  if (!result.ok) return;
  std::string text = "json: cannot unmarshal ";
  text += kind;
  text += " into field Weather.";
  text += json_key;
  text += " of type float";
  hold_error(result, std::move(text));
}

}  // namespace

void apply_member(std::string_view raw_key, bool escaped, std::string_view value, Weather& out,
                  DecodeResult& result) {
  const FieldKey* key = find_field(raw_key, escaped);
  const char first = value[0];
  if (key == nullptr || first == 'n') return;
  if (first == '-' || (first >= '0' && first <= '9')) {
    float number;
    if (parse_float32(value, number)) {
      out.*(key->field) = number;
    } else {
      hold_member_error(result, "number " + std::string(value), key->json_key);
    }
    return;
  }
  hold_member_error(result, kind_of(first), key->json_key);
}

DecodeResult assign_weather(std::string_view value, Weather& out) {
  DecodeResult result;
  Cursor at{value.data(), value.data() + value.size()};
  skip_space(at);
  if (at.p == at.end) return {false, "EOF"};  // only reached with a value that never was scanned
  if (*at.p == 'n') return result;
  if (*at.p != '{') {
    hold_error(result, "json: cannot unmarshal " + std::string(kind_of(*at.p)) +
                           " into value of type Weather");
    return result;
  }
  ++at.p;
  for (;;) {
    skip_space(at);
    if (*at.p == '}') break;
    if (*at.p == ',') {
      ++at.p;
      skip_space(at);
    }
    bool escaped;
    const std::string_view key = take_string(at, escaped);
    skip_space(at);
    ++at.p;  // ':'
    skip_space(at);
    const char* const value_start = at.p;
    skip_value(at);
    apply_member(key, escaped, {value_start, static_cast<std::size_t>(at.p - value_start)}, out,
                 result);
  }
  return result;
}

}  // namespace weather
