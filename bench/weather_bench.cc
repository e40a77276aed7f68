// Decoding one reading and rendering its log line, beside a general JSON parser's decode of the
// same body as the reference. Compare ratios within one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

#include "weather/weather.h"

#ifdef CLIMORA_BENCH_REFERENCE
#include <simdjson.h>
#endif

namespace {

constexpr std::string_view reading_body = R"({"temperature_c": 21.5, "humidity_p": 40})";

void decode_from_memory(benchmark::State& state) {
  for (auto _ : state) {
    weather::Weather reading{};
    const weather::DecodeResult result = weather::decode_weather(reading_body, reading);
    benchmark::DoNotOptimize(result.ok);
    benchmark::DoNotOptimize(reading);
  }
}
BENCHMARK(decode_from_memory);

// As the intake does it: the body arrives through a read callback into the decoder's buffer.
void decode_from_stream(benchmark::State& state) {
  for (auto _ : state) {
    bool delivered = false;
    weather::Weather reading{};
    const weather::DecodeResult result = weather::decode_weather(
        [&](char* buffer, std::size_t capacity) {
          weather::ReadPiece piece;
          if (!delivered && capacity >= reading_body.size()) {
            std::memcpy(buffer, reading_body.data(), reading_body.size());
            piece.bytes = reading_body.size();
            delivered = true;
          }
          piece.end = true;
          return piece;
        },
        reading);
    benchmark::DoNotOptimize(result.ok);
    benchmark::DoNotOptimize(reading);
  }
}
BENCHMARK(decode_from_stream);

// As log_reading does it: the line built in a buffer on the stack.
void render_log_line(benchmark::State& state) {
  weather::Weather reading{21.5f, 40.0f};
  for (auto _ : state) {
    benchmark::DoNotOptimize(reading);
    char line[weather::reading_log_line_bytes];
    char* end = weather::write_reading_log_line(line, reading);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(render_log_line);

#ifdef CLIMORA_BENCH_REFERENCE
// The reference: the parser and the padded body are made once, as a server would keep them.
void reference_decode(benchmark::State& state) {
  simdjson::ondemand::parser parser;
  const simdjson::padded_string body(reading_body);
  for (auto _ : state) {
    double temperature = 0, humidity = 0;
    auto document = parser.iterate(body);
    const bool ok = !document["temperature_c"].get_double().get(temperature) &&
                    !document["humidity_p"].get_double().get(humidity);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(temperature);
    benchmark::DoNotOptimize(humidity);
  }
}
BENCHMARK(reference_decode);
#endif

}  // namespace

BENCHMARK_MAIN();
