// Assignment of a scanned first value to a Weather record: members by key, numbers converted, the
// first type error held while later members still apply. The value is known to be well formed,
// so this walks it without checking syntax again, and without recursion.
#include <string>

#include "weather/decode_internal.h"

namespace weather {
namespace {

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
