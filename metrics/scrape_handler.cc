// The "/metrics" route: counts each scrape by status, keeps the in-flight gauge, and writes the
// gathered families in the negotiated format, gzip-compressed when the scraper accepts it.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/scrape.h"

namespace metrics {
namespace {

GaugeOpts named(std::string_view name, std::string_view help) {
  GaugeOpts opts;
  opts.name = name;
  opts.help = help;
  return opts;
}

// The handler's own metrics. Shared by the handler and the collectors registered for them, so
// a later build over the same registry can find and reuse them.
struct ScrapeMetrics {
  CounterFamily requests{named("scrape_requests_total", scrape_requests_help), "code",
                         {"200", "500", "503"}};
  Gauge in_flight = new_gauge(named("scrape_requests_in_flight", scrapes_in_flight_help));
};

// The collect functions are these named types, not lambdas, so that a registration refused as
// "already registered" can tell from the registered collector whether it is ours, and reach it.
struct CollectRequests {
  std::shared_ptr<ScrapeMetrics> metrics;
  Collector inner;
  void operator()(std::vector<MetricFamily>& out) const { inner.collect(out); }
};

struct CollectInFlight {
  std::shared_ptr<ScrapeMetrics> metrics;
  Collector inner;
  void operator()(std::vector<MetricFamily>& out) const { inner.collect(out); }
};

template <typename Collect>
Collector own_collector(const std::shared_ptr<ScrapeMetrics>& metrics, Collector inner) {
  Collector collector;
  collector.describe = inner.describe;
  collector.collect = Collect{metrics, std::move(inner)};
  return collector;
}

// Registers `collector`; returns the metrics it should count into: `fresh`'s own, or those of
// an equal collector registered before. A foreign equal collector can't be reached, so `fresh`
// then keeps counting unseen. Any other refusal ends the process.
template <typename Collect>
std::shared_ptr<ScrapeMetrics> register_or_reuse(Registry& registry, Collector collector,
                                                 const std::shared_ptr<ScrapeMetrics>& fresh) {
  RegisterError refused = registry.register_collector(collector);
  if (!refused) return fresh;
  if (refused.already_registered) {
    if (const Collect* earlier = refused.existing.collect.template target<Collect>()) {
      return earlier->metrics;
    }
    return fresh;
  }
  // The same registration again meets the same refusal, and must_register reports it and ends
  // the process with its "panic: " report.
  must_register(registry, std::move(collector));
  return fresh;
}

bool write_format(ScrapeFormat format, std::span<const MetricFamily> families, const Sink& sink) {
  switch (format) {
    case ScrapeFormat::text: return write_text(families, sink);
    case ScrapeFormat::delimited: return write_delimited(families, sink);
    case ScrapeFormat::proto_text: return write_proto_text(families, sink);
    case ScrapeFormat::proto_compact: return write_compact_text(families, sink);
  }
  return write_text(families, sink);
}

std::string_view first_header(const service::Request& request, std::string_view name) {
  const service::HeaderField* field = service::find_header(request.headers, name);
  return field ? std::string_view(field->value) : std::string_view();
}

// Hands a taken compressor back to the pool when the scrape ends, on every way out.
class PooledCompressor {
 public:
  explicit PooledCompressor(GzipPool& pool) : pool_(pool), compressor_(pool.take()) {}
  PooledCompressor(const PooledCompressor&) = delete;
  PooledCompressor& operator=(const PooledCompressor&) = delete;
  ~PooledCompressor() { pool_.give_back(std::move(compressor_)); }
  GzipCompressor* get() const { return compressor_.get(); }

 private:
  GzipPool& pool_;
  std::unique_ptr<GzipCompressor> compressor_;
};

// The exposition layer.
void expose(const Registry& registry, GzipPool& pool, service::ResponseWriter& reply,
            const service::Request& request) {
  GatherResult gathered = gather(registry);
  if (!gathered.errors.empty()) {
    reply.remove_header("Content-Encoding");
    service::write_error_reply(
        reply, "An error has occurred while serving metrics:\n\n" + gathered.error_text(), 500);
    return;
  }
  ScrapeFormat format = negotiate_format(first_header(request, "Accept"));
  reply.set_header("Content-Type", content_type(format));
  Sink to_reply = [&reply](std::string_view bytes) { return reply.write(bytes).ok; };
  if (!accepts_gzip(first_header(request, "Accept-Encoding"))) {
    (void)write_format(format, gathered.families, to_reply);
    return;
  }
  PooledCompressor compressor(pool);
  if (!compressor.get()) {
    // No memory for a compressor: the scrape still goes out, uncompressed.
    (void)write_format(format, gathered.families, to_reply);
    return;
  }
  reply.set_header("Content-Encoding", "gzip");
  GzipCompressor& gzip = *compressor.get();
  Sink to_gzip = [&](std::string_view bytes) { return gzip.write(bytes, to_reply); };
  if (write_format(format, gathered.families, to_gzip)) (void)gzip.finish(to_reply);
}

}  // namespace

service::Handler build_scrape_handler(Registry& registry) {
  auto fresh = std::make_shared<ScrapeMetrics>();
  std::shared_ptr<ScrapeMetrics> counted = register_or_reuse<CollectRequests>(
      registry, own_collector<CollectRequests>(fresh, collector(fresh->requests)), fresh);
  std::shared_ptr<ScrapeMetrics> in_flight = register_or_reuse<CollectInFlight>(
      registry, own_collector<CollectInFlight>(fresh, collector(fresh->in_flight)), fresh);
  auto pool = std::make_shared<GzipPool>();

  return [&registry, counted, in_flight, pool](service::ResponseWriter& reply,
                                               service::Request& request) {
    add(in_flight->in_flight, 1);
    try {
      expose(registry, *pool, reply, request);
    } catch (...) {
      add(in_flight->in_flight, -1);
      throw;
    }
    add(in_flight->in_flight, -1);
    int code = reply.status() == 0 ? 200 : reply.status();
    inc(counted->requests.with_label_value(std::to_string(code)));
  };
}

}  // namespace metrics
