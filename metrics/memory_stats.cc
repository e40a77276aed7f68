// One reading of the run time's memory figures, shared by the run-time collector and
// "/debug/vars". The field table in collectors.h says where each figure comes from.
#include <malloc.h>

#include "metrics/collectors.h"

namespace metrics {

MemoryStats read_memory_stats() {
  MemoryStats stats;
  AllocCounts counts = read_alloc_counts();
  stats.alloc_bytes = counts.in_use_bytes;
  stats.total_alloc_bytes = counts.allocated_bytes_total;
  stats.mallocs = counts.allocations;
  stats.frees = counts.frees;
  stats.heap_alloc_bytes = counts.in_use_bytes;
  stats.heap_objects = counts.allocations > counts.frees ? counts.allocations - counts.frees : 0;
  stats.by_size = counts.classes;

  // Walks every arena under its lock: fine once per scrape.
  struct mallinfo2 heap = ::mallinfo2();
  stats.heap_sys_bytes = heap.arena + heap.hblkhd;
  stats.heap_inuse_bytes = heap.uordblks + heap.hblkhd;
  stats.heap_idle_bytes = heap.fordblks;
  stats.heap_released_bytes = heap.keepcost;

  if (std::optional<std::string> status = read_file("/proc/self/status")) {
    std::optional<std::uint64_t> threads = parse_status_number(*status, "Threads");
    if (threads && *threads > 0) stats.threads = *threads;
    std::optional<std::uint64_t> stack_kib = parse_status_number(*status, "VmStk");
    stats.stack_inuse_bytes = stats.stack_sys_bytes = stack_kib.value_or(0) * 1024;
  }
  stats.sys_bytes = stats.heap_sys_bytes + stats.stack_sys_bytes;
  return stats;
}

}  // namespace metrics
