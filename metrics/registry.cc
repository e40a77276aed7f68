// The registry: refuses collectors whose descriptors clash, keeps the rest for gathering.
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics.h"

namespace metrics {
namespace {

// Decides which collectors may join a registry and hands out the accepted ones. Registration runs
// every check under the exclusive lock before it changes any member, so a refused collector leaves
// the registry as it was. Identities must be new across the registry, while descriptors that share
// a name must agree on their dimensions. must_register turns a refusal into the end of the
// process.
RegisterError refusal(std::string text) { return RegisterError{std::move(text)}; }

void write_all(int fd, std::string_view bytes) {
  // write may take only part of the bytes, so the rest is offered again.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;  // nothing more can be done on the way out
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

RegisterError Registry::register_collector(Collector collector) {
  std::vector<Desc> descs;
  // Called before the lock is taken, so the collector's own code doesn't run while the registry is
  // held.
  if (collector.describe) collector.describe(descs);

  std::unique_lock lock(mutex_);
  std::vector<std::string> identities;
  // Views into descs, which outlives the map; they are copied into strings only once the collector
  // is accepted.
  std::map<std::string_view, std::string_view> new_dimensions;  // names first seen here
  const Desc* duplicate = nullptr;
  for (const Desc& desc : descs) {
    if (!desc.error.empty()) {
      return refusal("descriptor " + desc_string(desc) + " is invalid: " + desc.error);
    }
    // Only remembered here: if the whole collector turns out to be registered already, that more
    // specific error, which carries the existing collector, has to win.
    if (duplicate == nullptr && identities_.contains(desc.identity)) duplicate = &desc;
    identities.push_back(desc.identity);
    if (auto known = dimensions_by_name_.find(desc.fq_name); known != dimensions_by_name_.end()) {
      if (known->second != desc.dimensions) {
        return refusal("a previously registered descriptor with the same fully-qualified name as " +
                       desc_string(desc) + " has different label names or a different help string");
      }
    } else if (auto [seen, fresh] = new_dimensions.emplace(desc.fq_name, desc.dimensions);
               !fresh && seen->second != desc.dimensions) {
      return refusal(
          "descriptors reported by collector have inconsistent label names or help strings for the "
          "same fully-qualified name, offender is " +
          desc_string(desc));
    }
  }
  // Sorted and without repeats, so collectors compare as sets: identities b, a, b match an entry
  // holding a, b.
  std::sort(identities.begin(), identities.end());
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());

  // A collector that describes nothing has nothing to compare; it is always taken.
  if (!identities.empty()) {
    for (const Entry& entry : entries_) {  // linear: a few collectors, registered at start-up
      if (entry.identities == identities) {
        RegisterError error = refusal("duplicate metrics collector registration attempted");
        error.already_registered = true;
        error.existing = *entry.collector;
        return error;
      }
    }
  }
  // Reached when the overlap is only partial, such as a new {b, c} against a registered {a, b}.
  if (duplicate != nullptr) {
    return refusal("descriptor " + desc_string(*duplicate) +
                   " already exists with the same fully-qualified name and const label values");
  }

  // Nothing is refused from here on. The identities are copied into the set first, since the entry
  // below takes the vector over.
  for (const std::string& identity : identities) identities_.insert(identity);
  for (auto [name, dimensions] : new_dimensions) {
    dimensions_by_name_.emplace(std::string(name), std::string(dimensions));
  }
  entries_.push_back(Entry{std::make_shared<const Collector>(std::move(collector)), std::move(identities)});
  return RegisterError{};
}

// A snapshot: the shared pointers keep the collectors alive after the lock is released, so callers
// can run them without holding it.
std::vector<std::shared_ptr<const Collector>> Registry::collectors() const {
  std::vector<std::shared_ptr<const Collector>> out;
  std::shared_lock lock(mutex_);
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back(entry.collector);
  return out;
}

void must_register(Registry& registry, Collector collector) {
  RegisterError error = registry.register_collector(std::move(collector));
  if (!error) return;
  // _Exit isn't bound to flush stdio buffers, so pending output is pushed out first.
  std::fflush(stdout);
  write_all(STDERR_FILENO, "panic: " + error.text + "\n\nstack of the registering thread:\n");
  void* frames[64];
  int count = ::backtrace(frames, 64);
  if (count > 0) {
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  } else {
    write_all(STDERR_FILENO, "stack trace unavailable\n");
  }
  // Ends the process without running atexit handlers or static destructors.
  std::_Exit(2);
}

Registry& default_registry() {
  // Built on first use and never destroyed, so collectors may be registered and gathered from
  // other static objects' constructors and destructors alike.
  static Registry* const registry = [] {
    auto* made = new Registry;
    // Runs inside the static's initialisation, so it must work on the registry passed in; calling
    // default_registry from there would re-enter that initialisation.
    install_default_collectors(*made);
    return made;
  }();
  return *registry;
}

}  // namespace metrics
