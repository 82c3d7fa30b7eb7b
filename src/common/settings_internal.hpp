// Pieces of the settings store that the rest of the library and the tests reach directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace orv::detail {

// The timestamp of a clock reading: the second that holds it, so that a reading before 1970
// goes down to the earlier second like any other.
std::string timestamp_of(std::chrono::system_clock::time_point time);

// The record's counters stop at their largest value rather than wrap to 0.
inline std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

}  // namespace orv::detail
