// The two reading gauges. Defined in one file so that temperature is built before humidity.
#include "exporter/exporter.h"

namespace exporter {

namespace {

// No namespace, no subsystem, no constant labels.
metrics::GaugeOpts named(const char* name, const char* help) {
  metrics::GaugeOpts opts;
  opts.name = name;
  opts.help = help;
  return opts;
}

}  // namespace

metrics::Gauge temperature =
    metrics::new_gauge(named("temperature_in_celsius", "Current temperature in celsius."));
metrics::Gauge humidity =
    metrics::new_gauge(named("humidity_percentage", "Percentage of atmospheric humidity."));

}  // namespace exporter
