// The text exposition format, version 0.0.4.
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "metrics/metrics_internal.h"

namespace metrics {
namespace {

// Help texts escape backslash and line feed; label values also the double quote.
void append_escaped(std::string& out, std::string_view text, bool quote_too) {
  // Most texts need nothing escaped; memchr finds that out much faster than a byte loop.
  if (text.find('\\') == text.npos && text.find('\n') == text.npos &&
      (!quote_too || text.find('"') == text.npos)) {
    out.append(text);
    return;
  }
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' && c != '\n' && !(quote_too && c == '"')) continue;
    out.append(text.substr(plain, i - plain));
    out += '\\';
    out += c == '\n' ? 'n' : c;
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

// name{a="x",b="y"} or name{a="x",quantile="0.5"}; no braces when there is no label at all.
void append_head(std::string& out, std::string_view name, std::string_view suffix,
                 const Metric& metric, const double* quantile) {
  out.append(name);
  out.append(suffix);
  if (metric.labels.empty() && quantile == nullptr) return;
  out += '{';
  bool first = true;
  for (const LabelPair& label : metric.labels) {
    if (!first) out += ',';
    first = false;
    out += label.name;
    out += "=\"";
    append_escaped(out, label.value, true);
    out += '"';
  }
  if (quantile != nullptr) {
    if (!first) out += ',';
    out += "quantile=\"";
    append_text_number(out, *quantile);
    out += '"';
  }
  out += '}';
}

// The value, the time stamp if any and the line feed, in one append.
void append_tail(std::string& out, double value, const Metric& metric) {
  char text[max_number_chars + 24];
  text[0] = ' ';
  char* at = put_text_number(text + 1, value);
  if (metric.timestamp_ms) {
    *at++ = ' ';
    at = std::to_chars(at, at + 20, *metric.timestamp_ms).ptr;
  }
  *at++ = '\n';
  out.append(text, at);
}

void append_sample(std::string& out, const MetricFamily& family, const Metric& metric) {
  if (family.type != MetricType::summary) {
    append_head(out, family.name, "", metric, nullptr);
    append_tail(out, metric.value, metric);
    return;
  }
  for (const Quantile& q : metric.summary.quantiles) {
    append_head(out, family.name, "", metric, &q.quantile);
    append_tail(out, q.value, metric);
  }
  append_head(out, family.name, "_sum", metric, nullptr);
  append_tail(out, metric.summary.sample_sum, metric);
  append_head(out, family.name, "_count", metric, nullptr);
  // Through the number rule like every value; exact up to 2^53.
  append_tail(out, static_cast<double>(metric.summary.sample_count), metric);
}

}  // namespace

void append_text(std::string& out, const MetricFamily& family) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  append_escaped(out, family.help, false);
  out += "\n# TYPE ";
  out += family.name;
  out += ' ';
  out += type_name(family.type);
  out += '\n';
  for (const Metric& metric : family.metrics) append_sample(out, family, metric);
}

bool write_text(std::span<const MetricFamily> families, const Sink& sink) {
  return write_each(families, sink, append_text);
}

}  // namespace metrics
