// Small helpers shared by the soak and the fault tests: a sample of a text scrape, and a figure
// of a process's /proc status.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace reliability {

// The value of the text-format sample line `name` ("humidity_percentage",
// "scrape_requests_total{code=\"200\"}"), or nullopt.
inline std::optional<double> sample(std::string_view scrape, std::string_view name) {
  const std::string start = "\n" + std::string(name) + " ";
  const std::size_t at = scrape.find(start);
  if (at == std::string_view::npos) return std::nullopt;
  return std::strtod(std::string(scrape.substr(at + start.size(), 40)).c_str(), nullptr);
}

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:", "VmSize:"), or -1.
inline long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

}  // namespace reliability
