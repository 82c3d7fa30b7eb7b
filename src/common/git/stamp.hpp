// Internals of commit stamping that the tests reach.
#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace orv::detail {

// Set by the first collection that finds no HEAD, so that the warning is printed once per
// process. Separate from the git-unavailable warning of the tracked store: a missing HEAD is
// not a missing git.
std::atomic<bool>& stamp_warning_printed();

// machine_name, with `system_name` standing for the system's host name.
std::string machine_name_given(const std::optional<std::string>& system_name);

}  // namespace orv::detail
