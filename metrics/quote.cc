// Double-quoted text with backslash escapes, as descriptor and error texts print names, help
// texts and label values.
#include <span>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "metrics/metrics_internal.h"
#include "weather/weather.h"

namespace metrics {
namespace {

// Builds quoted text that stays on one line and readable. append_quoted does the work: it copies
// printable ASCII and valid UTF-8 sequences, uses short escapes where they exist, and falls back
// to a two-digit hex escape for other bytes. The label list and quote are both built on it.
void append_hex_escape(std::string& out, unsigned char byte) {
  constexpr char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 0xf];
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t length = weather::utf8_sequence_length(text, i);
      // No valid sequence starts here. Only this byte is escaped and the scan resumes at the next,
      // so valid text after a stray 0xff, printed as \xff, survives.
      if (length == 0) {
        append_hex_escape(out, c);
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_hex_escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// Gives a="1",b="2" in the order of the span, without braces; an empty span appends nothing.
void append_quoted_labels(std::string& out, std::span<const LabelPair> labels) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].name;
    out += '=';
    append_quoted(out, labels[i].value);
  }
}

std::string quote(std::string_view text) {
  std::string out;
  // Room for the two quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace metrics
