// Our output read by real peers: promtool checks the text exposition, and the protocol-buffers
// library decodes the delimited form and parses both text renderings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "tests/metrics_test_support.h"

namespace {

using metrics::MetricFamily;
using metrics::MetricType;

// What a shell command left behind. The tests compare the status with 0, so the -1 default makes a
// command that never started count as a failure.
struct RunResult {
  int status = -1;  // exit status, -1 when it didn't exit normally
  std::string output;
};

// Runs the command through the shell and blocks until it ends. Error output is merged into the
// same pipe, so a failing tool's message lands in the output that the tests print.
RunResult run(const std::string& command) {
  RunResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  // Called only after reading to the end of the pipe, so the child can't be stuck writing to a
  // full one. The result is a wait status, which has to be unpacked before it can be compared with
  // an exit code.
  int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// Lets a test skip itself on a machine without the tool instead of failing there.
bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// A scratch directory for one test, removed at the end.
class PeerTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/metrics_peer_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The directory name is stored only after mkdtemp succeeded. An empty name therefore means
    // there is nothing to remove, and the command is not run.
    if (!dir_.empty()) run("rm -rf '" + dir_ + "'");
  }
  // Writes the bytes unchanged and returns the full path for use in a command line. The stream is
  // a temporary that closes at the end of its statement, so the file is complete before any
  // command opens it.
  std::string save(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

// A registry of every kind, gathered the way a scrape does.
std::vector<MetricFamily> gathered_every_kind() {
  // The gauge and the counters outlive the call, while the registry is new each time, so a second
  // call can register them again without being refused as duplicates.
  static metrics::Gauge up = metrics::new_gauge({.name_space = "climora", .name = "up", .help = "One while serving."});
  static metrics::CounterFamily readings({.name_space = "climora", .name = "readings_total", .help = "Readings by outcome."},
                                         "outcome", {"accepted", "refused"});
  metrics::Registry registry;
  EXPECT_FALSE(registry.register_collector(metrics::collector(up)));
  EXPECT_FALSE(registry.register_collector(metrics::collector(readings)));
  EXPECT_FALSE(registry.register_collector(metrics::const_gauge(
      {.name_space = "climora", .name = "build_info", .help = "Build.", .const_labels = {{"version", "1.0"}}}, 1)));
  // This collector describes nothing, so registration has no descriptors to check. Its families
  // are built only when the gather asks for them.
  EXPECT_FALSE(registry.register_collector(metrics::Collector{
      [](std::vector<metrics::Desc>&) {},
      [](std::vector<MetricFamily>& out) {
        for (MetricFamily& f : metrics_test::every_kind_families()) out.push_back(std::move(f));
      }}));
  metrics::set(up, 1);
  // The counters persist between calls, so a second call in the same process adds another 41 and
  // reaches 82. Callers must derive what they expect from the returned families, not from this
  // number.
  metrics::add(readings.with_label_value("accepted"), 41);
  metrics::GatherResult got = metrics::gather(registry);
  EXPECT_EQ(got.error_text(), "");
  return got.families;
}

TEST_F(PeerTest, PromtoolAcceptsTheTextExposition) {
  if (!executable("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed";
  std::string text = metrics_test::written(metrics::write_text, gathered_every_kind());
  RunResult checked = run("/usr/bin/promtool check metrics < " + save("scrape.txt", text));
  EXPECT_EQ(checked.status, 0) << checked.output << "\n" << text;
  // Any output fails the test, even with exit status 0, so remarks from promtool count as well as
  // errors.
  EXPECT_EQ(checked.output, "");
}

// Two lowercase digits per byte, so "A" becomes 41. Names and help texts with spaces or line
// breaks thus stay a single word in the space-separated lines. The loop takes unsigned bytes
// because a negative char would index outside the digits.
std::string hex(std::string_view bytes) {
  constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string bits(double v) { return std::to_string(std::bit_cast<std::uint64_t>(v)); }

// What the decoder script must print for `families`, built from the data alone.
std::string expected_decoding(const std::vector<MetricFamily>& families) {
  // Indexed by the numeric value of the metric type, so the order here has to follow the
  // enumerators.
  const char* const type_names[] = {"COUNTER", "GAUGE", "SUMMARY", "UNTYPED", "HISTOGRAM"};
  std::string out;
  for (const MetricFamily& f : families) {
    out += "family " + hex(f.name) + " " + hex(f.help) + " " + type_names[static_cast<int>(f.type)] + "\n";
    for (const metrics::Metric& m : f.metrics) {
      out += "metric\n";
      for (const metrics::LabelPair& l : m.labels) out += "label " + hex(l.name) + " " + hex(l.value) + "\n";
      switch (f.type) {
        case MetricType::gauge: out += "gauge " + bits(m.value) + "\n"; break;
        case MetricType::counter: out += "counter " + bits(m.value) + "\n"; break;
        case MetricType::summary:
          out += "summary " + std::to_string(m.summary.sample_count) + " " + bits(m.summary.sample_sum) + "\n";
          for (const metrics::Quantile& q : m.summary.quantiles) {
            out += "quantile " + bits(q.quantile) + " " + bits(q.value) + "\n";
          }
          break;
        default: out += "untyped " + bits(m.value) + "\n";
      }
      // A metric without a timestamp gets no line at all, which keeps it distinct from one whose
      // timestamp is 0.
      if (m.timestamp_ms) out += "timestamp " + std::to_string(*m.timestamp_ms) + "\n";
    }
  }
  return out;
}

TEST_F(PeerTest, ProtobufLibraryDecodesEveryEncoding) {
  if (!executable("/usr/bin/protoc") || !executable("/usr/bin/python3")) {
    GTEST_SKIP() << "protoc or python3 is not installed";
  }
  // The generated Python module goes into the scratch directory, whose path is later handed to the
  // decoder script. The -I directory has to be a prefix of the .proto path, or protoc refuses the
  // file.
  RunResult compiled = run("/usr/bin/protoc --python_out='" + dir_ + "' -I'" CLIMORA_TESTS_DIR
                           "' '" CLIMORA_TESTS_DIR "/metrics_data_model.proto'");
  ASSERT_EQ(compiled.status, 0) << compiled.output;

  std::vector<MetricFamily> families = gathered_every_kind();
  // Values whose text must survive a round trip through the text renderings exactly.
  families.push_back({"zz_values", "", MetricType::gauge,
                      {{.labels = {{"v", "a"}}, .value = -0.0}, {.labels = {{"v", "b"}}, .value = 5e-324},
                       {.labels = {{"v", "c"}}, .value = 1.7976931348623157e308},
                       {.labels = {{"v", "d"}}, .value = 0.1}, {.labels = {{"v", "e"}}, .value = 123456.789}}});
  // Computed once from the families and not from any encoding, so all three encodings are held to
  // the same lines.
  const std::string expected = expected_decoding(families);
  struct Encoding {
    const char* mode;
    metrics_test::Writer write;
  };
  for (Encoding e : {Encoding{"delimited", metrics::write_delimited}, Encoding{"text", metrics::write_proto_text},
                     Encoding{"compact", metrics::write_compact_text}}) {
    SCOPED_TRACE(e.mode);
    std::string path = save(std::string(e.mode) + ".out", metrics_test::written(e.write, families));
    // The script gets the directory of the generated module and the mode as arguments, and the
    // encoded bytes on standard input.
    RunResult decoded = run("/usr/bin/python3 '" CLIMORA_TESTS_DIR "/metrics_decode.py' '" + dir_ + "' " +
                            e.mode + " < " + path);
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    EXPECT_EQ(decoded.output, expected);
  }
}

}  // namespace
