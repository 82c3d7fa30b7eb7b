// Internals of commit stamping that the tests reach.
#pragma once

#include <atomic>

namespace orv::detail {

// Set by the first collection that finds no HEAD, so that the warning is printed once per
// process. Separate from the git-unavailable warning of the tracked store: a missing HEAD is
// not a missing git.
std::atomic<bool>& stamp_warning_printed();

}  // namespace orv::detail
