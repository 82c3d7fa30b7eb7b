// What orv-tracked reads from the tracked store beyond the library's calls. The store's agents,
// their status and their history come from the library (orv/status.hpp); the tool only formats
// them.
#pragma once

#include <filesystem>

#include "orv/status.hpp"

namespace orv::cli {

// <tracked>/seed.
std::filesystem::path seed_dir();

}  // namespace orv::cli
