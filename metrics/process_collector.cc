// The process collector: CPU time, memory, start time and descriptors of this process, read from
// the process file system at every scrape. A figure it can't read is left out, silently.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "metrics/collectors.h"
#include "service/unique_fd.h"

namespace metrics {
namespace {

// Clock ticks per second, taken as fixed rather than read from the system.
constexpr double ticks_per_second = 100;

struct ProcessDescs {
  Desc cpu = new_desc("process_cpu_seconds_total",
                      "Total user and system CPU time spent in seconds.", {}, {});
  Desc virtual_memory = new_desc("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                                 {}, {});
  Desc resident_memory = new_desc("process_resident_memory_bytes",
                                  "Resident memory size in bytes.", {}, {});
  Desc start_time = new_desc("process_start_time_seconds",
                             "Start time of the process since unix epoch in seconds.", {}, {});
  Desc open_fds = new_desc("process_open_fds", "Number of open file descriptors.", {}, {});
  Desc max_fds = new_desc("process_max_fds", "Maximum number of open file descriptors.", {}, {});
  Desc max_virtual_memory = new_desc("process_virtual_memory_max_bytes",
                                     "Maximum amount of virtual memory available in bytes.", {},
                                     {});
};

// The paths are made once; the files behind them are read anew at every scrape.
struct ProcessState {
  ProcessDescs descs;
  std::string system_stat;  // proc_root + "/stat"
  std::string own_stat;     // proc_root + "/" + the process id + "/stat"
  std::string own_fd;       // ... + "/fd"
  std::string own_limits;   // ... + "/limits"
  bool proc_present = false;
  double page_bytes = 0;
};

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Entries of a directory, "." and ".." left out; empty when it can't be read. Lists the
// directory with getdents64 into a stack buffer: no DIR stream, so no allocation and no fstat.
// Its own descriptor is among the entries of /proc/<pid>/fd while it is open, as with readdir.
std::optional<std::size_t> count_entries(const char* path) {
  service::UniqueFd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  std::size_t count = 0;
  alignas(dirent64) char buffer[4096];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return count;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") ++count;
      at += entry->d_reclen;
    }
  }
}

void append_value(std::vector<MetricFamily>& out, const Desc& desc, MetricType type,
                  double value) {
  append_metric(append_family(out, desc, type), desc).value = value;
}

void collect_process(const ProcessState& state, std::vector<MetricFamily>& out) {
  if (!state.proc_present) return;
  const ProcessDescs& d = state.descs;
  // Without the process's own directory every file below fails to open, and all seven are left
  // out, so there is no separate look at the directory.
  ProcText text;  // one buffer, reused: each text is parsed before the next is read

  std::optional<std::string_view> stat_text = read_proc_text(state.own_stat.c_str(), text);
  if (std::optional<ProcStat> stat = stat_text ? parse_proc_stat(*stat_text) : std::nullopt) {
    append_value(out, d.cpu, MetricType::counter,
                 static_cast<double>(stat->utime_ticks + stat->stime_ticks) / ticks_per_second);
    append_value(out, d.virtual_memory, MetricType::gauge,
                 static_cast<double>(stat->vsize_bytes));
    append_value(out, d.resident_memory, MetricType::gauge,
                 static_cast<double>(stat->rss_pages) * state.page_bytes);
    std::optional<std::string_view> system_stat = read_proc_text(state.system_stat.c_str(), text);
    if (std::optional<std::uint64_t> boot = system_stat ? parse_boot_time(*system_stat)
                                                        : std::nullopt) {
      append_value(out, d.start_time, MetricType::gauge,
                   static_cast<double>(*boot) +
                       static_cast<double>(stat->starttime_ticks) / ticks_per_second);
    }
  }

  if (std::optional<std::size_t> fds = count_entries(state.own_fd.c_str())) {
    append_value(out, d.open_fds, MetricType::gauge, static_cast<double>(*fds));
  }

  std::optional<std::string_view> limits_text = read_proc_text(state.own_limits.c_str(), text);
  if (std::optional<ProcLimits> limits = limits_text ? parse_limits(*limits_text) : std::nullopt) {
    append_value(out, d.max_fds, MetricType::gauge, limits->max_open_files);
    append_value(out, d.max_virtual_memory, MetricType::gauge, limits->max_address_space_bytes);
  }
}

}  // namespace

Collector process_collector(std::string proc_root) {
  auto state = std::make_shared<ProcessState>();
  state->proc_present = is_directory(proc_root);
  const std::string own_dir = proc_root + "/" + std::to_string(::getpid());
  state->system_stat = proc_root + "/stat";
  state->own_stat = own_dir + "/stat";
  state->own_fd = own_dir + "/fd";
  state->own_limits = own_dir + "/limits";
  state->page_bytes = static_cast<double>(::sysconf(_SC_PAGESIZE));
  return Collector{
      .describe =
          [state](std::vector<Desc>& out) {
            const ProcessDescs& d = state->descs;
            out.insert(out.end(), {d.cpu, d.virtual_memory, d.resident_memory, d.start_time,
                                   d.open_fds, d.max_fds, d.max_virtual_memory});
          },
      .collect = [state](std::vector<MetricFamily>& out) { collect_process(*state, out); },
  };
}

}  // namespace metrics
