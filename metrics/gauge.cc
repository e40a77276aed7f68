// Gauges: a 64-bit float held as its bit pattern in one atomic word; and constant gauges.
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "metrics/metrics.h"

namespace metrics {

Gauge new_gauge(const GaugeOpts& opts) {
  return Gauge{new_desc(full_name(opts.name_space, opts.subsystem, opts.name), opts.help, {},
                        opts.const_labels)};
}

void set(Gauge& gauge, double value) {
  // An exchange, not a plain store: one sequentially consistent read-modify-write, old value dropped.
  gauge.bits.exchange(std::bit_cast<std::uint64_t>(value), std::memory_order_seq_cst);
}

void add(Gauge& gauge, double delta) {
  std::uint64_t old_bits = gauge.bits.load();
  while (!gauge.bits.compare_exchange_weak(
      old_bits, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old_bits) + delta))) {
  }
}

double value(const Gauge& gauge) { return std::bit_cast<double>(gauge.bits.load()); }

Collector collector(Gauge& gauge) {
  Gauge* g = &gauge;
  return Collector{
      [g](std::vector<Desc>& out) { out.push_back(g->desc); },
      [g](std::vector<MetricFamily>& out) {
        append_metric(append_family(out, g->desc, MetricType::gauge), g->desc).value = value(*g);
      },
  };
}

Collector const_gauge(const GaugeOpts& opts, double value) {
  // Shared so that copying the collector for each gather copies no strings.
  auto desc = std::make_shared<const Desc>(new_desc(
      full_name(opts.name_space, opts.subsystem, opts.name), opts.help, {}, opts.const_labels));
  return Collector{
      [desc](std::vector<Desc>& out) { out.push_back(*desc); },
      [desc, value](std::vector<MetricFamily>& out) {
        append_metric(append_family(out, *desc, MetricType::gauge), *desc).value = value;
      },
  };
}

}  // namespace metrics
