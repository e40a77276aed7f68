// The four writers: exact bytes for the gauges and for families of every kind, and stopping at a
// failed write.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"
#include "tests/metrics_test_support.h"

namespace {

using metrics::MetricFamily;
using metrics::MetricType;
using metrics_test::every_kind_families;
using metrics_test::written;

// Compares the output of the text, delimited, proto-text and compact writers with expected bytes.
// A writer takes families and a callback that receives the pieces and answers whether to go on;
// the written helper turns that into one string. The early tests use a single gauge made here, the
// later ones the shared list holding every kind of family, whose positions some tests rely on. The
// last test drives the callback directly to see where a writer stops.
MetricFamily temperature_at(double value) {
  return {"temperature_in_celsius", "Current temperature in celsius.", MetricType::gauge, {{.value = value}}};
}

// Takes ints so that values above 0x7f can be listed without a cast, and appends one at a time so
// that zero bytes are kept; a plain string literal would be cut off at the first of them.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

TEST(MetricsFormat, GaugeTextLines) {
  // A whole value prints without a decimal point, 45 and not 45.0, while 21.5 keeps its fraction.
  std::vector<MetricFamily> families = {
      {"humidity_percentage", "Percentage of atmospheric humidity.", MetricType::gauge, {{.value = 45}}},
      temperature_at(21.5)};
  EXPECT_EQ(written(metrics::write_text, families),
            "# HELP humidity_percentage Percentage of atmospheric humidity.\n"
            "# TYPE humidity_percentage gauge\n"
            "humidity_percentage 45\n"
            "# HELP temperature_in_celsius Current temperature in celsius.\n"
            "# TYPE temperature_in_celsius gauge\n"
            "temperature_in_celsius 21.5\n");
}

TEST(MetricsFormat, DelimitedGaugeIs73Bytes) {
  std::vector<MetricFamily> families = {temperature_at(21.5)};
  // The first byte, 0x48, is 72, the number of bytes after it, which makes 73 in total. In the
  // same way 0x16 is the 22 bytes of the name and 0x1f the 31 bytes of the help text. The last
  // eight bytes are the value 21.5 as a little-endian double.
  std::string expected = bytes({0x48, 0x0a, 0x16}) + "temperature_in_celsius" + bytes({0x12, 0x1f}) +
                         "Current temperature in celsius." +
                         bytes({0x18, 0x01, 0x22, 0x0b, 0x12, 0x09, 0x09, 0, 0, 0, 0, 0, 0x80, 0x35, 0x40});
  EXPECT_EQ(expected.size(), 73u);
  EXPECT_EQ(written(metrics::write_delimited, families), expected);
}

TEST(MetricsFormat, ProtoTextRenderingsOfTheGauge) {
  std::vector<MetricFamily> families = {temperature_at(21.5)};
  // The blank line at the end belongs to the family, so it is there even when only one family is
  // written.
  EXPECT_EQ(written(metrics::write_proto_text, families),
            "name: \"temperature_in_celsius\"\n"
            "help: \"Current temperature in celsius.\"\n"
            "type: GAUGE\n"
            "metric: <\n"
            "  gauge: <\n"
            "    value: 21.5\n"
            "  >\n"
            ">\n"
            "\n");
  // The compact form puts a space after each closing bracket, also before the line's end, so a
  // family ends in a space and a newline.
  EXPECT_EQ(written(metrics::write_compact_text, families),
            "name:\"temperature_in_celsius\" help:\"Current temperature in celsius.\" "
            "type:GAUGE metric:<gauge:<value:21.5 > > \n");
}

TEST(MetricsFormat, NegativeZeroInEachFormat) {
  std::vector<MetricFamily> families = {temperature_at(-0.0)};
  // The text format drops the sign of a negative zero, and the other three keep it. The newline at
  // the start of the search text ties the match to the beginning of a sample line.
  EXPECT_NE(written(metrics::write_text, families).find("\ntemperature_in_celsius 0\n"), std::string::npos);
  // The message is 73 bytes long and the value fills the last eight, so it starts at offset 65.
  EXPECT_EQ(written(metrics::write_delimited, families).substr(65),
            bytes({0, 0, 0, 0, 0, 0, 0, 0x80}));  // sign bit set
  EXPECT_NE(written(metrics::write_proto_text, families).find("    value: -0\n"), std::string::npos);
  EXPECT_NE(written(metrics::write_compact_text, families).find("<value:-0 >"), std::string::npos);
}

TEST(MetricsFormat, TextOfEveryKind) {
  // Help text escapes backslashes and newlines but leaves quotes alone, while label values escape
  // quotes as well; a tab passes through unchanged in a label value. The summary with
  // kind="forced" has no quantiles and so gets just its sum and count lines. A time stamp follows
  // the value after a space and may be negative. The last value is the float nearest to 21.3,
  // printed with the digits that a double needs.
  EXPECT_EQ(written(metrics::write_text, every_kind_families()),
            "# HELP build_info Build information, \"quoted\" and \\\\ back-slashed.\n"
            "# TYPE build_info gauge\n"
            "build_info{version=\"v1.2 \\\"rc\\\"\\\\\\n\t°C\"} 1\n"
            "# HELP gc_pause_seconds Pauses of collection cycles.\\nSecond line.\n"
            "# TYPE gc_pause_seconds summary\n"
            "gc_pause_seconds{quantile=\"0\"} 0.0001\n"
            "gc_pause_seconds{quantile=\"0.25\"} 0.1\n"
            "gc_pause_seconds{quantile=\"0.5\"} 0.125\n"
            "gc_pause_seconds{quantile=\"0.75\"} 0.2\n"
            "gc_pause_seconds{quantile=\"1\"} 0.3\n"
            "gc_pause_seconds_sum 0.5\n"
            "gc_pause_seconds_count 4\n"
            "gc_pause_seconds_sum{kind=\"forced\"} 0\n"
            "gc_pause_seconds_count{kind=\"forced\"} 0\n"
            "# HELP humidity_percentage Percentage of atmospheric humidity.\n"
            "# TYPE humidity_percentage gauge\n"
            "humidity_percentage 0\n"
            "# HELP odd_readings Readings of no fixed kind.\n"
            "# TYPE odd_readings untyped\n"
            "odd_readings +Inf 1700000000123\n"
            "odd_readings{sensor=\"b\"} -1.5e-07 -5\n"
            "# HELP scrape_requests_total Total number of scrapes by HTTP status code.\n"
            "# TYPE scrape_requests_total counter\n"
            "scrape_requests_total{code=\"200\"} 3\n"
            "scrape_requests_total{code=\"500\"} 0\n"
            "# HELP temperature_in_celsius Current temperature in celsius.\n"
            "# TYPE temperature_in_celsius gauge\n"
            "temperature_in_celsius 21.299999237060547\n");
}

TEST(MetricsFormat, ProtoTextOfLabelsSummariesAndTimeStamps) {
  std::vector<MetricFamily> all = every_kind_families();
  // Picks build_info, gc_pause_seconds and odd_readings by position, so reordering the shared list
  // would break this test.
  std::vector<MetricFamily> families = {all[0], all[1], all[3]};
  // Cutting the summary to its first sample and two quantiles only shortens the expected text.
  families[1].metrics.resize(1);
  families[1].metrics[0].summary.quantiles.resize(2);
  // Proto text escapes more than the text format: the tab becomes \t and the degree sign the octal
  // bytes \302\260. Count and sum stand before the quantiles here, and infinity is spelled inf
  // instead of +Inf.
  EXPECT_EQ(written(metrics::write_proto_text, families),
            "name: \"build_info\"\n"
            "help: \"Build information, \\\"quoted\\\" and \\\\ back-slashed.\"\n"
            "type: GAUGE\n"
            "metric: <\n"
            "  label: <\n"
            "    name: \"version\"\n"
            "    value: \"v1.2 \\\"rc\\\"\\\\\\n\\t\\302\\260C\"\n"
            "  >\n"
            "  gauge: <\n"
            "    value: 1\n"
            "  >\n"
            ">\n"
            "\n"
            "name: \"gc_pause_seconds\"\n"
            "help: \"Pauses of collection cycles.\\nSecond line.\"\n"
            "type: SUMMARY\n"
            "metric: <\n"
            "  summary: <\n"
            "    sample_count: 4\n"
            "    sample_sum: 0.5\n"
            "    quantile: <\n"
            "      quantile: 0\n"
            "      value: 0.0001\n"
            "    >\n"
            "    quantile: <\n"
            "      quantile: 0.25\n"
            "      value: 0.1\n"
            "    >\n"
            "  >\n"
            ">\n"
            "\n"
            "name: \"odd_readings\"\n"
            "help: \"Readings of no fixed kind.\"\n"
            "type: UNTYPED\n"
            "metric: <\n"
            "  untyped: <\n"
            "    value: inf\n"
            "  >\n"
            "  timestamp_ms: 1700000000123\n"
            ">\n"
            "metric: <\n"
            "  label: <\n"
            "    name: \"sensor\"\n"
            "    value: \"b\"\n"
            "  >\n"
            "  untyped: <\n"
            "    value: -1.5e-07\n"
            "  >\n"
            "  timestamp_ms: -5\n"
            ">\n"
            "\n");
  std::vector<MetricFamily> counter = {all[4]};
  EXPECT_EQ(written(metrics::write_compact_text, counter),
            "name:\"scrape_requests_total\" help:\"Total number of scrapes by HTTP status code.\" "
            "type:COUNTER metric:<label:<name:\"code\" value:\"200\" > counter:<value:3 > > "
            "metric:<label:<name:\"code\" value:\"500\" > counter:<value:0 > > \n");
  // The cut at 72 falls just before the first sample: 3 bytes, 21 of name, 2 more, 44 of help text
  // and the 2 of the type. A type of zero is still written out, not skipped as a default.
  EXPECT_EQ(written(metrics::write_delimited, counter).substr(0, 72),
            bytes({0x7b, 0x0a, 0x15}) + "scrape_requests_total" + bytes({0x12, 0x2c}) +
                "Total number of scrapes by HTTP status code." + bytes({0x18, 0x00}))
      << "COUNTER is written as 18 00";
}

// Each writer sends one family per write and stops at the first refused write.
TEST(MetricsFormat, StopsAtFailedWrite) {
  const metrics_test::Writer writers[] = {metrics::write_text, metrics::write_delimited,
                                          metrics::write_proto_text, metrics::write_compact_text};
  const std::vector<MetricFamily> families = every_kind_families();
  for (metrics_test::Writer write : writers) {
    std::vector<std::string> pieces;
    // The first piece is accepted and the second refused, because the size is tested after the
    // piece is stored. A writer that ignored the refusal would leave more than two pieces.
    bool ok = write(families, [&](std::string_view piece) {
      pieces.emplace_back(piece);
      return pieces.size() < 2;
    });
    EXPECT_FALSE(ok);
    // Must stop the test on failure, since the first piece is read below.
    ASSERT_EQ(pieces.size(), 2u);
    std::vector<MetricFamily> first = {families[0]};
    // Equal to writing the first family alone, so a piece is one whole family and doesn't depend
    // on what follows it.
    EXPECT_EQ(pieces[0], written(write, first));
    EXPECT_TRUE(written(write, {}).empty());
  }
}

}  // namespace
