// The reading decoder fed in random pieces must end exactly as when it is fed the body whole: the
// same outcome, the same record bits and the same error text. It must also stop reading once the
// first value is complete or refused.
//
// Input: two control bytes (how the stream ends, and a seed for the piece sizes), then the body.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "weather/weather.h"

namespace {

constexpr std::string_view read_failure = "read tcp 127.0.0.1:8080->127.0.0.1:40312: read: "
                                          "connection reset by peer";

enum class Ending {
  end_with_last_bytes,      // the last piece carries the end
  end_alone,                // an empty piece carries the end
  failure_with_last_bytes,  // the last piece carries a read failure
  failure_alone,            // an empty piece carries a read failure
};

struct Outcome {
  bool ok = false;
  std::string error;
  std::uint32_t temperature_bits = 0;
  std::uint32_t humidity_bits = 0;
};

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

Outcome outcome_of(const weather::DecodeResult& result, const weather::Weather& reading) {
  return Outcome{result.ok, result.error, bits_of(reading.Temperature), bits_of(reading.Humidity)};
}

[[noreturn]] void mismatch(const char* what, std::string_view body, const Outcome& whole,
                           const Outcome& pieces) {
  std::fprintf(stderr,
               "%s\n  body (%zu bytes): %.*s\n  whole:  ok=%d error=\"%s\" bits=%08x %08x\n"
               "  pieces: ok=%d error=\"%s\" bits=%08x %08x\n",
               what, body.size(), static_cast<int>(std::min<std::size_t>(body.size(), 200)),
               body.data(), whole.ok, whole.error.c_str(), whole.temperature_bits,
               whole.humidity_bits, pieces.ok, pieces.error.c_str(), pieces.temperature_bits,
               pieces.humidity_bits);
  std::abort();
}

// Where the scanner, fed the whole body, says the decoder may stop reading: once this many bytes
// have been delivered (and, for a value that ends only at the next byte, one more).
struct StopPoint {
  bool known = false;
  std::size_t bytes = 0;
};

StopPoint stop_point(std::string_view body) {
  weather::Scanner scanner;
  const weather::ScanResult scanned = weather::scan(scanner, body);
  if (scanned.status == weather::ScanStatus::need_more) return {};
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  const bool container =
      first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
  // A closing bracket decides once it is delivered; a refused byte, or the byte after a top-level
  // number, string or literal, once that byte is delivered.
  const bool one_more = scanned.status == weather::ScanStatus::error || !container;
  return {true, scanned.consumed + (one_more ? 1 : 0)};
}

// Feeds `body` in pieces: `next_size` gives each piece's wished size (a read never gets more than
// the decoder's room), then the stream ends as `ending` says.
template <typename NextSize>
Outcome decode_in_pieces(std::string_view body, Ending ending, NextSize next_size,
                         const StopPoint& stop, bool& read_after_stop) {
  std::size_t delivered = 0;
  read_after_stop = false;
  bool finished = false;
  const weather::ReadBody read = [&](char* buffer, std::size_t capacity) {
    weather::ReadPiece piece;
    if ((stop.known && delivered >= stop.bytes) || finished) read_after_stop = true;
    if (finished) {
      piece.end = true;
      return piece;
    }
    const std::size_t left = body.size() - delivered;
    const std::size_t size = std::min({next_size(), capacity, left});
    std::memcpy(buffer, body.data() + delivered, size);
    delivered += size;
    piece.bytes = size;
    const bool last = delivered == body.size();
    const bool alone = ending == Ending::end_alone || ending == Ending::failure_alone;
    if (last && (!alone || size == 0)) {
      finished = true;
      if (ending == Ending::end_with_last_bytes || ending == Ending::end_alone) {
        piece.end = true;
      } else {
        piece.failed = true;
        piece.error = std::string(read_failure);
      }
    }
    return piece;
  };
  weather::Weather reading{};
  const weather::DecodeResult result = weather::decode_weather(read, reading);
  return outcome_of(result, reading);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto ending = static_cast<Ending>(data[0] % 4);
  const std::uint32_t seed = data[0] | std::uint32_t{data[1]} << 8;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const StopPoint stop = stop_point(body);

  // Whole: the largest pieces the decoder takes.
  bool read_after_stop = false;
  const Outcome whole = decode_in_pieces(
      body, ending, [] { return SIZE_MAX; }, stop, read_after_stop);
  if (read_after_stop) {
    mismatch("read after the first value was decided, or after the end (whole)", body, whole,
             whole);
  }
  if (ending == Ending::end_with_last_bytes || ending == Ending::end_alone) {
    weather::Weather reading{};
    const Outcome in_memory = outcome_of(weather::decode_weather(std::string_view(body), reading),
                                         reading);
    if (in_memory.ok != whole.ok || in_memory.error != whole.error ||
        (whole.ok && (in_memory.temperature_bits != whole.temperature_bits ||
                      in_memory.humidity_bits != whole.humidity_bits))) {
      mismatch("body in memory and body read differ", body, in_memory, whole);
    }
  }

  // Random pieces, now and then empty ones, mostly short.
  std::minstd_rand random(seed);
  const Outcome pieces = decode_in_pieces(
      body, ending,
      [&] {
        const std::uint32_t r = random();
        if (r % 16 == 0) return std::size_t{0};
        if (r % 4 == 0) return std::size_t{1} + (r >> 8) % 2048;
        return std::size_t{1} + (r >> 8) % 8;
      },
      stop, read_after_stop);
  if (read_after_stop) {
    mismatch("read after the first value was decided, or after the end", body, whole, pieces);
  }
  if (pieces.ok != whole.ok || pieces.error != whole.error) {
    mismatch("outcome differs", body, whole, pieces);
  }
  if (whole.ok && (pieces.temperature_bits != whole.temperature_bits ||
                   pieces.humidity_bits != whole.humidity_bits)) {
    mismatch("record differs", body, whole, pieces);
  }
  return 0;
}
