// Decoding a reading from a body: scan the first value as the pieces arrive, then assign it.
#include <algorithm>
#include <string>

#include "weather/decode_internal.h"

namespace weather {

DecodeResult decode_weather(std::string_view body, Weather& out) {
  DecodeResult result;
  std::size_t consumed;
  if (decode_flat_object(body.substr(0, max_value_bytes), out, result, consumed)) return result;
  Scanner scanner;
  const ScanResult scanned = scan(scanner, body);
  if (scanned.status == ScanStatus::need_more) (void)scan_end(scanner);
  if (scanner.status == ScanStatus::error) return {false, std::move(scanner.error)};
  return assign_weather(body.substr(0, scanned.consumed), out);
}

DecodeResult decode_weather(const ReadBody& read, Weather& out) {
  // Readings are small: the first piece goes to the stack, the heap takes over only beyond it.
  char inline_bytes[1024];
  ReadPiece piece = read(inline_bytes, sizeof inline_bytes);
  std::size_t delivered = std::min(piece.bytes, sizeof inline_bytes);
  {
    // A reading that comes whole in the first piece takes the one-pass reader.
    DecodeResult result;
    std::size_t consumed;
    if (decode_flat_object({inline_bytes, delivered}, out, result, consumed)) return result;
  }

  std::string heap;
  char* data = inline_bytes;
  std::size_t capacity = sizeof inline_bytes;
  std::size_t used = 0;  // bytes that belong to the value (and the white space before it)
  Scanner scanner;
  for (;;) {
    const ScanResult scanned = scan(scanner, {data + used, delivered});
    used += scanned.consumed;
    if (scanned.status != ScanStatus::need_more) break;
    if (piece.failed) {
      (void)scan_read_error(scanner, piece.error);
      break;
    }
    if (piece.end) {
      (void)scan_end(scanner);
      break;
    }
    if (used == capacity) {
      if (heap.empty()) heap.assign(data, used);
      // Double, but read no more than the size bound (and one byte to learn it was passed).
      heap.resize(std::min(capacity * 2, max_value_bytes + 1));
      data = heap.data();
      capacity = heap.size();
    }
    piece = read(data + used, capacity - used);
    delivered = std::min(piece.bytes, capacity - used);
  }
  if (scanner.status == ScanStatus::error) return {false, std::move(scanner.error)};
  return assign_weather({data, used}, out);
}

}  // namespace weather
