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

}  // namespace orv::detail
