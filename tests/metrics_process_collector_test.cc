// The process collector: its /proc parsers from literal texts, a fake proc root with files taken
// away one by one, and the seven families on the real /proc.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/collectors.h"

namespace {

namespace fs = std::filesystem;
using metrics::MetricFamily;
using metrics::MetricType;

// The literal is 2^64 - 1, which a double can't hold, so the constant is 2^64. It is the value
// expected wherever a limits file says "unlimited".
constexpr double unlimited = 18446744073709551615.0;

// A stat record whose fields hold their own field numbers, with `comm` as the command name:
// utime 14, stime 15, starttime 22, vsize 23, rss 24.
std::string stat_record(std::string_view comm, int last_field = 52) {
  // The text supplies fields 1 to 3 (process id, name and state), so the loop starts at 4. Since
  // each later field equals its own position, a parser that is off by one returns a visibly wrong
  // number.
  std::string text = "4242 (" + std::string(comm) + ") S";
  for (int field = 4; field <= last_field; ++field) text += " " + std::to_string(field);
  return text + "\n";
}

TEST(ParseProcStat, CountsFieldsFromTheLastParenthesis) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Command names may hold spaces and parentheses. With the name ") 1 2 (3" the record begins
  // "4242 () 1 2 (3) S 4", so counting from the first closing parenthesis would take fields from
  // inside the name. The records cut at 24 and 23 mark the shortest accepted length.
  const Case cases[] = {
      {stat_record("climora-exporter"), true},
      {stat_record("a b"), true},
      {stat_record(") 1 2 (3"), true},
      {stat_record("(x))"), true},
      {stat_record(""), true},
      {stat_record("x", 24), true},   // ends right after rss
      {stat_record("x", 23), false},  // rss missing
      {"4242 climora S 4 5 6", false},  // no parentheses
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<metrics::ProcStat> stat = metrics::parse_proc_stat(c.text);
    ASSERT_EQ(stat.has_value(), c.ok);
    // A refused record leaves the optional empty, so the fields below must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(stat->utime_ticks, 14u);
    EXPECT_EQ(stat->stime_ticks, 15u);
    EXPECT_EQ(stat->starttime_ticks, 22u);
    EXPECT_EQ(stat->vsize_bytes, 23u);
    EXPECT_EQ(stat->rss_pages, 24u);
  }
}

TEST(ParseProcStat, RefusesAFieldThatIsNotANumber) {
  std::string text = stat_record("x");
  // The spaces in the search text make it match field 23 as a whole. The replacement starts with a
  // digit, so a parser that stops at the first non-digit and keeps the 2 would fail here.
  text.replace(text.find(" 23 "), 4, " 2x ");
  EXPECT_FALSE(metrics::parse_proc_stat(text).has_value());
}

TEST(ParseBootTime, ReadsTheBtimeLine) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> boot;
  };
  // The keyword must match as a whole, so "btimex 5" doesn't count, and the number must be present
  // and unsigned. The line is accepted without a newline at its end.
  const Case cases[] = {
      {"cpu  1 2 3\nintr 5\nbtime 1766736000\nprocesses 9\n", 1766736000},
      {"btime 7", 7},
      {"cpu 1\nbtimex 5\nctxt 4\n", std::nullopt},
      {"btime \n", std::nullopt},
      {"btime -3\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(metrics::parse_boot_time(c.text), c.boot);
  }
}

// The heading and one limit the parser has no use for. Used alone, it stands for a readable limits
// file that lacks both wanted lines.
const std::string limits_head =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n";

TEST(ParseLimits, ReadsBothSoftLimits) {
  struct Case {
    std::string text;
    bool ok;
    double files, address_space;
  };
  // The first number on a line is the soft limit: 1024 is expected, not 524288. The two lines may
  // come in either order, but if one is missing or unreadable the whole result is refused, even
  // when the other is good.
  const Case cases[] = {
      {limits_head + "Max open files            1024                 524288               files     \n"
                     "Max address space         unlimited            unlimited            bytes     \n",
       true, 1024, unlimited},
      {limits_head + "Max address space         8589934592           unlimited            bytes\n"
                     "Max open files            unlimited            unlimited            files\n",
       true, unlimited, 8589934592.0},
      {limits_head + "Max open files            1024                 524288               files\n",
       false, 0, 0},
      {limits_head + "Max address space         unlimited            unlimited            bytes\n",
       false, 0, 0},
      {limits_head + "Max open files            many                 524288               files\n"
                     "Max address space         unlimited            unlimited            bytes\n",
       false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<metrics::ProcLimits> limits = metrics::parse_limits(c.text);
    ASSERT_EQ(limits.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(limits->max_open_files, c.files);
    EXPECT_EQ(limits->max_address_space_bytes, c.address_space);
  }
}

TEST(ParseStatusNumber, ReadsTheNamedLine) {
  // ThreadsX stands before Threads so that a match on the prefix alone would return 9 instead of
  // 3. VmStk has padding before its number and a unit after it; the number is returned as written,
  // 132, without scaling by the kB.
  const std::string status = "Name:\tclimora\nVmStk:\t     132 kB\nThreadsX:\t9\nThreads:\t3\n";
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> number;
  };
  const Case cases[] = {
      {"Threads", 3}, {"VmStk", 132}, {"Name", std::nullopt}, {"VmRSS", std::nullopt},
      {"Thread", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metrics::parse_status_number(status, c.name), c.number);
  }
}

// Texts up to the buffer come back from the stack buffer, longer ones whole from the heap; the
// buffer's edges are where a short read and a full one part.
TEST(ReadProcText, ReadsEachTextWhole) {
  char pattern[] = "/tmp/climora-text-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // One object serves all the reads. The returned view can point into its buffer, so each text is
  // checked before the next read.
  metrics::ProcText text;
  const std::size_t room = text.buffer.size();
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, room - 1, room, room + 1, 5 * room + 7}) {
    SCOPED_TRACE(size);
    std::string content(size, 'x');
    // The repeating alphabet makes a lost or misplaced piece show up, which a text of one repeated
    // letter would not.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    const fs::path path = dir / std::to_string(size);
    std::ofstream(path) << content;
    std::optional<std::string_view> got = metrics::read_proc_text(path.c_str(), text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, content);
    // A text of exactly the buffer's size must already come from elsewhere: only sizes strictly
    // below it may point into the buffer. The empty text still has to point there.
    EXPECT_EQ(got->data() == text.buffer.data(), size < room);
  }
  EXPECT_FALSE(metrics::read_proc_text((dir / "missing").c_str(), text).has_value());
  // On Linux a directory can be opened for reading but not read as a file, so this covers a
  // failure after a successful open.
  EXPECT_FALSE(metrics::read_proc_text(dir.c_str(), text).has_value());  // a directory
  fs::remove_all(dir);

  std::optional<std::string_view> status = metrics::read_proc_text("/proc/self/status", text);
  ASSERT_TRUE(status.has_value());
  // A missing Threads line turns into 0 here and fails the check, since a running process has at
  // least one thread.
  EXPECT_GE(metrics::parse_status_number(*status, "Threads").value_or(0), 1u);
}

// Family name -> value, for families of one unlabelled sample.
std::map<std::string, double> collect_values(const metrics::Collector& collector) {
  std::vector<MetricFamily> families;
  collector.collect(families);
  std::map<std::string, double> values;
  for (const MetricFamily& family : families) {
    // The count is checked without stopping the test, so the next line has to guard against an
    // empty family itself. If a name came twice, the later value would replace the earlier one.
    EXPECT_EQ(family.metrics.size(), 1u) << family.name;
    if (!family.metrics.empty()) values[family.name] = family.metrics[0].value;
  }
  return values;
}

// Drops the values, for tests that only ask which families were sent.
std::set<std::string> names_of(const std::map<std::string, double>& values) {
  std::set<std::string> names;
  for (const auto& [name, value] : values) names.insert(name);
  return names;
}

// The full set from which the tests below erase the names they expect to lose.
const std::set<std::string> all_seven = {
    "process_cpu_seconds_total",     "process_max_fds",
    "process_open_fds",              "process_resident_memory_bytes",
    "process_start_time_seconds",    "process_virtual_memory_bytes",
    "process_virtual_memory_max_bytes",
};

// A proc root in a fresh temporary directory, holding what the collector reads for this process.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/climora-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The directory carries the id of the test process itself, because the collector looks for its
    // own process under the root.
    own_ = root_ / std::to_string(::getpid());
    fs::create_directories(own_ / "fd");
    // Three empty files stand for three open descriptors; the expected count of 3 comes from the
    // number of entries.
    for (const char* fd : {"0", "1", "2"}) write(own_ / "fd" / fd, "");
    // The name has a space and parentheses, so the collector's whole path is tested with a record
    // that is awkward to split.
    write(own_ / "stat", stat_record("fake (proc)"));
    write(root_ / "stat", "cpu 1 2\nbtime 1000\n");
    write(own_ / "limits",
          limits_head + "Max open files            4096                 4096                 files\n"
                        "Max address space         unlimited            unlimited            bytes\n");
  }
  // Also called by hand between the cases of one test. A tree that is already partly or wholly
  // gone is no error for remove_all.
  void TearDown() override { fs::remove_all(root_); }

  // Creates the file or replaces its content, and closes it before returning, so a collect that
  // follows sees the whole text. The parent directory must exist already.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path root_;
  fs::path own_;
};

TEST_F(FakeProc, SendsEveryFamilyFromTheFiles) {
  std::map<std::string, double> values = collect_values(metrics::process_collector(root_));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // The record gives 14 + 15 = 29 ticks, or 0.29 s at 100 ticks a second, and a start of 1000 +
  // 0.22 s after the epoch. The 24 resident pages are multiplied by this machine's page size:
  // 98304 bytes with 4096-byte pages. The values are compared exactly, without a tolerance.
  const std::map<std::string, double> expected = {
      {"process_cpu_seconds_total", (14 + 15) / 100.0},
      {"process_virtual_memory_bytes", 23},
      {"process_resident_memory_bytes", 24 * page},
      {"process_start_time_seconds", 1000 + 22 / 100.0},
      {"process_open_fds", 3},
      {"process_max_fds", 4096},
      {"process_virtual_memory_max_bytes", unlimited},
  };
  EXPECT_EQ(values, expected);
}

TEST_F(FakeProc, LeavesOutWhatItCannotRead) {
  // The process's own stat file feeds four families: CPU time, both memory sizes and the start
  // time. Losing it leaves only the descriptor count and the two limits.
  const std::set<std::string> without_stat = {"process_max_fds", "process_open_fds",
                                              "process_virtual_memory_max_bytes"};
  // The start time also needs the boot time from the root's stat file, so it is the one family
  // lost when only that file is bad.
  std::set<std::string> without_start = all_seven;
  without_start.erase("process_start_time_seconds");
  std::set<std::string> without_fds = all_seven;
  without_fds.erase("process_open_fds");
  std::set<std::string> without_limits = all_seven;
  without_limits.erase("process_max_fds");
  without_limits.erase("process_virtual_memory_max_bytes");

  struct Case {
    std::string remove;    // relative to the root
    std::string replace;   // new content instead, when not empty
    std::set<std::string> names;
  };
  const std::string own = std::to_string(::getpid());
  // Most files appear twice, once removed and once readable but useless, and both must lose the
  // same families. The last case removes the whole process directory, after which nothing is sent
  // although the root's stat file is still there.
  const Case cases[] = {
      {own + "/stat", "", without_stat},
      {own + "/stat", "4242 no parenthesis 1 2\n", without_stat},
      {"stat", "", without_start},
      {"stat", "cpu 1 2\n", without_start},
      {own + "/fd", "", without_fds},
      {own + "/limits", "", without_limits},
      {own + "/limits", limits_head, without_limits},
      {own, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remove + " -> " + c.replace);
    // Gives each case a complete tree under a new root, so that one case's removal can't affect
    // the next.
    TearDown();
    SetUp();
    // Built while the tree is still complete, and only then is the file taken away. This order
    // shows that files are read at each collect, and it keeps the case apart from a root that was
    // missing from the start.
    metrics::Collector collector = metrics::process_collector(root_);
    fs::remove_all(root_ / c.remove);
    if (!c.replace.empty()) write(root_ / c.remove, c.replace);
    EXPECT_EQ(names_of(collect_values(collector)), c.names);
  }
}

TEST_F(FakeProc, SendsNothingWhenTheRootWasMissingAtConstruction) {
  fs::path saved = root_.string() + "-saved";
  // The tree is moved away only while the collector is built and is back before the collect, so an
  // empty result shows that the decision was made at construction.
  fs::rename(root_, saved);
  metrics::Collector missing = metrics::process_collector(root_);
  fs::rename(saved, root_);
  EXPECT_TRUE(collect_values(missing).empty());

  write(root_ / "plain-file", "");
  EXPECT_TRUE(collect_values(metrics::process_collector(root_ / "plain-file")).empty());
  // The same tree, present at construction, is read.
  EXPECT_EQ(names_of(collect_values(metrics::process_collector(root_))), all_seven);
}

TEST(ProcessCollector, SendsTheSevenFamiliesOfTheRealProc) {
  struct Want {
    MetricType type;
    std::string help;
  };
  const std::map<std::string, Want> want = {
      {"process_cpu_seconds_total",
       {MetricType::counter, "Total user and system CPU time spent in seconds."}},
      {"process_virtual_memory_bytes", {MetricType::gauge, "Virtual memory size in bytes."}},
      {"process_resident_memory_bytes", {MetricType::gauge, "Resident memory size in bytes."}},
      {"process_start_time_seconds",
       {MetricType::gauge, "Start time of the process since unix epoch in seconds."}},
      {"process_open_fds", {MetricType::gauge, "Number of open file descriptors."}},
      {"process_max_fds", {MetricType::gauge, "Maximum number of open file descriptors."}},
      {"process_virtual_memory_max_bytes",
       {MetricType::gauge, "Maximum amount of virtual memory available in bytes."}},
  };
  metrics::Collector collector = metrics::process_collector();

  std::vector<metrics::Desc> descs;
  collector.describe(descs);
  std::set<std::string> described;
  for (const metrics::Desc& desc : descs) {
    EXPECT_TRUE(desc.error.empty()) << desc.error;
    // Stops the test on an unknown name, because the lookup with at() below would throw.
    ASSERT_TRUE(want.contains(desc.fq_name)) << desc.fq_name;
    EXPECT_EQ(desc.help, want.at(desc.fq_name).help);
    described.insert(desc.fq_name);
  }
  EXPECT_EQ(described, all_seven);

  std::vector<MetricFamily> collected;
  collector.collect(collected);
  // Passes the collected families through the registry's own filing step, which must report no
  // errors and still leave seven families.
  metrics::GatherResult filed = metrics::file_families(std::move(collected));
  EXPECT_TRUE(filed.errors.empty()) << filed.error_text();
  ASSERT_EQ(filed.families.size(), 7u);
  for (const MetricFamily& family : filed.families) {
    SCOPED_TRACE(family.name);
    EXPECT_EQ(family.type, want.at(family.name).type);
    EXPECT_EQ(family.help, want.at(family.name).help);
    ASSERT_EQ(family.metrics.size(), 1u);
    EXPECT_TRUE(family.metrics[0].labels.empty());
    // A short test may not have used a whole tick of CPU time yet.
    if (family.name == "process_cpu_seconds_total") {
      EXPECT_GE(family.metrics[0].value, 0);
    } else {
      EXPECT_GT(family.metrics[0].value, 0);
    }
    // Holds for an unlimited address space too, because that is sent as 2^64 and not as infinity.
    EXPECT_TRUE(std::isfinite(family.metrics[0].value));
  }
}

}  // namespace
