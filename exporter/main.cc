// climora-exporter: takes readings on "/temp", keeps them as gauges and serves them on "/metrics".
#include <utility>

#include "exporter/exporter.h"
#include "metrics/metrics.h"
#include "metrics/scrape.h"
#include "service/service.h"

int main() {
  metrics::Registry& registry = metrics::default_registry();
  metrics::must_register(registry, metrics::collector(exporter::temperature));
  metrics::must_register(registry, metrics::collector(exporter::humidity));

  service::handle("/temp", exporter::handle_temp_requests);
  service::handle("/healthcheck", exporter::handle_prom_health_check);
  service::Handler scrape = metrics::build_scrape_handler(registry);
  service::handle("/metrics", std::move(scrape));

  return service::serve_until_failure(service::Server{"0.0.0.0:8080"});
}
