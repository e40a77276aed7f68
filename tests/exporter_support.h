// Helpers of the exporter's wire and end-to-end tests: requests as a client sends them, and
// readers of what a scrape returns (text lines, delimited messages, gzip).
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/metrics_scrape_support.h"
#include "tests/wire/wire.h"

namespace exporter_test {

using scrape_test::gunzip;

inline const std::string protobuf_accept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// One request on a connection of its own. `extra_headers` are whole lines with their CRLF.
inline wire::Reply request(std::string_view method, std::string_view target,
                           std::string_view extra_headers = "", std::string_view body = "") {
  std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n";
  bytes += extra_headers;
  if (!body.empty()) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "\r\n";
  bytes += body;
  return wire::exchange(bytes);
}

inline wire::Reply post_reading(std::string_view json) { return request("POST", "/temp", "", json); }

inline wire::Reply scrape(std::string_view extra_headers = "") {
  return request("GET", "/metrics", extra_headers);
}

// Family names of a text exposition, in order, from its "# TYPE " lines.
inline std::vector<std::string> text_family_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with("# TYPE ")) {
      line.remove_prefix(7);
      names.emplace_back(line.substr(0, line.find(' ')));
    }
    at = end + 1;
  }
  return names;
}

// The value text of the sample line "`series` value", or nullopt.
inline std::optional<std::string> sample_value(std::string_view text, std::string_view series) {
  const std::string head = std::string(series) + " ";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(head)) return std::string(line.substr(head.size()));
    at = end + 1;
  }
  return std::nullopt;
}

// ---- The delimited protocol-buffers form, read as far as these tests need -------------------

struct ProtoMetric {
  std::vector<std::pair<std::string, std::string>> labels;
  std::optional<double> value;  // gauge, counter or untyped value
};

struct ProtoFamily {
  std::string name;
  std::string help;
  int type = -1;
  std::vector<ProtoMetric> metrics;
};

// Reads protocol-buffers fields off the front of a byte range.
struct ProtoReader {
  std::string_view bytes;
  bool ok = true;

  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (bytes.empty()) return ok = false;
      const auto byte = static_cast<unsigned char>(bytes.front());
      bytes.remove_prefix(1);
      out |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return ok = false;
  }
  bool piece(std::size_t n, std::string_view& out) {
    if (bytes.size() < n) return ok = false;
    out = bytes.substr(0, n);
    bytes.remove_prefix(n);
    return true;
  }
  // One field: its number and wire type, and for length-delimited or fixed64 ones the bytes.
  bool field(std::uint64_t& number, std::uint64_t& wire_type, std::string_view& data,
             std::uint64_t& scalar) {
    std::uint64_t key = 0;
    if (!varint(key)) return false;
    number = key >> 3;
    wire_type = key & 7;
    switch (wire_type) {
      case 0: return varint(scalar);
      case 1: return piece(8, data);
      case 2: {
        std::uint64_t n = 0;
        return varint(n) && piece(n, data);
      }
      case 5: return piece(4, data);
      default: return ok = false;
    }
  }
};

inline double fixed64_double(std::string_view eight) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | static_cast<unsigned char>(eight[i]);
  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The value field (1) of a Gauge, Counter or Untyped message.
inline std::optional<double> proto_value(std::string_view message) {
  ProtoReader r{message};
  std::uint64_t number = 0, wire_type = 0, scalar = 0;
  std::string_view data;
  std::optional<double> value;
  while (!r.bytes.empty() && r.field(number, wire_type, data, scalar)) {
    if (number == 1 && wire_type == 1) value = fixed64_double(data);
  }
  return value;
}

inline ProtoMetric parse_metric(std::string_view message, bool& ok) {
  ProtoMetric metric;
  ProtoReader r{message};
  std::uint64_t number = 0, wire_type = 0, scalar = 0;
  std::string_view data;
  while (!r.bytes.empty() && r.field(number, wire_type, data, scalar)) {
    if (number == 1 && wire_type == 2) {
      ProtoReader pair{data};
      std::pair<std::string, std::string> label;
      std::string_view text;
      while (!pair.bytes.empty() && pair.field(number, wire_type, text, scalar)) {
        (number == 1 ? label.first : label.second) = std::string(text);
      }
      metric.labels.push_back(label);
    } else if ((number == 2 || number == 3 || number == 5) && wire_type == 2) {
      metric.value = proto_value(data);
    }
  }
  ok = ok && r.ok;
  return metric;
}

// Every length-prefixed MetricFamily message of a delimited body; ok false when it doesn't parse
// to its end.
inline std::vector<ProtoFamily> parse_delimited(std::string_view body, bool& ok) {
  std::vector<ProtoFamily> families;
  ProtoReader outer{body};
  ok = true;
  while (!outer.bytes.empty()) {
    std::uint64_t length = 0;
    std::string_view message;
    if (!outer.varint(length) || !outer.piece(length, message)) {
      ok = false;
      break;
    }
    ProtoFamily family;
    ProtoReader r{message};
    std::uint64_t number = 0, wire_type = 0, scalar = 0;
    std::string_view data;
    while (!r.bytes.empty() && r.field(number, wire_type, data, scalar)) {
      if (number == 1) family.name = std::string(data);
      if (number == 2) family.help = std::string(data);
      if (number == 3) family.type = static_cast<int>(scalar);
      if (number == 4) family.metrics.push_back(parse_metric(data, ok));
    }
    ok = ok && r.ok;
    families.push_back(std::move(family));
  }
  return families;
}

inline const ProtoFamily* find_family(const std::vector<ProtoFamily>& families,
                                      std::string_view name) {
  for (const ProtoFamily& f : families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace exporter_test
