// Runtime variables: JSON string escapes, the body layout, "cmdline" and "memstats", and the
// "/debug/vars" route that linking the library installs.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "debugvars/debugvars.h"
#include "debugvars/debugvars_internal.h"
#include "service/routes_internal.h"

namespace {

// Feeds the debugvars JSON builders fixed input and compares their output byte for byte, then runs
// the route in this process and checks its reply. The escaping tests come first because the body,
// the command line and the names all rely on the same escapes. The route tests lean on state the
// library sets up before main: its two variables and its entry in the default route table. They
// compare the reply with what cmdline_json makes of this test process's own command line. The last
// test calls the handler from several threads at once.
std::string json_string(std::string_view text) {
  std::string out;
  debugvars::append_json_string(out, text);
  return out;
}

TEST(JsonString, EscapesQuotesControlBytesHtmlAndBadUtf8) {
  struct Case {
    std::string_view text, json;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"/usr/bin/climora-exporter", R"("/usr/bin/climora-exporter")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f"sv, R"("\u0008\u000c\u0001\u001f")"},
      {"a\0b"sv, R"("a\u0000b")"},
      {"\x7f ~", "\"\x7f ~\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      // Valid UTF-8 stays; U+2028 and U+2029 are escaped.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\xa1", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\xa1\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF
      // Each byte outside valid UTF-8 becomes one replacement escape.
      {"\xff", R"("\ufffd")"},
      {"\x80x", R"("\ufffdx")"},
      {"\xc3", R"("\ufffd")"},                  // cut short at the end
      {"\xe2\x82", R"("\ufffd\ufffd")"},         // cut short: each byte alone
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},         // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong, three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    // PrintToString quotes the input and writes its unprintable bytes as escapes, so a failing
    // case can be told apart in the log even when it holds control bytes or broken UTF-8.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(json_string(c.text), c.json);
  }
}

TEST(VarsBody, JoinsEntriesInTheGivenOrder) {
  struct Case {
    std::vector<debugvars::Entry> entries;
    std::string body;
  };
  // The separator ",\n" stands between entries only, so an empty list leaves an empty line between
  // the braces. Names are escaped as JSON strings, but values go in as they are: {"c":2} must come
  // out without quotes, so an entry has to supply valid JSON itself.
  const Case cases[] = {
      {{}, "{\n\n}\n"},
      {{{"cmdline", R"(["/bin/x"])"}}, "{\n\"cmdline\": [\"/bin/x\"]\n}\n"},
      {{{"a", "1"}, {"b", R"({"c":2})"}, {"d", "[]"}},
       "{\n\"a\": 1,\n\"b\": {\"c\":2},\n\"d\": []\n}\n"},
      {{{"say \"x\"", "null"}}, "{\n\"say \\\"x\\\"\": null\n}\n"},
  };
  for (const Case& c : cases) {
    std::string body;
    debugvars::append_body(body, c.entries);
    EXPECT_EQ(body, c.body);
  }
}

TEST(Cmdline, ListsTheNulTerminatedArguments) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view proc_cmdline, json;
  };
  // A NUL ends an argument instead of separating two, so "./x\0" is one argument and
  // "./x\0\0last\0" has an empty one in the middle. Bytes after the last NUL still count as an
  // argument, and empty input gives no arguments rather than one empty string.
  const Case cases[] = {
      {"/usr/bin/climora-exporter\0"sv, R"(["/usr/bin/climora-exporter"])"},
      {"./x\0-v\0a b\0"sv, R"(["./x","-v","a b"])"},
      {"./x\0\0last\0"sv, R"(["./x","","last"])"},
      {"./x\0no-terminator"sv, R"(["./x","no-terminator"])"},
      {"./x\0<&>\0"sv, R"(["./x","\u003c\u0026\u003e"])"},
      {""sv, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.proc_cmdline)));
    EXPECT_EQ(debugvars::cmdline_json(c.proc_cmdline), c.json);
  }
}

// The top-level member names of a compact JSON object, in order.
std::vector<std::string> member_names(std::string_view json) {
  std::vector<std::string> names;
  int depth = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    // At depth 1 a quote is taken as the start of a name, so this works only while no top-level
    // value is a string. In {"a":1} the quotes are at 1 and 3, i is set to the colon at 4, and the
    // loop's ++i goes on to the value. A bracket that opens the value is therefore still counted
    // in depth.
    if (c == '"' && depth == 1) {
      std::size_t end = json.find('"', i + 1);
      names.emplace_back(json.substr(i + 1, end - i - 1));
      i = end + 1;  // past the colon
    }
  }
  return names;
}

TEST(Memstats, HoldsEveryMemberAsCompactJson) {
  metrics::MemoryStats stats;
  stats.allocated_bytes = 123;
  stats.allocations = 7;
  stats.size_classes[3] = {24, 5, 2};
  std::string json = debugvars::memstats_json(stats);
  EXPECT_EQ(json.find_first_of(" \n\t"), std::string::npos);
  // Comparing the whole list pins the order as well as the names, and an extra or repeated member
  // fails too.
  const std::vector<std::string> want = {
      "allocated_bytes", "allocated_bytes_total", "obtained_bytes", "pointer_lookups",
      "allocations", "frees", "heap_allocated_bytes", "heap_obtained_bytes", "heap_idle_bytes",
      "heap_in_use_bytes", "heap_released_bytes", "heap_objects", "stack_in_use_bytes",
      "stack_obtained_bytes", "span_structures_in_use_bytes", "span_structures_obtained_bytes",
      "cache_structures_in_use_bytes", "cache_structures_obtained_bytes",
      "profiling_bucket_table_bytes", "collector_metadata_bytes", "other_system_bytes",
      "next_collection_heap_bytes", "last_collection_end_ns", "collection_pause_total_ns",
      "recent_pause_ns", "recent_pause_end_ns", "collections", "forced_collections",
      "collector_cpu_fraction", "collection_enabled", "debug", "size_classes"};
  EXPECT_EQ(member_names(json), want);
  EXPECT_TRUE(json.starts_with(R"({"allocated_bytes":123,"allocated_bytes_total":0,)"));
  EXPECT_NE(json.find(R"("allocations":7,)"), std::string::npos);

  // "[0" plus 255 times ",0" makes 256 zeros. The closing bracket and comma in the search below
  // keep a longer array from matching.
  std::string ring = "[0";
  for (int i = 1; i < 256; ++i) ring += ",0";
  ring += "]";
  EXPECT_NE(
      json.find("\"recent_pause_ns\":" + ring + ",\"recent_pause_end_ns\":" + ring + ","),
      std::string::npos);
  EXPECT_NE(json.find(R"("collector_cpu_fraction":0,"collection_enabled":false,"debug":false,)"),
            std::string::npos);

  // The expected text is built from the same stats, so classes the test didn't fill are compared
  // with whatever they hold by default. The closing "]}" shows that size_classes is the last
  // member.
  std::string size_classes = R"("size_classes":[)";
  for (std::size_t i = 0; i < metrics::size_class_count; ++i) {
    if (i > 0) size_classes += ",";
    const metrics::SizeClassCounts& c = stats.size_classes[i];
    size_classes += "{\"size\":" + std::to_string(c.size_bytes) + ",\"allocations\":" +
               std::to_string(c.allocations) + ",\"frees\":" + std::to_string(c.frees) + "}";
  }
  EXPECT_TRUE(json.ends_with(size_classes + "]}"));
  // Pins class 3 with literal numbers, independent of the loop above.
  EXPECT_NE(json.find(R"({"size":24,"allocations":5,"frees":2})"), std::string::npos);
}

TEST(Memstats, TakesTheSizeClassesOfAReading) {
  metrics::MemoryStats stats = metrics::read_memory_stats();
  EXPECT_EQ(stats.size_classes[0].size_bytes, 0u);
  EXPECT_EQ(stats.size_classes[1].size_bytes, 8u);
  EXPECT_EQ(stats.size_classes.back().size_bytes, 32768u);
  // Only a lower bound is certain: the thread running this test exists, and others may too.
  EXPECT_GE(stats.threads, 1u);
}

service::Request request_for(std::string path) {
  service::Request request;
  request.method = "GET";
  request.target = path;
  // The path is moved last. Moving it before the copy to target would leave target with a
  // moved-from string.
  request.path = std::move(path);
  return request;
}

// Served through the default route table, where linking the library put it before main.
TEST(DebugVarsRoute, ServesCmdlineThenMemstats) {
  service::ResponseWriter reply;
  service::Request request = request_for("/debug/vars");
  service::serve_default_routes(reply, request);
  EXPECT_EQ(reply.status(), 200);
  // The next line dereferences the pointer, so a missing header has to stop the test here.
  ASSERT_NE(reply.header("Content-Type"), nullptr);
  EXPECT_EQ(reply.header("Content-Type")->value, "application/json; charset=utf-8");

  std::string body(reply.buffered_body());
  std::string cmdline = debugvars::cmdline_json(metrics::read_file("/proc/self/cmdline").value());
  const std::string head = "{\n\"cmdline\": " + cmdline + ",\n\"memstats\": {\"allocated_bytes\":";
  EXPECT_TRUE(body.starts_with(head)) << body.substr(0, 200);
  EXPECT_TRUE(body.ends_with("]}\n}\n"));
  // The four newlines follow "{", the comma after cmdline, the memstats value and the final "}". A
  // newline inside an argument would be escaped, so the count doesn't depend on how the test was
  // started.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 4);  // two members, compact values
}

TEST(DebugVarsRoute, KeepsTheFirstVariableOfAName) {
  // The library already holds "cmdline", so publish must return false and drop the function. Had
  // it replaced the first one, the body would begin with the empty list checked for below.
  EXPECT_FALSE(debugvars::publish("cmdline", [] { return std::string("[]"); }));
  service::ResponseWriter reply;
  service::Request request = request_for("/debug/vars");
  debugvars::handle_vars(reply, request);
  EXPECT_FALSE(std::string(reply.buffered_body()).starts_with("{\n\"cmdline\": []"));
}

TEST(DebugVarsConcurrency, ServesRequestsAtTheSameTime) {
  std::vector<std::thread> clients;
  // The threads share only this counter and the library's own state, as each request has its own
  // reply. A body counts when it reaches the closing brackets of memstats, and the sum is read
  // after the joins.
  std::atomic<int> complete{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        service::ResponseWriter reply;
        service::Request request = request_for("/debug/vars");
        debugvars::handle_vars(reply, request);
        if (reply.buffered_body().ends_with("]}\n}\n")) complete.fetch_add(1);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(complete.load(), 4 * 20);
}

}  // namespace
