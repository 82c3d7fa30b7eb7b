// Internals of the agent record files that the tests reach.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orv/tracked.hpp"

namespace orv::detail {

// The entries of a parsed legacy `project_history` value; anything but an array gives none.
std::vector<ProjectHistoryEntry> read_project_history(const nlohmann::json& array,
                                                      std::string_view timestamp);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; the fraction of the second is cut off, never rounded up.
std::string agent_timestamp(std::chrono::system_clock::time_point time);

}  // namespace orv::detail
