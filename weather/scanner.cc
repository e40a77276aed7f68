// The syntax scanner: checks the first JSON value of a stream byte by byte as the pieces arrive,
// and finds where it ends. Resumable at every byte; no recursion, the open containers are a stack.
#include <array>
#include <string>

#include "weather/weather.h"

namespace weather {
namespace {

// Each state says what the next byte may be, and scan_bytes keeps it in the Scanner between
// pieces, so a piece may end at any byte. Nesting is not part of the state: after a finished
// string, number, literal or container, the top of the container stack decides what may follow.
enum State : std::uint8_t {
  value_start,
  first_key_or_end,
  key_start,
  first_element_or_end,
  after_value,
  in_string,
  after_backslash,
  in_unicode,  // step: hex digits of \u seen so far
  after_minus,
  after_zero,
  integer_digits,
  after_point,
  fraction_digits,
  after_e,
  after_exponent_sign,
  exponent_digits,
  in_true,  // step: letters of the literal seen so far
  in_false,
  in_null,
};

// Entries of the container stack.
constexpr char object_before_colon = 'k';
// An object keeps one stack entry for its whole life, switched between these two values at each
// colon and comma. That is how after_value tells a finished key from a finished member value.
constexpr char object_after_colon = 'v';
constexpr char array_entry = 'a';

constexpr std::array<bool, 256> byte_class(std::string_view members) {
  std::array<bool, 256> table{};
  // The cast keeps the index in 0 to 255 where plain char is signed.
  for (char c : members) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr auto is_space = byte_class(" \t\n\r");
constexpr auto is_digit = byte_class("0123456789");
constexpr auto is_hex = byte_class("0123456789abcdefABCDEF");
constexpr auto is_escape = byte_class("\"\\/bfnrt");
// Bytes that end a run of plain string bytes: the closing quote, a backslash, control bytes.
constexpr std::array<bool, 256> ends_plain_run = [] {
  std::array<bool, 256> table = byte_class("\"\\");
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  return table;
}();

// Any state other than in_true and in_false gives "null", so call this only in one of the three
// literal states.
constexpr std::string_view literal_text(std::uint8_t state) {
  return state == in_true ? "true" : state == in_false ? "false" : "null";
}

// The refused byte as the error text shows it, between apostrophes.
void append_quoted_byte(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '\'';
  if (c == '\'') {
    out += "\\'";
  } else if (c == '\\') {
    out += "\\\\";
  } else if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else if (c >= 0x07 && c <= 0x0D) {
    out += '\\';
    // The string follows code order from 0x07 to 0x0D: a line feed, 0x0A, has index 3 and gives
    // 'n'.
    out += "abtnvfr"[c - 0x07];
  } else if (c < 0x20) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  } else if (c <= 0xA0 || c == 0xAD) {
    out += "\\u00";
    out += hex[c >> 4];
    out += hex[c & 15];
  } else {
    // The Latin-1 character of that code point, in UTF-8.
    out += static_cast<char>(0xC0 | (c >> 6));
    // For example 0xE9 becomes the two bytes 0xC3 0xA9.
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  out += '\'';
}

// An error is final: scan, scan_end and scan_read_error all leave a status other than need_more as
// it is, so the first error text is the one kept.
void fail(Scanner& s, std::string text) {
  s.status = ScanStatus::error;
  s.error = std::move(text);
}

void refuse(Scanner& s, unsigned char c, std::string_view context) {
  std::string text = "invalid character ";
  append_quoted_byte(text, c);
  text += ' ';
  text += context;
  fail(s, std::move(text));
}

// `step` indexes the letter that was expected and must be below the literal's length. For "trux"
// the refusal comes at step 3 and reads: invalid character 'x' in literal true (expecting 'e').
void refuse_in_literal(Scanner& s, unsigned char c, std::uint8_t state, std::uint8_t step) {
  std::string context = "in literal ";
  context += literal_text(state);
  context += " (expecting '";
  context += literal_text(state)[step];
  context += "')";
  refuse(s, c, context);
}

// Scans bytes, all within the size bound. Returns the bytes taken; sets s.status on done or error.
std::size_t scan_bytes(Scanner& s, std::string_view bytes) {
  // Unsigned bytes, so that they index the 256-entry tables directly and bytes from 0x80 up don't
  // compare as below 0x20.
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = begin + bytes.size();
  const auto* p = begin;
  // The state lives in locals while scanning (the compiler keeps them in registers).
  std::uint8_t state = s.state;
  std::uint8_t step = s.step;
  // Every return goes through here: without the write-back the next piece would resume from an old
  // state. A refused byte is not counted, since p still points at it.
  auto taken = [&] {
    s.state = state;
    s.step = step;
    return static_cast<std::size_t>(p - begin);
  };
  // Pushes before checking, so max_depth open containers are accepted and the next one is refused.
  // On false the caller must return at once; p still points at the bracket that the error names.
  auto open = [&](char entry, std::uint8_t next) {
    s.stack.push_back(entry);
    if (s.stack.size() > max_depth) {
      refuse(s, *p, "exceeded max depth");
      return false;
    }
    state = next;
    ++p;
    return true;
  };
  // A closing bracket: the first value is complete when it closes the outermost container.
  auto close = [&] {
    // The stack can't be empty here, as the states that call this are reached only inside a
    // container.
    s.stack.pop_back();
    ++p;
    state = after_value;
    if (s.stack.empty()) s.status = ScanStatus::done;
  };

  // A turn may change the state without moving p; the same byte is then judged again under the new
  // state.
  while (p < end) {
    const unsigned char c = *p;
    switch (state) {
      case value_start:
        if (is_space[c]) {
          ++p;
        } else if (c == '{') {
          if (!open(object_before_colon, first_key_or_end)) return taken();
        } else if (c == '[') {
          if (!open(array_entry, first_element_or_end)) return taken();
        } else if (c == '"') {
          state = in_string;
          ++p;
        } else if (c == '-') {
          state = after_minus;
          ++p;
        } else if (c == '0') {
          state = after_zero;
          ++p;
        } else if (c >= '1' && c <= '9') {
          state = integer_digits;
          ++p;
        } else if (c == 't' || c == 'f' || c == 'n') {
          state = c == 't' ? in_true : c == 'f' ? in_false : in_null;
          // The first letter was matched by choosing the state, so the next one to compare is at
          // index 1.
          step = 1;
          ++p;
        } else {
          refuse(s, c, "looking for beginning of value");
          return taken();
        }
        break;
      case first_key_or_end:
        if (is_space[c]) {
          ++p;
        } else if (c == '}') {
          close();
          if (s.status == ScanStatus::done) return taken();
        } else {
          // Only here may '}' stand in place of a key. After a comma the state is key_start
          // directly, which is why {"a":1,} is refused at the '}'.
          state = key_start;
        }
        break;
      case key_start:
        if (is_space[c]) {
          ++p;
        } else if (c == '"') {
          state = in_string;
          ++p;
        } else {
          refuse(s, c, "looking for beginning of object key string");
          return taken();
        }
        break;
      case first_element_or_end:
        if (is_space[c]) {
          ++p;
        } else if (c == ']') {
          close();
          if (s.status == ScanStatus::done) return taken();
        } else {
          // Likewise, a comma in an array leads to value_start, so [1,] is refused at the ']'.
          state = value_start;
        }
        break;
      case after_value: {
        if (s.stack.empty()) {
          // A top-level string, number or literal ends at this byte, which is not part of it.
          s.status = ScanStatus::done;
          return taken();
        }
        if (is_space[c]) {
          ++p;
          break;
        }
        // A reference, so the assignments below change the stack entry in place. In {"a":1} the
        // entry is 'k' until the colon, then 'v' until the brace closes the object.
        char& top = s.stack.back();
        if (top == object_before_colon) {
          if (c != ':') {
            refuse(s, c, "after object key");
            return taken();
          }
          top = object_after_colon;
          state = value_start;
          ++p;
        } else if (top == object_after_colon) {
          if (c == ',') {
            top = object_before_colon;
            state = key_start;
            ++p;
          } else if (c == '}') {
            close();
            if (s.status == ScanStatus::done) return taken();
          } else {
            refuse(s, c, "after object key:value pair");
            return taken();
          }
        } else {
          if (c == ',') {
            state = value_start;
            ++p;
          } else if (c == ']') {
            close();
            if (s.status == ScanStatus::done) return taken();
          } else {
            refuse(s, c, "after array element");
            return taken();
          }
        }
        break;
      }
      case in_string:
        while (p < end && !ends_plain_run[*p]) ++p;
        if (p == end) break;
        // From here on *p is the byte to judge: the run above may have moved p past c.
        if (*p == '"') {
          // Keys and string values both end here. A top-level string is not done yet; that takes
          // one more byte or scan_end.
          state = after_value;
        } else if (*p == '\\') {
          state = after_backslash;
        } else {
          refuse(s, *p, "in string literal");
          return taken();
        }
        ++p;
        break;
      case after_backslash:
        if (c == 'u') {
          state = in_unicode;
          step = 0;
        } else if (is_escape[c]) {
          state = in_string;
        } else {
          refuse(s, c, "in string escape code");
          return taken();
        }
        ++p;
        break;
      case in_unicode:
        if (!is_hex[c]) {
          refuse(s, c, "in \\u hexadecimal character escape");
          return taken();
        }
        // Any four hex digits pass, lone surrogates included.
        if (++step == 4) state = in_string;
        ++p;
        break;
      case after_minus:
        if (c == '0') {
          state = after_zero;
        } else if (c >= '1' && c <= '9') {
          state = integer_digits;
        } else {
          refuse(s, c, "in numeric literal");
          return taken();
        }
        ++p;
        break;
      case integer_digits:
        while (p < end && is_digit[*p]) ++p;
        if (p == end) break;
        // After the last integer digit the same bytes may follow as after a leading zero: a point,
        // an exponent, or the end of the number.
        state = after_zero;
        break;
      case after_zero:
        if (c == '.') {
          state = after_point;
          ++p;
        } else if (c == 'e' || c == 'E') {
          state = after_e;
          ++p;
        } else {
          // A digit after a leading zero also comes this way, so [01] is refused at the '1' as a
          // byte after an array element.
          state = after_value;
        }
        break;
      case after_point:
        if (!is_digit[c]) {
          refuse(s, c, "after decimal point in numeric literal");
          return taken();
        }
        state = fraction_digits;
        ++p;
        break;
      case fraction_digits:
        while (p < end && is_digit[*p]) ++p;
        if (p == end) break;
        if (*p == 'e' || *p == 'E') {
          state = after_e;
          ++p;
        } else {
          state = after_value;
        }
        break;
      case after_e:
        // The sign is optional: in 1e5 the '5' is not taken here but judged again as the first
        // exponent digit.
        state = after_exponent_sign;
        if (c == '+' || c == '-') ++p;
        break;
      case after_exponent_sign:
        if (!is_digit[c]) {
          refuse(s, c, "in exponent of numeric literal");
          return taken();
        }
        state = exponent_digits;
        ++p;
        break;
      case exponent_digits:
        while (p < end && is_digit[*p]) ++p;
        if (p == end) break;
        state = after_value;
        break;
      case in_true:
      case in_false:
      case in_null: {
        const std::string_view literal = literal_text(state);
        if (c != static_cast<unsigned char>(literal[step])) {
          refuse_in_literal(s, c, state, step);
          return taken();
        }
        if (++step == literal.size()) state = after_value;
        ++p;
        break;
      }
    }
  }
  return taken();
}

// The other number states, such as after "-", "1." or "1e+", still need a digit.
bool number_may_end_here(std::uint8_t state) {
  return state == after_zero || state == integer_digits || state == fraction_digits ||
         state == exponent_digits;
}

}  // namespace

ScanResult scan(Scanner& s, std::string_view piece) {
  if (s.status != ScanStatus::need_more) return {s.status, 0};
  // Cutting each piece to the room left keeps bytes_scanned within the bound, so this subtraction
  // doesn't wrap. White space before the value counts too.
  const std::size_t room = max_value_bytes - s.bytes_scanned;
  const bool over = piece.size() > room;
  if (over) piece = piece.substr(0, room);
  const std::size_t taken = scan_bytes(s, piece);
  s.bytes_scanned += taken;
  // A long piece fails only if the value is still open at the bound; bytes beyond a finished value
  // don't matter.
  if (s.status == ScanStatus::need_more && over) fail(s, std::string(body_too_large_text));
  return {s.status, taken};
}

// Call this when the input has ended. A top-level number such as 12 has no closing byte, so with
// nothing after it only this call completes it.
ScanStatus scan_end(Scanner& s) {
  if (s.status != ScanStatus::need_more) return s.status;
  if (s.stack.empty() && (s.state == after_value || number_may_end_here(s.state))) {
    s.status = ScanStatus::done;
  } else if (s.stack.empty() && s.state == value_start) {
    // No value had begun: the input was empty or all white space. An input cut short, such as
    // "[1", gets the other text.
    fail(s, "EOF");
  } else {
    fail(s, "unexpected EOF");
  }
  return s.status;
}

// A read error after the value is complete, or after an earlier error, changes nothing.
ScanStatus scan_read_error(Scanner& s, std::string_view text) {
  if (s.status == ScanStatus::need_more) fail(s, std::string(text));
  return s.status;
}

}  // namespace weather
