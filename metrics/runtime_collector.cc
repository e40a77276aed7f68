// The run-time collector: threads, build information and memory figures of this program's run
// time. There is no garbage collector, so its pause summary and time are always 0; the memory
// families come from one MemoryStats reading per scrape (collectors.h says which are always 0).
#include <memory>
#include <mutex>

#include "metrics/collectors.h"

namespace metrics {
namespace {

// A family whose one sample is a field of the reading.
struct FieldFamily {
  std::string_view name;
  std::string_view help;
  MetricType type;
  std::uint64_t MemoryStats::*field;
};

constexpr MetricType counter = MetricType::counter, gauge = MetricType::gauge;

// Names sort before the exporter's own "humidity_percentage".
constexpr FieldFamily field_families[] = {
    {"cxx_tasks", "Number of threads that currently exist, the main one included.", gauge,
     &MemoryStats::threads},
    {"cxx_threads", "Number of OS threads created.", gauge, &MemoryStats::threads},
    {"cxx_memory_allocated_bytes", "Number of bytes allocated by operator new and still in use.",
     gauge, &MemoryStats::allocated_bytes},
    {"cxx_memory_allocated_bytes_total",
     "Total number of bytes allocated by operator new, even if freed.", counter,
     &MemoryStats::allocated_bytes_total},
    {"cxx_memory_obtained_bytes",
     "Number of bytes obtained from system: the allocator's heap and the main thread's stack.",
     gauge, &MemoryStats::obtained_bytes},
    {"cxx_memory_pointer_lookups_total", "Total number of pointer lookups; none are made here.",
     counter, &MemoryStats::pointer_lookups},
    {"cxx_memory_allocations_total", "Total number of blocks allocated by operator new.", counter,
     &MemoryStats::allocations},
    {"cxx_memory_frees_total", "Total number of blocks freed by operator delete.", counter,
     &MemoryStats::frees},
    {"cxx_heap_allocated_bytes",
     "Number of heap bytes allocated by operator new and still in use.", gauge,
     &MemoryStats::heap_allocated_bytes},
    {"cxx_heap_obtained_bytes",
     "Number of heap bytes obtained from system by the C allocator, arenas and mapped blocks.",
     gauge, &MemoryStats::heap_obtained_bytes},
    {"cxx_heap_idle_bytes", "Number of heap bytes free in the C allocator's arenas.", gauge,
     &MemoryStats::heap_idle_bytes},
    {"cxx_heap_in_use_bytes",
     "Number of heap bytes in use in the C allocator, plain malloc included.", gauge,
     &MemoryStats::heap_in_use_bytes},
    {"cxx_heap_released_bytes",
     "Number of heap bytes at the top of the main arena that the C allocator can release to "
     "the system.",
     gauge, &MemoryStats::heap_released_bytes},
    {"cxx_heap_objects", "Number of blocks allocated by operator new and still in use.",
     gauge, &MemoryStats::heap_objects},
    {"cxx_stack_in_use_bytes", "Number of bytes in use by the main thread's stack.", gauge,
     &MemoryStats::stack_in_use_bytes},
    {"cxx_stack_obtained_bytes",
     "Number of bytes obtained from system for the main thread's stack.", gauge,
     &MemoryStats::stack_obtained_bytes},
    {"cxx_span_structures_in_use_bytes",
     "Number of bytes in use by span structures; the allocator here keeps none.", gauge,
     &MemoryStats::span_structures_in_use_bytes},
    {"cxx_span_structures_obtained_bytes",
     "Number of bytes obtained from system for span structures; the allocator here keeps none.",
     gauge, &MemoryStats::span_structures_obtained_bytes},
    {"cxx_cache_structures_in_use_bytes",
     "Number of bytes in use by cache structures; the allocator here reports none.", gauge,
     &MemoryStats::cache_structures_in_use_bytes},
    {"cxx_cache_structures_obtained_bytes",
     "Number of bytes obtained from system for cache structures; the allocator here reports "
     "none.",
     gauge, &MemoryStats::cache_structures_obtained_bytes},
    {"cxx_profiling_bucket_table_bytes",
     "Number of bytes used by the profiling bucket hash table; there is no profiler here.", gauge,
     &MemoryStats::profiling_bucket_table_bytes},
    {"cxx_collector_metadata_bytes",
     "Number of bytes used for garbage collection metadata; there is no collector here.", gauge,
     &MemoryStats::collector_metadata_bytes},
    {"cxx_other_system_bytes",
     "Number of bytes used for other system allocations; none are tracked here.", gauge,
     &MemoryStats::other_system_bytes},
    {"cxx_next_collection_heap_bytes",
     "Number of heap bytes when next garbage collection will take place; there is no collector "
     "here.",
     gauge, &MemoryStats::next_collection_heap_bytes},
};

constexpr double pause_quantiles[] = {0, 0.25, 0.5, 0.75, 1};

struct RuntimeState {
  std::vector<Desc> field_descs;  // in the order of field_families
  Desc pause = new_desc("cxx_collection_pause_seconds",
                        "A summary of the pause duration of garbage collection cycles.", {}, {});
  Desc last_collection = new_desc("cxx_last_collection_time_seconds",
                                  "Number of seconds since 1970 of last garbage collection.", {},
                                  {});
  Desc info = new_desc("cxx_info", "Information about the C++ run time: the compiler version.", {},
                       {{"version", std::string(runtime_version())}});
  // One allocator reading at a time, so that a scrape's allocator figures come from one moment.
  // It guards the reading alone: the kernel's figures and the families are made outside it.
  std::mutex read_mutex;
};

void collect_runtime(RuntimeState& state, std::vector<MetricFamily>& out) {
  MemoryStats stats;
  // Threads and stack come from the kernel's status file, which is no allocator state and
  // costs more than the allocator's walk: read before the lock.
  read_kernel_figures(stats);
  {
    std::lock_guard lock(state.read_mutex);
    read_allocator_figures(stats);
  }
  for (std::size_t i = 0; i < std::size(field_families); ++i) {
    const Desc& desc = state.field_descs[i];
    append_metric(append_family(out, desc, field_families[i].type), desc).value =
        static_cast<double>(stats.*field_families[i].field);
  }

  // No collection ever runs: every pause figure is 0 (quantiles too, rather than NaN).
  Metric& pause = append_metric(append_family(out, state.pause, MetricType::summary), state.pause);
  pause.summary.sample_count = stats.collections;
  pause.summary.sample_sum = static_cast<double>(stats.collection_pause_total_ns) / 1e9;
  pause.summary.quantiles.reserve(std::size(pause_quantiles));
  for (double q : pause_quantiles) pause.summary.quantiles.push_back({q, 0});

  append_metric(append_family(out, state.last_collection, MetricType::gauge),
                state.last_collection)
      .value = static_cast<double>(stats.last_collection_end_ns) / 1e9;
  append_metric(append_family(out, state.info, MetricType::gauge), state.info).value = 1;
}

}  // namespace

std::string_view runtime_version() {
#if defined(__clang__)
  return "clang " __clang_version__;
#else
  return "g++ " __VERSION__;
#endif
}

Collector runtime_collector() {
  auto state = std::make_shared<RuntimeState>();
  for (const FieldFamily& family : field_families) {
    state->field_descs.push_back(
        new_desc(std::string(family.name), std::string(family.help), {}, {}));
  }
  return Collector{
      .describe =
          [state](std::vector<Desc>& out) {
            out.insert(out.end(), state->field_descs.begin(), state->field_descs.end());
            out.insert(out.end(), {state->pause, state->last_collection, state->info});
          },
      .collect = [state](std::vector<MetricFamily>& out) { collect_runtime(*state, out); },
  };
}

}  // namespace metrics
