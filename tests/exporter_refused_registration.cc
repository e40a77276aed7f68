// Starts as climora-exporter does, but registers temperature twice: the registry refuses the
// second, which must end the process with the "panic: " report and status 2.
#include "exporter/exporter.h"
#include "metrics/metrics.h"

int main() {
  metrics::Registry& registry = metrics::default_registry();
  metrics::must_register(registry, metrics::collector(exporter::temperature));
  metrics::must_register(registry, metrics::collector(exporter::temperature));
  return 0;
}
