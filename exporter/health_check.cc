// "/healthcheck": the liveness probe, a constant reply.
#include "exporter/exporter.h"

namespace exporter {

void handle_prom_health_check(service::ResponseWriter& reply, service::Request&) {
  reply.write_status(200);
  // Two bytes always fit the empty reply buffer; the result says nothing worth acting on.
  (void)reply.write("OK");
}

}  // namespace exporter
