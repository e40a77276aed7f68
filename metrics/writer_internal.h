// Shared by the four writers: one family at a time into a reused buffer, then into the sink.
#pragma once

#include <span>
#include <string>

#include "metrics/metrics.h"

namespace metrics {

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
