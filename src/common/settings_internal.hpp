// Pieces of the settings store that the rest of the library and the tests reach directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <system_error>

#include "orv/settings.hpp"

namespace orv::detail {

// The timestamp of a clock reading: the second that holds it, so that a reading before 1970
// goes down to the earlier second like any other.
std::string timestamp_of(std::chrono::system_clock::time_point time);

// The record's counters stop at their largest value rather than wrap to 0.
inline std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// update_sync_settings, but only when settings.json exists: for the counters the library keeps
// whether or not sync is in use.
Result<void, std::error_code> update_existing_sync_settings(
    const std::function<void(SyncSettings&)>& change);

}  // namespace orv::detail
