// Counter families with one variable label: series made on first use, increments lock-free.
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "metrics/metrics.h"

namespace metrics {
namespace {

// Linear scan: a family holds a handful of series (status codes, causes).
Counter* find(Counter* head, std::string_view label_value) {
  for (Counter* c = head; c != nullptr; c = c->next) {
    if (c->label_value == label_value) return c;
  }
  return nullptr;
}

}  // namespace

// The value is a double kept as its bit pattern in a 64-bit atomic. A failed exchange reloads
// old_bits, so the sum is worked out again from the newest value and no increment is lost: when
// two threads add 1 to 5, one stores 6, the other fails, sees 6 and stores 7.
void add(Counter& counter, double delta) {
  std::uint64_t old_bits = counter.bits.load();
  while (!counter.bits.compare_exchange_weak(
      old_bits, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old_bits) + delta))) {
  }
}

void inc(Counter& counter) { add(counter, 1); }

double value(const Counter& counter) { return std::bit_cast<double>(counter.bits.load()); }

CounterFamily::CounterFamily(const CounterOpts& opts, std::string label_name,
                             std::initializer_list<std::string_view> initial_label_values)
    : desc_(new_desc(full_name(opts.name_space, opts.subsystem, opts.name), opts.help,
                     {std::move(label_name)}, opts.const_labels)) {
  // Series named here exist from the start, so a scrape lists them before their first increment.
  for (std::string_view label_value : initial_label_values) with_label_value(label_value);
}

CounterFamily::~CounterFamily() {
  // Takes no lock: no thread may still use the family or a Counter& obtained from it. The exchange
  // reads c->next before the old node is deleted.
  Counter* c = head_.load();
  while (c != nullptr) delete std::exchange(c, c->next);
}

// The reference stays good for the family's lifetime, as nodes are never moved or removed before
// the destructor. A known label value is found without the lock.
Counter& CounterFamily::with_label_value(std::string_view label_value) {
  if (Counter* found = find(head_.load(std::memory_order_acquire), label_value)) return *found;
  std::lock_guard lock(create_mutex_);
  // Again under the lock: another thread may have made it meanwhile.
  Counter* head = head_.load(std::memory_order_acquire);
  if (Counter* found = find(head, label_value)) return *found;
  Counter* made = new Counter{std::string(label_value)};
  made->next = head;
  // Published last: the release store pairs with the acquire loads, so a reader that reaches the
  // node also sees its label and next.
  head_.store(made, std::memory_order_release);
  return *made;
}

void CounterFamily::for_each(const std::function<void(const Counter&)>& each) const {
  for (const Counter* c = head_.load(std::memory_order_acquire); c != nullptr; c = c->next) each(*c);
}

Collector collector(CounterFamily& family) {
  // Both functions hold a bare pointer, so the family must outlive every use of the collector.
  CounterFamily* f = &family;
  return Collector{
      [f](std::vector<Desc>& out) { out.push_back(f->desc()); },
      [f](std::vector<MetricFamily>& out) {
        MetricFamily& samples = append_family(out, f->desc(), MetricType::counter);
        f->for_each([&](const Counter& c) {
          append_metric(samples, f->desc(), {c.label_value}).value = value(c);
        });
      },
  };
}

}  // namespace metrics
