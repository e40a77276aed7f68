// The library's own collectors, registered while the default registry is built.
#include "metrics/collectors.h"
#include "metrics/metrics.h"

namespace metrics {

void install_default_collectors(Registry& registry) {
  must_register(registry, process_collector());
  must_register(registry, runtime_collector());
}

}  // namespace metrics
