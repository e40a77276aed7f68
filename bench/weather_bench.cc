// Decoding one reading and rendering its log line, beside a general JSON parser's decode of the
// same body as the reference. Compare ratios within one run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

// Standard output shared by many threads, each writing reading lines, with descriptor 1 pointed
// at /dev/null (arg 0) or at a pipe that a reader drains (arg 1) while the benchmark runs. The
// reference takes a plain mutex around every write.
struct RedirectedStdout {
  int saved = -1;
  int pipe_read = -1;
  std::thread reader;

  void begin(bool to_pipe) {
    saved = ::dup(STDOUT_FILENO);
    int target;
    if (to_pipe) {
      int ends[2];
      if (::pipe(ends) != 0) return;
      pipe_read = ends[0];
      target = ends[1];
      reader = std::thread([fd = pipe_read] {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
      });
    } else {
      target = ::open("/dev/null", O_WRONLY);
    }
    ::dup2(target, STDOUT_FILENO);
    ::close(target);
  }
  void end() {
    ::dup2(saved, STDOUT_FILENO);  // closes the pipe's last write end: the reader stops
    ::close(saved);
    if (reader.joinable()) reader.join();
    if (pipe_read >= 0) ::close(pipe_read);
    *this = {};
  }
  RedirectedStdout& operator=(RedirectedStdout&& other) {
    saved = other.saved;
    pipe_read = other.pipe_read;
    reader = std::move(other.reader);
    return *this;
  }
};
RedirectedStdout redirected;

template <bool plain_mutex>
void write_lines(benchmark::State& state) {
  static std::mutex reference_lock;
  if (state.thread_index() == 0) redirected.begin(state.range(0) == 1);
  const std::string_view line = "{Temperature:21.5 Humidity:40}\n";
  for (auto _ : state) {
    if constexpr (plain_mutex) {
      std::lock_guard<std::mutex> hold(reference_lock);
      benchmark::DoNotOptimize(::write(STDOUT_FILENO, line.data(), line.size()));
    } else {
      weather::write_stdout(line);
    }
  }
  if (state.thread_index() == 0) redirected.end();
}
BENCHMARK(write_lines<false>)->Name("write_stdout")->Arg(0)->Arg(1)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(write_lines<true>)->Name("write_under_mutex")->Arg(0)->Arg(1)->Threads(1)->Threads(64)->UseRealTime();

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
