// Shared by the scrape tests: reading back what the gzip compressor wrote.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace scrape_test {

// Inflates one whole gzip member; nullopt when the bytes are not exactly that.
inline std::optional<std::string> gunzip(std::string_view gz) {
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) return std::nullopt;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  s.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buffer);
    s.avail_out = sizeof buffer;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - s.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace scrape_test
