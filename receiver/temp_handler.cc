// The receiver's intake of readings: decode, log, answer 202 (or 500 when the body won't decode).
#include "receiver/receiver.h"
#include "weather/weather.h"

namespace receiver {

void handle_temp_requests(service::ResponseWriter& reply, service::Request& request) {
  weather::Weather reading{};
  const weather::DecodeResult decoded = weather::decode_weather(
      [&request](char* buffer, std::size_t capacity) {
        service::BodyRead read = service::read_body(request, buffer, capacity);
        return weather::ReadPiece{read.bytes, read.end, !read.error.empty(), std::move(read.error)};
      },
      reading);
  if (!decoded.ok) {
    service::write_error_reply(reply, "Internal Server Error", 500);
    weather::log_decode_failure(decoded.error);
    return;
  }
  weather::log_reading(reading);
  reply.write_status(202);
}

}  // namespace receiver
