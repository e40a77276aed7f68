// The published-variable list and the "/debug/vars" reply.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "debugvars/debugvars.h"

namespace debugvars {
namespace {

struct Published {
  std::string name;
  Variable value;
};

// Written under the lock only at start-up, read under it by every request.
struct VarList {
  std::shared_mutex lock;
  std::vector<Published> vars;  // sorted by name
};

// Built on first use, so publishing works from static initialisers.
VarList& var_list() {
  static VarList list;
  return list;
}

}  // namespace

bool publish(std::string name, Variable value) {
  VarList& list = var_list();
  std::unique_lock lock(list.lock);
  auto at = std::lower_bound(list.vars.begin(), list.vars.end(), name,
                             [](const Published& p, const std::string& n) { return p.name < n; });
  if (at != list.vars.end() && at->name == name) return false;
  list.vars.insert(at, Published{std::move(name), std::move(value)});
  return true;
}

void append_body(std::string& out, std::span<const Entry> entries) {
  out += "{\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",\n";
    append_json_string(out, entries[i].name);
    out += ": ";
    out += entries[i].json;
  }
  out += "\n}\n";
}

void handle_vars(service::ResponseWriter& reply, service::Request&) {
  std::string body;
  {
    VarList& list = var_list();
    std::shared_lock lock(list.lock);
    std::vector<std::string> values;
    values.reserve(list.vars.size());
    for (const Published& var : list.vars) values.push_back(var.value());
    std::vector<Entry> entries;
    entries.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) entries.push_back({list.vars[i].name, values[i]});
    append_body(body, entries);
  }
  reply.set_header("Content-Type", "application/json; charset=utf-8");
  reply.write_status(200);
  (void)reply.write(body);  // a failed write leaves nothing to do
}

}  // namespace debugvars
