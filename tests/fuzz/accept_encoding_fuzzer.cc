// The Accept-Encoding rule of scrapes: elements are judged one by one, so a header split at any
// comma accepts gzip exactly when one of its parts does, and only a text holding "gzip" can.
//
// Input: one control byte (where to split), then the header text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "metrics/scrape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = text.empty() ? 0 : data[0] % (text.size() + 1);
  const std::string first = text.substr(0, split);
  const std::string second = text.substr(split);

  const bool gzip = metrics::accepts_gzip(text);
  if (gzip && text.find("gzip") == std::string::npos) std::abort();
  const bool joined = metrics::accepts_gzip(first + "," + second);
  if (joined != (metrics::accepts_gzip(first) || metrics::accepts_gzip(second))) {
    std::fprintf(stderr, "split at %zu: [%s] [%s]\n", split, first.c_str(), second.c_str());
    std::abort();
  }
  if (!metrics::accepts_gzip(text + ", gzip")) std::abort();
  return 0;
}
