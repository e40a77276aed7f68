// The protocol-buffers text format of a MetricFamily, in its default rendering (a field a line,
// nested messages between "<" and ">") and its compact one (all on one line).
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "metrics/metrics_internal.h"

namespace metrics {
namespace {

// Renders metric families as readable protocol-buffers text. print_family and print_metric walk a
// family once and decide which fields appear, while Printer alone knows how the default and the
// compact rendering differ. Printer appends to the caller's string and tracks the nesting depth,
// so each open needs its close, and each field needs an end_field after its value. The public
// functions only choose the rendering, and the write functions pass them to write_each.
std::string_view enum_name(MetricType type) {
  switch (type) {
    case MetricType::counter: return "COUNTER";
    case MetricType::gauge: return "GAUGE";
    case MetricType::summary: return "SUMMARY";
    case MetricType::untyped: return "UNTYPED";
    case MetricType::histogram: return "HISTOGRAM";
  }
  return "UNTYPED";
}

// Histograms carry no buckets here and are written as untyped values.
std::string_view value_message_name(MetricType type) {
  switch (type) {
    case MetricType::counter: return "counter";
    case MetricType::gauge: return "gauge";
    case MetricType::summary: return "summary";
    case MetricType::untyped:
    case MetricType::histogram: return "untyped";
  }
  return "untyped";
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // Made unsigned first: where char is signed, bytes from 0x80 up would be negative and the
    // shifts below would give wrong digits.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // All else outside printable ASCII becomes a backslash and three octal digits, byte by
        // byte, so a two-byte UTF-8 character such as C3 A9 prints as \303\251. The fixed width
        // keeps a digit that follows in the text from being read as part of the escape.
        if (c < ' ' || c > '~') {
          out += '\\';
          out += static_cast<char>('0' + (c >> 6));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  // Enough for any 64-bit integer, which needs at most 20 characters with its sign. to_chars adds
  // no terminator, so the end comes from its result.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Lays out fields and nested messages in one of the two renderings.
struct Printer {
  // The caller's string, which must outlive the printer.
  std::string& out;
  bool compact;
  // In spaces, two for each open message; it is tracked in the compact rendering too but not
  // printed there.
  int indent = 0;

  // Starts a field: its indentation, name and colon; the caller appends the value.
  std::string& field(std::string_view name) {
    if (!compact) out.append(static_cast<std::size_t>(indent), ' ');
    out += name;
    out += compact ? ":" : ": ";
    return out;
  }
  // In the compact rendering a space follows every field, the last one in a message included, so
  // "value:1 >" is the expected form.
  void end_field() { out += compact ? ' ' : '\n'; }
  void open(std::string_view name) {
    // The name is printed at the outer depth before the indent grows, so only the contents move
    // in.
    field(name) += compact ? "<" : "<\n";
    indent += 2;
  }
  void close() {
    // Reduced first, so that ">" lines up with the name that opened the message.
    indent -= 2;
    if (!compact) out.append(static_cast<std::size_t>(indent), ' ');
    out += compact ? "> " : ">\n";
  }
  void string_field(std::string_view name, std::string_view value) {
    append_string(field(name), value);
    end_field();
  }
  void double_field(std::string_view name, double value) {
    // Through append_shortest, which spells the special values "nan", "inf" and "-inf", unlike
    // append_text_number.
    append_shortest(field(name), value);
    end_field();
  }
  template <typename Integer>
  void integer_field(std::string_view name, Integer value) {
    append_integer(field(name), value);
    end_field();
  }
};

void print_metric(Printer& p, const MetricFamily& family, const Metric& metric) {
  for (const LabelPair& label : metric.labels) {
    p.open("label");
    p.string_field("name", label.name);
    p.string_field("value", label.value);
    p.close();
  }
  p.open(value_message_name(family.type));
  if (family.type == MetricType::summary) {
    p.integer_field("sample_count", metric.summary.sample_count);
    p.double_field("sample_sum", metric.summary.sample_sum);
    for (const Quantile& q : metric.summary.quantiles) {
      p.open("quantile");
      p.double_field("quantile", q.quantile);
      p.double_field("value", q.value);
      p.close();
    }
  } else {
    p.double_field("value", metric.value);
  }
  p.close();
  // After the close, because the timestamp belongs to the metric and not to its value message.
  if (metric.timestamp_ms) p.integer_field("timestamp_ms", *metric.timestamp_ms);
}

void print_family(std::string& out, const MetricFamily& family, bool compact) {
  Printer p{out, compact};
  p.string_field("name", family.name);
  p.string_field("help", family.help);
  // Enum names stand without quotes, so this bypasses string_field and has to end the field
  // itself.
  p.field("type") += enum_name(family.type);
  p.end_field();
  for (const Metric& metric : family.metrics) {
    p.open("metric");
    print_metric(p, family, metric);
    p.close();
  }
  // Leaves a blank line after each family in the default rendering. In the compact one it is the
  // only line feed, so each family takes one line, with a metric such as "metric:<gauge:<value:1 >
  // > ".
  out += '\n';
}

}  // namespace

void append_proto_text(std::string& out, const MetricFamily& family) { print_family(out, family, false); }

void append_compact_text(std::string& out, const MetricFamily& family) { print_family(out, family, true); }

bool write_proto_text(std::span<const MetricFamily> families, const Sink& sink) {
  return write_each(families, sink, append_proto_text);
}

bool write_compact_text(std::span<const MetricFamily> families, const Sink& sink) {
  return write_each(families, sink, append_compact_text);
}

}  // namespace metrics
