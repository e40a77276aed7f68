// The two variables published at start-up, as pure functions of what they read. Shared by
// standard_vars.cc and the tests.
#pragma once

#include <string>
#include <string_view>

#include "metrics/collectors.h"

namespace debugvars {

// "cmdline": a JSON array of the NUL-terminated arguments of /proc/<pid>/cmdline text.
[[nodiscard]] std::string cmdline_json(std::string_view proc_cmdline);

// "memstats": a compact JSON object of one memory reading.
[[nodiscard]] std::string memstats_json(const metrics::MemoryStats& stats);

}  // namespace debugvars
