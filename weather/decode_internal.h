// Shared by the readers of an object's members: the general walk (assign.cc), the one-pass
// reader of flat objects (flat_object.cc) and the key lookup (keys.cc).
#pragma once

#include <cstddef>
#include <string_view>

#include "weather/weather.h"

namespace weather {

// A field of Weather and its JSON key as the key table holds it.
struct FieldKey {
  std::string_view json_key;
  float Weather::*field;
};

// The field that a member's key, as sent between the quotes (`escaped` when it holds a
// backslash), names; nullptr for none.
[[nodiscard]] const FieldKey* find_field(std::string_view raw_key, bool escaped);

// Applies one member of the first value to `out`: its key as sent between the quotes (`escaped`
// when it holds a backslash) and its whole value text. A type error is held in `result`.
void apply_member(std::string_view raw_key, bool escaped, std::string_view value, Weather& out,
                  DecodeResult& result);

// The common shape in one pass: a top-level object of at most a few members whose keys have no
// escapes and whose values are numbers, literals or escape-free strings. When `bytes` starts with
// such an object, complete, checks and assigns it, sets `consumed` to the bytes up to its closing
// bracket and returns true. Otherwise returns false having assigned nothing; the general scanner
// then decides, and gives the same end for every object this accepts.
[[nodiscard]] bool decode_flat_object(std::string_view bytes, Weather& out, DecodeResult& result,
                                      std::size_t& consumed);

}  // namespace weather
