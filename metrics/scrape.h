// The scrape side of the metrics library: the "/metrics" route handler over a registry, and the
// pure pieces it is made of (format negotiation, the gzip rule, pooled gzip compressors).
//
// Offers: negotiate_format / content_type / accepts_gzip as functions of header texts, GzipPool,
// build_scrape_handler. Leaves out: OpenMetrics, limits on concurrent scrapes, time-outs.
//
//   service::handle("/metrics", metrics::build_scrape_handler(metrics::default_registry()));
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"
#include "service/handler.h"

namespace metrics {

// ---- The scrape handler ---------------------------------------------------------------------

// Help texts of the handler's own two families, "scrape_requests_total" (label "code") and
// "scrape_requests_in_flight".
inline constexpr std::string_view scrape_requests_help = "Total number of scrapes by HTTP status code.";
inline constexpr std::string_view scrapes_in_flight_help = "Current number of scrapes being served.";

// Registers the scrape counter (series "200", "500", "503" at 0), then the in-flight gauge, in
// `registry`, and returns the handler that serves `registry`'s families on every method. Where
// an equal collector of an earlier build is already registered, it is counted into instead. Any
// other refusal ends the process as must_register does. `registry` must outlive the handler.
//
// Per request: +1 in flight; gather; on a gather error the 500 error reply with the error text,
// never compressed; otherwise Content-Type of the negotiated format, gzip when accepted, and the
// families written one by one until a write fails; -1 in flight (also when an exception passes);
// then +1 for the status the reply recorded (0 counts as 200).
[[nodiscard]] service::Handler build_scrape_handler(Registry& registry);

// ---- Format negotiation ----------------------------------------------------------------------

enum class ScrapeFormat { text, delimited, proto_text, proto_compact };

// The format that an Accept header text asks for ("" when the request has none). Elements that
// name the text format (version 0.0.4, empty or none) or the protocol-buffers format of the
// MetricFamily message (encoding delimited, text or compact-text) match; everything else,
// wildcards included, doesn't. The matching element of highest quality wins, the earlier one on
// a tie, at any number of elements. No match gives the text format. Case-sensitive throughout.
[[nodiscard]] ScrapeFormat negotiate_format(std::string_view accept);

// The Content-Type of a reply in `format`.
[[nodiscard]] std::string_view content_type(ScrapeFormat format);

// True when an element of the Accept-Encoding text, trimmed of white space, is exactly "gzip" or
// begins with "gzip;". Qualities are not read: "gzip;q=0" compresses. Case-sensitive.
[[nodiscard]] bool accepts_gzip(std::string_view accept_encoding);

// ---- Gzip ------------------------------------------------------------------------------------

// One zlib deflate stream with gzip framing at level 6. Owns the stream and a 4 KiB output
// buffer; output reaches the sink in pieces of at most that size.
class GzipCompressor {
 public:
  // Null when zlib (or the allocator) can't provide the memory.
  [[nodiscard]] static std::unique_ptr<GzipCompressor> make();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;
  ~GzipCompressor();

  // Compresses `bytes`; false once the sink refused a piece (stop writing then).
  [[nodiscard]] bool write(std::string_view bytes, const Sink& sink);
  // Ends the stream: what zlib still holds, then the gzip trailer.
  [[nodiscard]] bool finish(const Sink& sink);
  // Makes the stream ready for a new member, keeping its memory.
  void reset();

 private:
  GzipCompressor() = default;
  bool run(std::string_view bytes, int flush, const Sink& sink);

  z_stream stream_{};
  bool initialised_ = false;
  std::array<char, 4096> out_{};
};

// A free list of compressors shared by all scrapes; safe for concurrent use.
class GzipPool {
 public:
  // A compressor at the start of a stream: an idle one, or a new one when none is idle. Null
  // when a new one can't be made.
  [[nodiscard]] std::unique_ptr<GzipCompressor> take();
  // Resets `compressor` and keeps it for the next take.
  void give_back(std::unique_ptr<GzipCompressor> compressor);
  // Number of compressors waiting in the list.
  [[nodiscard]] std::size_t idle();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<GzipCompressor>> free_;
};

}  // namespace metrics
