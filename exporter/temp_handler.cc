// "/temp" on the exporter: a reading sets the two gauges, is logged and answered 200.
#include <utility>

#include "exporter/exporter.h"
#include "weather/weather.h"

namespace exporter {

void handle_temp_requests(service::ResponseWriter& reply, service::Request& request) {
  weather::Weather reading{};
  weather::ReadBody read = [&request](char* buffer, std::size_t capacity) {
    service::BodyRead got = service::read_body(request, buffer, capacity);
    return weather::ReadPiece{got.bytes, got.end, !got.error.empty(), std::move(got.error)};
  };
  weather::DecodeResult decoded = weather::decode_weather(read, reading);
  if (!decoded.ok) {
    service::write_error_reply(reply, "Internal Server Error", 500);
    weather::log_decode_failure(decoded.error);
    return;
  }
  // float to double is exact: same value and sign, subnormals and -0 included.
  metrics::set(temperature, static_cast<double>(reading.Temperature));
  metrics::set(humidity, static_cast<double>(reading.Humidity));
  weather::log_reading(reading);
  reply.write_status(200);
}

}  // namespace exporter
