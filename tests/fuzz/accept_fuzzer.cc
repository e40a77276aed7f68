// The Accept parser of scrapes: any header text gives one of the four formats, and elements that
// name no format (a wildcard, another type) change nothing wherever they stand.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "metrics/scrape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string accept(reinterpret_cast<const char*>(data), size);
  const metrics::ScrapeFormat format = metrics::negotiate_format(accept);
  if (metrics::content_type(format).empty()) std::abort();
  for (const std::string& padded : {accept + ",*/*", "*/*," + accept, accept + ", text/html",
                                    "application/json;q=1," + accept}) {
    if (metrics::negotiate_format(padded) != format) {
      std::fprintf(stderr, "an element naming no format changed the choice: %s\n", padded.c_str());
      std::abort();
    }
  }
  return 0;
}
