// Pieces of the settings store that tests reach directly.
#pragma once

#include <chrono>
#include <string>

namespace orv::detail {

// Containers nested deeper than this make a JSON text unreadable (see settings.cpp).
inline constexpr int kMaxJsonDepth = 128;

// The timestamp of a clock reading: the second that holds it, so that a reading before 1970
// goes down to the earlier second like any other.
std::string timestamp_of(std::chrono::system_clock::time_point time);

}  // namespace orv::detail
