// The protocol-buffers delimited format: each MetricFamily in the wire encoding, preceded by its
// length as a varint. Written by hand; fields in ascending number.
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "metrics/metrics_internal.h"

namespace metrics {
namespace {

// Encodes metric families in two passes, because the wire format puts the length of a nested
// message before its contents. The size functions compute those lengths and the put functions
// append the bytes straight to the output, without temporary buffers. The two sets must mirror
// each other field by field: a field added, dropped or made conditional in one but not the other
// makes the lengths wrong and the stream unreadable from there on. append_delimited joins them for
// one family, and write_delimited hands it to write_each.
enum WireType : std::uint8_t { varint = 0, fixed64 = 1, length_delimited = 2 };

// Field numbers of the data model (package io.prometheus.client).
namespace family_field {
constexpr int name = 1, help = 2, type = 3, metric = 4;
}
namespace metric_field {
constexpr int label = 1, gauge = 2, counter = 3, summary = 4, untyped = 5, timestamp_ms = 6;
}
namespace label_field {
constexpr int name = 1, value = 2;
}
namespace summary_field {
constexpr int sample_count = 1, sample_sum = 2, quantile = 3;
}
namespace quantile_field {
constexpr int quantile = 1, value = 2;
}
constexpr int value_field = 1;  // of Gauge, Counter and Untyped

// Every field number here is below 16, so each tag is one byte.
constexpr std::size_t tag_size = 1;
constexpr std::size_t double_field_size = tag_size + 8;

// Seven bits go into each byte, so 127 takes one byte, 300 two and the largest value ten. Zero
// still takes one, hence the start at 1.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Size of a length-delimited field with its head: a length of 5 gives 1 + 1 + 5 = 7, a length of
// 200 gives 1 + 2 + 200 = 203.
std::size_t bytes_field_size(std::size_t length) { return tag_size + varint_size(length) + length; }

// Lowest seven bits first, with the high bit set on all bytes but the last: 300 becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The low three bits hold the wire type: field 4, length-delimited, is 4 * 8 + 2 = 0x22. Field 16
// would give 128, which no longer fits a one-byte varint, so both this and tag_size rely on the
// small numbers.
void put_tag(std::string& out, int field, WireType type) {
  out += static_cast<char>((field << 3) | type);
}

// Empty text is written too, as a tag and a zero length, and bytes_field_size counts it the same
// way.
void put_bytes(std::string& out, int field, std::string_view bytes) {
  put_tag(out, field, length_delimited);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// Writes the head only; the caller must append exactly `length` bytes of contents next.
void put_message_head(std::string& out, int field, std::size_t length) {
  put_tag(out, field, length_delimited);
  put_varint(out, length);
}

void put_double(std::string& out, int field, double value) {
  put_tag(out, field, fixed64);
  std::uint64_t bits = std::bit_cast<std::uint64_t>(value);  // the exact pattern, -0 included
  // Lowest byte first, as the format demands, whatever the byte order of the host: 1.0 gives six
  // zero bytes, then 0xF0 0x3F.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
}

void put_uint(std::string& out, int field, std::uint64_t value) {
  put_tag(out, field, varint);
  put_varint(out, value);
}

// Which Metric field carries a sample of this family; histograms carry no buckets here and are
// written as untyped values.
int value_message_field(MetricType type) {
  switch (type) {
    case MetricType::counter: return metric_field::counter;
    case MetricType::gauge: return metric_field::gauge;
    case MetricType::summary: return metric_field::summary;
    case MetricType::untyped:
    case MetricType::histogram: return metric_field::untyped;
  }
  return metric_field::untyped;
}

std::size_t label_size(const LabelPair& label) {
  return bytes_field_size(label.name.size()) + bytes_field_size(label.value.size());
}

// Contents of one quantile message, 18 bytes whatever its values; with its head it takes 20.
constexpr std::size_t quantile_size = 2 * double_field_size;

// The sum and the quantiles have fixed sizes, so only the count's varint varies: a count below 128
// with two quantiles gives 2 + 9 + 2 * 20 = 51 bytes.
std::size_t summary_size(const Summary& summary) {
  return tag_size + varint_size(summary.sample_count) + double_field_size +
         summary.quantiles.size() * bytes_field_size(quantile_size);
}

// Contents only, without the metric's own head. A gauge with the single label a="b" and no
// timestamp takes 8 bytes for the label and 11 for the value, 19 in all.
std::size_t metric_size(const MetricFamily& family, const Metric& metric) {
  std::size_t size = 0;
  for (const LabelPair& label : metric.labels) size += bytes_field_size(label_size(label));
  size += bytes_field_size(family.type == MetricType::summary ? summary_size(metric.summary)
                                                              : double_field_size);
  if (metric.timestamp_ms) {
    // A negative timestamp turns into a value near 2^64 and takes ten bytes. The cast must match
    // the one in put_metric.
    size += tag_size + varint_size(static_cast<std::uint64_t>(*metric.timestamp_ms));
  }
  return size;
}

std::size_t family_size(const MetricFamily& family) {
  // The type always goes out, COUNTER (0) as well: the field is set, so it is present.
  std::size_t size = bytes_field_size(family.name.size()) + bytes_field_size(family.help.size()) +
                     tag_size + varint_size(static_cast<std::uint64_t>(family.type));
  for (const Metric& metric : family.metrics) size += bytes_field_size(metric_size(family, metric));
  return size;
}

// Writes the contents that metric_size measures; the caller has already put the head.
void put_metric(std::string& out, const MetricFamily& family, const Metric& metric) {
  for (const LabelPair& label : metric.labels) {
    put_message_head(out, metric_field::label, label_size(label));
    put_bytes(out, label_field::name, label.name);
    put_bytes(out, label_field::value, label.value);
  }
  if (family.type == MetricType::summary) {
    const Summary& summary = metric.summary;
    put_message_head(out, metric_field::summary, summary_size(summary));
    put_uint(out, summary_field::sample_count, summary.sample_count);
    put_double(out, summary_field::sample_sum, summary.sample_sum);
    for (const Quantile& q : summary.quantiles) {
      put_message_head(out, summary_field::quantile, quantile_size);
      put_double(out, quantile_field::quantile, q.quantile);
      put_double(out, quantile_field::value, q.value);
    }
  } else {
    // The value goes out even when it is 0.
    put_message_head(out, value_message_field(family.type), double_field_size);
    put_double(out, value_field, metric.value);
  }
  if (metric.timestamp_ms) {
    put_uint(out, metric_field::timestamp_ms, static_cast<std::uint64_t>(*metric.timestamp_ms));
  }
}

}  // namespace

void append_delimited(std::string& out, const MetricFamily& family) {
  // The leading length doesn't count its own bytes.
  put_varint(out, family_size(family));
  put_bytes(out, family_field::name, family.name);
  put_bytes(out, family_field::help, family.help);
  put_uint(out, family_field::type, static_cast<std::uint64_t>(family.type));
  for (const Metric& metric : family.metrics) {
    // Measured a second time here, since family_size keeps only the total and not the length of
    // each metric.
    put_message_head(out, family_field::metric, metric_size(family, metric));
    put_metric(out, family, metric);
  }
}

bool write_delimited(std::span<const MetricFamily> families, const Sink& sink) {
  return write_each(families, sink, append_delimited);
}

}  // namespace metrics
