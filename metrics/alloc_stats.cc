// Our allocation accounting: relaxed counters per size class that the replaced operator new and
// delete (alloc_new.cc, linked into the exporter only) keep.
#include <algorithm>
#include <atomic>

#include "metrics/collectors.h"

namespace metrics {
namespace {

constexpr std::array<std::uint32_t, size_class_count> make_size_classes() {
  std::array<std::uint32_t, size_class_count> bytes{};
  std::size_t i = 1;  // class 0 holds blocks of 0 bytes
  for (std::uint32_t size = 8; size <= 256; size += 8) bytes[i++] = size;
  for (std::uint32_t base = 256; base < 32768; base *= 2) {
    for (std::uint32_t step = 1; step <= 4; ++step) bytes[i++] = base + step * base / 4;
  }
  return bytes;
}

constexpr std::array<std::uint32_t, size_class_count> class_bytes = make_size_classes();
static_assert(class_bytes[32] == 256 && class_bytes[33] == 320 && class_bytes.back() == 32768);

// Each allocation and free touches its class and the shard's totals (a count and bytes).
struct ClassCounters {
  std::atomic<std::uint64_t> allocations{0};
  std::atomic<std::uint64_t> frees{0};
};

// Threads count in shards of their own: one shared set of counters, written by every serving
// thread, cost about 25 times a plain new and delete with 15 threads allocating at once. A block
// freed by another thread is counted in that thread's shard; only the sums mean anything.
//
// The totals sit on a cache line of their own ahead of the classes: a scrape reads only them,
// 4 words a shard, rather than summing all 62 classes of all 64 shards (one extra relaxed
// addition per block instead of a thousand cache lines per scrape).
struct alignas(64) Shard {
  std::atomic<std::uint64_t> allocations{0};
  std::atomic<std::uint64_t> frees{0};
  std::atomic<std::uint64_t> allocated_bytes{0};
  std::atomic<std::uint64_t> freed_bytes{0};
  alignas(64) std::array<ClassCounters, size_class_count + 1> classes;  // the last: larger blocks
};

// Threads take shards in turn; two live threads share one only when more than 64 exist.
constexpr std::size_t shard_count = 64;
constexpr unsigned no_shard = ~0u;

// Constant-initialised, so operator new may count before any constructor has run.
constinit std::array<Shard, shard_count> shards;
constinit std::atomic<unsigned> next_shard{0};
constinit thread_local unsigned thread_shard = no_shard;

Shard& own_shard() {
  if (thread_shard == no_shard) {
    thread_shard = next_shard.fetch_add(1, std::memory_order_relaxed) % shard_count;
  }
  return shards[thread_shard];
}

}  // namespace

const std::array<std::uint32_t, size_class_count>& size_class_bytes() { return class_bytes; }

std::size_t size_class_of(std::size_t bytes) {
  // Binary search over 61 bounds: a handful of compares, no table to keep in step.
  return static_cast<std::size_t>(
      std::lower_bound(class_bytes.begin(), class_bytes.end(), bytes) - class_bytes.begin());
}

void note_allocation(std::size_t bytes) {
  Shard& shard = own_shard();
  shard.classes[size_class_of(bytes)].allocations.fetch_add(1, std::memory_order_relaxed);
  shard.allocations.fetch_add(1, std::memory_order_relaxed);
  shard.allocated_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void note_free(std::size_t bytes) {
  Shard& shard = own_shard();
  shard.classes[size_class_of(bytes)].frees.fetch_add(1, std::memory_order_relaxed);
  shard.frees.fetch_add(1, std::memory_order_relaxed);
  shard.freed_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

AllocTotals read_alloc_totals() {
  // Frees first: a block is given back only after it was handed out, so in-use figures read
  // this way don't drop below 0 in practice; they are clamped all the same.
  std::uint64_t frees = 0, freed = 0, allocations = 0, allocated = 0;
  for (const Shard& shard : shards) {
    frees += shard.frees.load(std::memory_order_relaxed);
    freed += shard.freed_bytes.load(std::memory_order_relaxed);
  }
  for (const Shard& shard : shards) {
    allocations += shard.allocations.load(std::memory_order_relaxed);
    allocated += shard.allocated_bytes.load(std::memory_order_relaxed);
  }
  return AllocTotals{.allocations = allocations,
                     .frees = frees,
                     .allocated_bytes_total = allocated,
                     .in_use_bytes = allocated > freed ? allocated - freed : 0};
}

AllocCounts read_alloc_counts() {
  AllocCounts counts;
  // The byte totals as above; the counts are the sums of the classes, so that they match them.
  AllocTotals totals = read_alloc_totals();
  counts.allocated_bytes_total = totals.allocated_bytes_total;
  counts.in_use_bytes = totals.in_use_bytes;
  for (std::size_t i = 0; i <= size_class_count; ++i) {
    std::uint64_t frees = 0, allocations = 0;
    for (const Shard& shard : shards) frees += shard.classes[i].frees.load(std::memory_order_relaxed);
    for (const Shard& shard : shards) {
      allocations += shard.classes[i].allocations.load(std::memory_order_relaxed);
    }
    counts.frees += frees;
    counts.allocations += allocations;
    if (i < size_class_count) counts.classes[i] = {class_bytes[i], allocations, frees};
  }
  return counts;
}

}  // namespace metrics
