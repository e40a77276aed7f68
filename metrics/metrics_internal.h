// Shared inside the library: label pairs as error texts print them, number texts into a char
// buffer, and the loop that sends one family at a time from a reused buffer into the sink.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace metrics {

// a="x",b="y": names as they are, values quoted (quote.cc).
void append_quoted_labels(std::string& out, std::span<const LabelPair> labels);

// Longest number text: sign, 17 digits, point, "e-308"; plus room to spare.
inline constexpr std::size_t max_number_chars = 32;

// The number writers of metrics.h into a buffer of max_number_chars; return the end.
char* put_shortest(char* at, double value);
char* put_text_number(char* at, double value);

// The buffer is reused across families, so writing allocates nothing per sample.
inline bool write_each(std::span<const MetricFamily> families, const Sink& sink,
                       void (*append)(std::string&, const MetricFamily&)) {
  std::string buffer;
  buffer.reserve(4096);
  for (const MetricFamily& family : families) {
    buffer.clear();
    append(buffer, family);
    if (!sink(buffer)) return false;
  }
  return true;
}

}  // namespace metrics
