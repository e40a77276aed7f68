// The variables every program with this facility publishes, "cmdline" and "memstats", and the
// start-up work that installs "/debug/vars" before main runs.
#include <charconv>
#include <span>

#include "debugvars/debugvars.h"
#include "debugvars/debugvars_internal.h"
#include "service/service.h"

namespace debugvars {
namespace {

// to_chars ignores the locale, so no digit grouping can slip into the JSON. It writes no closing
// NUL, hence the append up to end.
void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  (void)error;  // 24 digits hold any 64-bit value
  out.append(digits, end);
}

void append_number(std::string& out, double value) {
  char digits[32];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  (void)error;  // shortest form of a double fits
  out.append(digits, end);
}

// "name": followed by the value; a comma before every member but the first.
void append_key(std::string& out, std::string_view name) {
  // Looks at the last character written, so out must already hold the opening brace; back() on an
  // empty string is undefined. The name goes in unescaped, which suits the plain literals passed
  // here.
  if (out.back() != '{') out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void append_member(std::string& out, std::string_view name, std::uint64_t value) {
  append_key(out, name);
  append_number(out, value);
}

// Lists the elements in the order they are stored, without rotating them; an empty span gives [].
void append_member(std::string& out, std::string_view name, std::span<const std::uint64_t> ring) {
  append_key(out, name);
  out += '[';
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (i > 0) out += ',';
    append_number(out, ring[i]);
  }
  out += ']';
}

}  // namespace

// Splits at the NULs and escapes each piece: "a", NUL, "b c", NUL becomes ["a","b c"]. Empty input
// gives [], and an empty argument is kept as "".
std::string cmdline_json(std::string_view proc_cmdline) {
  std::string out = "[";
  // Each argument ends with a NUL; a last one without it is taken too.
  while (!proc_cmdline.empty()) {
    std::size_t end = proc_cmdline.find('\0');
    // Anything beyond the opening bracket means an argument came before. Even an empty one has
    // added its two quotes.
    if (out.size() > 1) out += ',';
    append_json_string(out, proc_cmdline.substr(0, end));
    // With no NUL left, substr above has taken the whole rest, and end + 1 would wrap to 0, so the
    // loop must stop here.
    if (end == std::string_view::npos) break;
    proc_cmdline.remove_prefix(end + 1);
  }
  out += ']';
  return out;
}

// Writes the members in the fixed order below, with no spaces. The overloads of append_member
// choose the form of each value by its type.
std::string memstats_json(const metrics::MemoryStats& s) {
  std::string out = "{";
  append_member(out, "allocated_bytes", s.allocated_bytes);
  append_member(out, "allocated_bytes_total", s.allocated_bytes_total);
  append_member(out, "obtained_bytes", s.obtained_bytes);
  append_member(out, "pointer_lookups", s.pointer_lookups);
  append_member(out, "allocations", s.allocations);
  append_member(out, "frees", s.frees);
  append_member(out, "heap_allocated_bytes", s.heap_allocated_bytes);
  append_member(out, "heap_obtained_bytes", s.heap_obtained_bytes);
  append_member(out, "heap_idle_bytes", s.heap_idle_bytes);
  append_member(out, "heap_in_use_bytes", s.heap_in_use_bytes);
  append_member(out, "heap_released_bytes", s.heap_released_bytes);
  append_member(out, "heap_objects", s.heap_objects);
  append_member(out, "stack_in_use_bytes", s.stack_in_use_bytes);
  append_member(out, "stack_obtained_bytes", s.stack_obtained_bytes);
  append_member(out, "span_structures_in_use_bytes", s.span_structures_in_use_bytes);
  append_member(out, "span_structures_obtained_bytes", s.span_structures_obtained_bytes);
  append_member(out, "cache_structures_in_use_bytes", s.cache_structures_in_use_bytes);
  append_member(out, "cache_structures_obtained_bytes", s.cache_structures_obtained_bytes);
  append_member(out, "profiling_bucket_table_bytes", s.profiling_bucket_table_bytes);
  append_member(out, "collector_metadata_bytes", s.collector_metadata_bytes);
  append_member(out, "other_system_bytes", s.other_system_bytes);
  append_member(out, "next_collection_heap_bytes", s.next_collection_heap_bytes);
  append_member(out, "last_collection_end_ns", s.last_collection_end_ns);
  append_member(out, "collection_pause_total_ns", s.collection_pause_total_ns);
  append_member(out, "recent_pause_ns", s.recent_pause_ns);
  append_member(out, "recent_pause_end_ns", s.recent_pause_end_ns);
  append_member(out, "collections", s.collections);
  append_member(out, "forced_collections", s.forced_collections);
  // Key and number are written apart because append_member has no form for a double: it would
  // convert to an integer, turning 0.25 into 0.
  append_key(out, "collector_cpu_fraction");
  append_number(out, s.collector_cpu_fraction);
  append_key(out, "collection_enabled");
  // Written as a word for the same reason: through append_member a bool would come out as 1 or 0.
  out += s.collection_enabled ? "true" : "false";
  append_key(out, "debug");
  out += s.debug ? "true" : "false";
  append_key(out, "size_classes");
  out += '[';
  for (const metrics::SizeClassCounts& c : s.size_classes) {
    // After the first class the text ends in a closing brace, so the comma is added from the
    // second on.
    if (out.back() != '[') out += ',';
    out += "{\"size\":";
    // The explicit 64-bit type settles the overload; a narrower integer would fit the integer and
    // the double version equally well and not compile.
    append_number(out, std::uint64_t{c.size_bytes});
    out += ",\"allocations\":";
    append_number(out, c.allocations);
    out += ",\"frees\":";
    append_number(out, c.frees);
    out += '}';
  }
  out += "]}";
  return out;
}

namespace {

// Runs during static initialisation, before main: main's argv isn't at hand, so the arguments
// come from the process file system, read once.
struct InstallVars {
  // The command line is turned into JSON once and its variable returns that same text on each
  // request, while memstats takes a new memory reading every time.
  InstallVars() {
    service::handle("/debug/vars", handle_vars);
    // If the file can't be read, the empty text makes the variable [] and start-up goes on.
    std::string cmdline = cmdline_json(metrics::read_file("/proc/self/cmdline").value_or(""));
    (void)publish("cmdline", [cmdline] { return cmdline; });
    (void)publish("memstats", [] { return memstats_json(metrics::read_memory_stats()); });
  }
};

// Exists only for its constructor's effects. It can publish this early because the variable list
// is built on first use, whatever the order of static initialisers across files.
const InstallVars install_vars;

}  // namespace
}  // namespace debugvars
