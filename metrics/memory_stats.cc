// One reading of the run time's memory figures, shared by the run-time collector and
// "/debug/vars". The field table in collectors.h says where each figure comes from.
#include <malloc.h>

#include "metrics/collectors.h"

namespace metrics {

void read_allocator_figures(MemoryStats& stats) {
  AllocTotals totals = read_alloc_totals();
  stats.allocated_bytes = totals.in_use_bytes;
  stats.allocated_bytes_total = totals.allocated_bytes_total;
  stats.allocations = totals.allocations;
  stats.frees = totals.frees;
  stats.heap_allocated_bytes = totals.in_use_bytes;
  stats.heap_objects = totals.allocations > totals.frees ? totals.allocations - totals.frees : 0;

  // The C library sets its allocator up on first use, and that set-up is not safe against a
  // second thread. Under a sanitizer, which brings its own malloc, the first use may be this
  // call from several threads at once ("/debug/vars" reads without the collector's lock): so
  // the first call is made alone.
  static const bool set_up = (static_cast<void>(::mallinfo2()), true);
  static_cast<void>(set_up);
  // Walks every arena, each under its own lock: its cost grows with the arenas (one per thread
  // that found none free, up to 8 per core) and the free blocks they hold.
  struct mallinfo2 heap = ::mallinfo2();
  stats.heap_obtained_bytes = heap.arena + heap.hblkhd;
  stats.heap_in_use_bytes = heap.uordblks + heap.hblkhd;
  stats.heap_idle_bytes = heap.fordblks;
  stats.heap_released_bytes = heap.keepcost;
  stats.obtained_bytes = stats.heap_obtained_bytes + stats.stack_obtained_bytes;
}

void read_kernel_figures(MemoryStats& stats) {
  ProcText text;
  if (std::optional<std::string_view> status = read_proc_text("/proc/self/status", text)) {
    std::optional<std::uint64_t> threads = parse_status_number(*status, "Threads");
    if (threads && *threads > 0) stats.threads = *threads;
    std::optional<std::uint64_t> stack_kib = parse_status_number(*status, "VmStk");
    stats.stack_in_use_bytes = stats.stack_obtained_bytes = stack_kib.value_or(0) * 1024;
  }
  stats.obtained_bytes = stats.heap_obtained_bytes + stats.stack_obtained_bytes;
}

MemoryStats read_memory_stats() {
  MemoryStats stats;
  read_kernel_figures(stats);
  read_allocator_figures(stats);
  // The size classes come with their own sums of allocations and frees, so that the totals
  // printed beside them match them.
  AllocCounts counts = read_alloc_counts();
  stats.allocations = counts.allocations;
  stats.frees = counts.frees;
  stats.heap_objects = counts.allocations > counts.frees ? counts.allocations - counts.frees : 0;
  stats.size_classes = counts.classes;
  return stats;
}

}  // namespace metrics
