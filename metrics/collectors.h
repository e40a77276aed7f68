// The library's own collectors and what they read: the process collector over the process file
// system, the run-time collector over our allocation accounting and the C library allocator, and
// the memory statistics both the run-time collector and "/debug/vars" print.
//
// Offers: pure parsers of /proc texts, the allocation counters that the replaced operator
// new/delete (target `alloc_stats`) keep, one MemoryStats reading, the two collectors.
// Leaves out: error reporting (a figure that can't be read is simply not sent).
//
//   metrics::must_register(registry, metrics::process_collector());
//   metrics::must_register(registry, metrics::runtime_collector());
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace metrics {

// ---- Process file system -----------------------------------------------------------------------

// The whole content of a file, read to its end (files under /proc report a size of 0).
// Empty when it can't be opened or read.
[[nodiscard]] std::optional<std::string> read_file(const std::string& path);

// Room for a small text of the process file system: the stat record, limits and status files
// take a few hundred bytes to a few KiB. A longer text (the system's stat file on a machine with
// many processors) goes on the heap in `spill`.
struct ProcText {
  std::array<char, 4096> buffer;
  std::string spill;
};

// Reads a whole small text of the process file system with one open, read and close, without
// allocating when it fits `into.buffer`. The process file system makes such a text whole on the
// first read, so a read that leaves room is its end and no read for the end of file follows.
// Empty when the file can't be opened or read. The text lives in `into` until its next use.
[[nodiscard]] std::optional<std::string_view> read_proc_text(const char* path, ProcText& into);

// Figures of a process's stat record, /proc/<pid>/stat.
struct ProcStat {
  std::uint64_t utime_ticks = 0;      // user CPU time
  std::uint64_t stime_ticks = 0;      // system CPU time
  std::uint64_t starttime_ticks = 0;  // start after boot
  std::uint64_t vsize_bytes = 0;      // virtual memory size
  std::uint64_t rss_pages = 0;        // resident set size
};

// Parses a stat record. The command name in parentheses may hold blanks and parentheses, so the
// fields are counted from the last ')'. Empty when a field is missing or not a number.
[[nodiscard]] std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The "btime" line of the system's /proc/stat: boot time in seconds since 1970.
[[nodiscard]] std::optional<std::uint64_t> parse_boot_time(std::string_view text);

// Soft limits of /proc/<pid>/limits; "unlimited" is 2^64 - 1.
struct ProcLimits {
  double max_open_files = 0;
  double max_address_space_bytes = 0;
};

// Empty unless both the "Max open files" and the "Max address space" lines parse.
[[nodiscard]] std::optional<ProcLimits> parse_limits(std::string_view text);

// The number of a "Name:" line of /proc/<pid>/status, such as "Threads:\t3" or
// "VmStk:\t   132 kB" (the unit is not read). Empty when absent or not a number.
[[nodiscard]] std::optional<std::uint64_t> parse_status_number(std::string_view text,
                                                               std::string_view name);

// The seven process families, read anew from `proc_root` at every scrape. The process id is taken
// now; when `proc_root` is missing or not a directory now, the collector never sends anything.
[[nodiscard]] Collector process_collector(std::string proc_root = "/proc");

// ---- Allocation accounting ---------------------------------------------------------------------

// Size classes by the block size the allocator hands out: 0, then steps of 8 up to 256, then four
// steps per doubling up to 32768. A block goes to the first class at least its size; larger ones
// are counted in the totals only.
inline constexpr std::size_t size_class_count = 61;
[[nodiscard]] const std::array<std::uint32_t, size_class_count>& size_class_bytes();
// The class of a block of `bytes`, or size_class_count when it is larger than every class.
[[nodiscard]] std::size_t size_class_of(std::size_t bytes);

// Called by the replaced operator new and delete with the block's usable size. Relaxed atomics,
// no lock, no allocation.
void note_allocation(std::size_t bytes);
void note_free(std::size_t bytes);

struct SizeClassCounts {
  std::uint32_t size_bytes = 0;
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
};

// The counters at one moment (each read on its own; in-use figures are clamped at 0). All stay 0
// in a program that doesn't link `alloc_stats`.
struct AllocCounts {
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
  std::uint64_t allocated_bytes_total = 0;
  std::uint64_t in_use_bytes = 0;
  std::array<SizeClassCounts, size_class_count> classes{};
};

[[nodiscard]] AllocCounts read_alloc_counts();

// The four totals alone, read from a few words per thread shard rather than from every class:
// what a scrape needs. Equal to those of read_alloc_counts when nothing allocates meanwhile.
struct AllocTotals {
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
  std::uint64_t allocated_bytes_total = 0;
  std::uint64_t in_use_bytes = 0;
};

[[nodiscard]] AllocTotals read_alloc_totals();

// ---- Memory statistics -------------------------------------------------------------------------

// One reading of the run time's memory figures. There is no garbage collector, no span or cache
// structure and no profiler here, so the fields for them always hold 0 (and the flags false):
//
//   field                              source
//   allocated_bytes,                   our accounting: bytes of operator new blocks still in use
//   heap_allocated_bytes
//   allocated_bytes_total              our accounting: bytes of every operator new block handed out
//   allocations, frees, heap_objects   our accounting: blocks handed out, given back, still live
//   heap_obtained_bytes                C allocator: arena + mmapped blocks (arena + hblkhd)
//   heap_in_use_bytes                  C allocator: bytes in use (uordblks + hblkhd), all malloc
//   heap_idle_bytes                    C allocator: free bytes held in its arenas (fordblks)
//   heap_released_bytes                C allocator: releasable bytes at the arena top (keepcost)
//   stack_in_use/obtained_bytes        kernel: the main thread's stack (VmStk of /proc/self/status)
//   obtained_bytes                     heap_obtained_bytes + stack_obtained_bytes
//   threads                            kernel: "Threads:" of /proc/self/status, at least 1
//   pointer_lookups                    0: no pointer lookups
//   span_*, cache_*                    0: the C allocator has no such structures to report
//   profiling_bucket_table_bytes       0: no allocation profiler
//   collector_metadata_bytes           0: no garbage collector
//   other_system_bytes                 0: nothing else is tracked
//   next_collection_heap_bytes, last_collection_end_ns, collection_pause_total_ns,
//   recent_pause_ns, recent_pause_end_ns, collections, forced_collections,
//   collector_cpu_fraction             0: no garbage collector
//   collection_enabled, debug          false
struct MemoryStats {
  std::uint64_t allocated_bytes = 0;
  std::uint64_t allocated_bytes_total = 0;
  std::uint64_t obtained_bytes = 0;
  std::uint64_t pointer_lookups = 0;
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
  std::uint64_t heap_allocated_bytes = 0;
  std::uint64_t heap_obtained_bytes = 0;
  std::uint64_t heap_idle_bytes = 0;
  std::uint64_t heap_in_use_bytes = 0;
  std::uint64_t heap_released_bytes = 0;
  std::uint64_t heap_objects = 0;
  std::uint64_t stack_in_use_bytes = 0;
  std::uint64_t stack_obtained_bytes = 0;
  std::uint64_t span_structures_in_use_bytes = 0;
  std::uint64_t span_structures_obtained_bytes = 0;
  std::uint64_t cache_structures_in_use_bytes = 0;
  std::uint64_t cache_structures_obtained_bytes = 0;
  std::uint64_t profiling_bucket_table_bytes = 0;
  std::uint64_t collector_metadata_bytes = 0;
  std::uint64_t other_system_bytes = 0;
  std::uint64_t next_collection_heap_bytes = 0;
  std::uint64_t last_collection_end_ns = 0;
  std::uint64_t collection_pause_total_ns = 0;
  std::array<std::uint64_t, 256> recent_pause_ns{};      // ring indexed by collections % 256
  std::array<std::uint64_t, 256> recent_pause_end_ns{};  // the same ring, end times since 1970
  std::uint32_t collections = 0;
  std::uint32_t forced_collections = 0;
  double collector_cpu_fraction = 0;
  bool collection_enabled = false;
  bool debug = false;
  std::array<SizeClassCounts, size_class_count> size_classes{};
  std::uint64_t threads = 1;
};

// The two halves of a reading, for a caller that locks one and not the other. Each also sets
// obtained_bytes from what `stats` holds of both, so they may run in either order.
// The allocator's figures: our accounting's totals and the C allocator's own (mallinfo2).
// The size classes are left as they are.
void read_allocator_figures(MemoryStats& stats);
// The kernel's figures: threads and the main thread's stack, from /proc/self/status.
void read_kernel_figures(MemoryStats& stats);

// The whole reading, size classes included: the kernel's figures, then the allocator's.
[[nodiscard]] MemoryStats read_memory_stats();

// ---- Run time ----------------------------------------------------------------------------------

// The run time's version text for the build-information family: compiler and version.
[[nodiscard]] std::string_view runtime_version();

// The 27 run-time families: threads, the (empty) collection pause summary and time, build
// information and the 22 memory families, all from one MemoryStats reading per scrape.
[[nodiscard]] Collector runtime_collector();

}  // namespace metrics
