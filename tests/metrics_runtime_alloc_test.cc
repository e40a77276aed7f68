// Our allocation accounting with the replaced operator new and delete linked in: every form
// counts, counters agree under concurrent use, and running out of memory is no crash.
#include <malloc.h>

#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/collectors.h"

// Out-of-memory cases need the sanitizers' allocators to return null rather than stop.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Far beyond any address space, yet below the sizes the compiler warns about.
constexpr std::size_t huge_bytes = std::size_t{1} << 50;

struct Delta {
  std::uint64_t allocations, frees, allocated_bytes, class_allocations, class_frees;
};

// Calls `run`, which handles one block of usable size `usable`, and returns how the counters moved.
template <typename Run>
Delta delta_of(std::size_t usable, Run run) {
  std::size_t size_class = metrics::size_class_of(usable);
  metrics::AllocCounts before = metrics::read_alloc_counts();
  run();
  metrics::AllocCounts after = metrics::read_alloc_counts();
  return Delta{after.allocations - before.allocations, after.frees - before.frees,
               after.allocated_bytes_total - before.allocated_bytes_total,
               after.classes[size_class].allocations - before.classes[size_class].allocations,
               after.classes[size_class].frees - before.classes[size_class].frees};
}

// Each form of new and its matching delete, called directly so that no pair is elided.
TEST(AllocAccounting, CountsEveryFormOfNewAndDelete) {
  static constexpr std::size_t bytes = 100;
  static constexpr auto align = std::align_val_t{64};
  struct Case {
    const char* form;
    void* (*allocate)();
    void (*release)(void*);
  };
  const Case cases[] = {
      {"plain", [] { return ::operator new(bytes); }, [](void* p) { ::operator delete(p); }},
      {"sized delete", [] { return ::operator new(bytes); },
       [](void* p) { ::operator delete(p, bytes); }},
      {"array", [] { return ::operator new[](bytes); }, [](void* p) { ::operator delete[](p); }},
      {"array sized", [] { return ::operator new[](bytes); },
       [](void* p) { ::operator delete[](p, bytes); }},
      {"nothrow", [] { return ::operator new(bytes, std::nothrow); },
       [](void* p) { ::operator delete(p, std::nothrow); }},
      {"array nothrow", [] { return ::operator new[](bytes, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::nothrow); }},
      {"aligned", [] { return ::operator new(bytes, align); },
       [](void* p) { ::operator delete(p, align); }},
      {"aligned sized", [] { return ::operator new(bytes, align); },
       [](void* p) { ::operator delete(p, bytes, align); }},
      {"array aligned", [] { return ::operator new[](bytes, align); },
       [](void* p) { ::operator delete[](p, align); }},
      {"array aligned sized", [] { return ::operator new[](bytes, align); },
       [](void* p) { ::operator delete[](p, bytes, align); }},
      {"aligned nothrow", [] { return ::operator new(bytes, align, std::nothrow); },
       [](void* p) { ::operator delete(p, align, std::nothrow); }},
      {"array aligned nothrow", [] { return ::operator new[](bytes, align, std::nothrow); },
       [](void* p) { ::operator delete[](p, align, std::nothrow); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    void* block = nullptr;
    std::size_t usable = 0;
    Delta allocated = delta_of(0, [&] { block = c.allocate(); });
    ASSERT_NE(block, nullptr);
    usable = ::malloc_usable_size(block);
    EXPECT_GE(usable, bytes);
    if (std::string_view(c.form).find("aligned") != std::string_view::npos) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u);
    }
    EXPECT_EQ(allocated.allocations, 1u);
    EXPECT_EQ(allocated.frees, 0u);
    EXPECT_EQ(allocated.allocated_bytes, usable);

    Delta freed = delta_of(usable, [&] { c.release(block); });
    EXPECT_EQ(freed.allocations, 0u);
    EXPECT_EQ(freed.frees, 1u);
    EXPECT_EQ(freed.class_frees, 1u);
    EXPECT_EQ(freed.allocated_bytes, 0u);
  }
}

TEST(AllocAccounting, NewExpressionsCountInTheirSizeClass) {
  std::vector<char>* kept = nullptr;
  Delta made = delta_of(0, [&] { kept = new std::vector<char>(3000); });
  std::size_t usable = ::malloc_usable_size(kept->data());
  EXPECT_EQ(made.allocations, 2u);  // the vector and its elements
  Delta gone = delta_of(usable, [&] { delete kept; });
  EXPECT_EQ(gone.frees, 2u);
  EXPECT_EQ(gone.class_frees, 1u);
}

TEST(AllocAccounting, RunningOutOfMemoryIsNoCrash) {
  Delta failed = delta_of(0, [] {
    EXPECT_EQ(::operator new(huge_bytes, std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](huge_bytes, std::nothrow), nullptr);
    EXPECT_EQ(::operator new(huge_bytes, std::align_val_t{64}, std::nothrow), nullptr);
    EXPECT_THROW((void)::operator new(huge_bytes), std::bad_alloc);
    EXPECT_THROW((void)::operator new[](huge_bytes, std::align_val_t{128}), std::bad_alloc);
  });
  EXPECT_EQ(failed.allocated_bytes, 0u);

  // A new-handler runs before the failure is reported; one that throws ends a nothrow new too.
  static int handler_calls = 0;
  std::set_new_handler([] {
    ++handler_calls;
    std::set_new_handler(nullptr);
  });
  EXPECT_EQ(::operator new(huge_bytes, std::nothrow), nullptr);
  EXPECT_EQ(handler_calls, 1);
  std::set_new_handler([] { throw std::bad_alloc(); });
  EXPECT_EQ(::operator new(huge_bytes, std::nothrow), nullptr);
  std::set_new_handler(nullptr);
}

TEST(AllocAccounting, MemoryStatsFollowTheCounters) {
  void* block = ::operator new(5000);
  metrics::MemoryStats stats = metrics::read_memory_stats();
  EXPECT_GE(stats.allocations, 1u);
  EXPECT_GE(stats.allocated_bytes, 5000u);
  EXPECT_EQ(stats.allocated_bytes, stats.heap_allocated_bytes);
  EXPECT_GE(stats.allocated_bytes_total, stats.allocated_bytes);
  EXPECT_EQ(stats.heap_objects, stats.allocations - stats.frees);
  std::uint64_t class_allocations = 0;
  for (const metrics::SizeClassCounts& c : stats.size_classes) class_allocations += c.allocations;
  EXPECT_LE(class_allocations, stats.allocations);
  EXPECT_GT(class_allocations, 0u);
  ::operator delete(block);
}

// The totals a scrape reads alone agree with the sums of the classes while nothing allocates
// between the two readings (the expectations are checked after both are taken).
TEST(AllocAccounting, TotalsMatchTheSumsOfTheClasses) {
  void* block = ::operator new(300);
  metrics::AllocTotals totals = metrics::read_alloc_totals();
  metrics::AllocCounts counts = metrics::read_alloc_counts();
  ::operator delete(block);
  EXPECT_EQ(totals.allocations, counts.allocations);
  EXPECT_EQ(totals.frees, counts.frees);
  EXPECT_EQ(totals.allocated_bytes_total, counts.allocated_bytes_total);
  EXPECT_EQ(totals.in_use_bytes, counts.in_use_bytes);
  EXPECT_GE(totals.in_use_bytes, 300u);
}

TEST(AllocAccountingConcurrency, CountsEveryBlockOfManyThreads) {
  constexpr int threads = 8, rounds = 20000;
  void* probe = ::operator new(40);
  std::size_t usable = ::malloc_usable_size(probe);
  ::operator delete(probe);
  Delta moved = delta_of(usable, [&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([] {
        for (int i = 0; i < rounds; ++i) ::operator delete(::operator new(40));
      });
    }
    for (std::thread& worker : workers) worker.join();
  });
  // The threads' own blocks may add to these; none of ours may be lost.
  EXPECT_GE(moved.class_allocations, std::uint64_t{threads} * rounds);
  EXPECT_GE(moved.class_frees, std::uint64_t{threads} * rounds);
  EXPECT_EQ(moved.allocations, moved.frees);
}

}  // namespace
