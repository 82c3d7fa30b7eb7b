// Internals of the agent record files that the tests reach.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

#include "orv/tracked.hpp"

namespace orv::detail {

// The entries of a parsed legacy `project_history` value; anything but an array gives none.
std::vector<ProjectHistoryEntry> read_project_history(const Json& array,
                                                      std::string_view timestamp);

}  // namespace orv::detail
