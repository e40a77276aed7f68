// climora-exporter's own code: the two reading gauges and the route handlers of "/temp" and
// "/healthcheck". main.cc installs them with the scrape handler and serves.
#pragma once

#include "metrics/metrics.h"
#include "service/handler.h"

namespace exporter {

// The latest accepted reading, created before main (temperature first) and registered by main.
extern metrics::Gauge temperature;  // "temperature_in_celsius", degrees Celsius
extern metrics::Gauge humidity;     // "humidity_percentage", percent

// "/temp": decodes the body's first JSON value as a reading. Taken: sets temperature, then
// humidity, logs the reading line, status 200 with an empty body. Not decodable: the 500 error
// reply, then the decode-failure text; the gauges keep their values.
void handle_temp_requests(service::ResponseWriter& reply, service::Request& request);

// "/healthcheck": status 200 and the body "OK", whatever the request.
void handle_prom_health_check(service::ResponseWriter& reply, service::Request& request);

}  // namespace exporter
