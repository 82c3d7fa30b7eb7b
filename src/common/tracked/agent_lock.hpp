// Where the agent's lock lives: the lock that every commit and sync of the agent holds.
#pragma once

#include <filesystem>
#include <string_view>

#include "orv/home.hpp"

namespace orv::detail {

// <tracked>/agents/<id>.lock, beside the agent's worktree rather than in any git directory: git
// never touches it (nor mistakes it for one of its own locks), and no agent's worktree can bear
// its name, since ids hold no '.'.
inline std::filesystem::path agent_lock_path(std::string_view id) {
  std::filesystem::path path = agent_worktree_dir(id);
  path += ".lock";
  return path;
}

}  // namespace orv::detail
