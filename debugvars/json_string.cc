// JSON string escaping, safe to embed in HTML and in script text.
#include "debugvars/debugvars.h"
#include "weather/weather.h"

namespace debugvars {
namespace {

void append_unicode_escape(std::string& out, unsigned code) {
  constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 0xF];
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t length = weather::utf8_sequence_length(text, i);
      std::string_view sequence = text.substr(i, length);
      if (length == 0) {
        append_unicode_escape(out, 0xFFFD);
        i += 1;
      } else if (sequence == "\u2028" || sequence == "\u2029") {
        append_unicode_escape(out, sequence == "\u2028" ? 0x2028 : 0x2029);
        i += length;
      } else {
        out += sequence;
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&': append_unicode_escape(out, c); break;
      default:
        // JSON forbids raw control bytes below 0x20; 0x7f is allowed and goes out unchanged.
        if (c < 0x20) {
          append_unicode_escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace debugvars
