// Runtime variables: a process-wide list of published variables, each a function that gives its
// value as JSON text, served together as one JSON object on "/debug/vars".
//
// Offers: publish, the route handler and the pure pieces it is made of (body layout, JSON string
// escaping). Linking the object library `debugvars` installs "/debug/vars" in the default route
// table and publishes "cmdline" (the process's arguments) and "memstats" (memory statistics)
// before main runs. Leaves out: removing a variable, typed variables (ints, maps).
//
//   debugvars::publish("readings", [] { return std::string("42"); });
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "service/handler.h"

namespace debugvars {

// Gives a variable's current value as compact JSON text. Called on every request of the route,
// from any thread.
using Variable = std::function<std::string()>;

// Adds `name` to the list, kept sorted by name. Meant for start-up; a name already taken keeps
// its first variable, and false is returned.
bool publish(std::string name, Variable value);

// One published variable's name and its JSON text, as the body lists them.
struct Entry {
  std::string_view name;
  std::string_view json;
};

// Appends the body for `entries` (in the order given): "{\n", then "\"name\": value" joined by
// ",\n", then "\n}\n".
void append_body(std::string& out, std::span<const Entry> entries);

// The route handler: status 200, "application/json; charset=utf-8", the body of every published
// variable in name order, each read now. Write errors are ignored.
void handle_vars(service::ResponseWriter& reply, service::Request& request);

// Appends `text` as a JSON string in double quotes: \" \\ \n \r \t; other control bytes as
// \u00XX; "<", ">", "&" as \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028 and \u2029;
// each byte that is not part of valid UTF-8 as \ufffd.
void append_json_string(std::string& out, std::string_view text);

}  // namespace debugvars
