// The home directory and the fixed layout below it.
//
//   <home>/settings.json                    sync settings (orv/settings.hpp)
//   <home>/settings.json.lock               held while the sync settings are updated
//   <home>/owlery/<agent id>/info.json      an agent's legacy record (read only)
//   <home>/psyches/tracked/seed             the shared bare repository
//   <home>/psyches/tracked/agents/<id>      an agent's worktree
//   <home>/psyches/tracked/agents/<id>.lock held while a payload is committed for the agent
//   <home>/psyches/tracked/agents/<id>.sync.json  the agent's own sync record (orv/tracked.hpp)
//   <home>/psyches/tracked/projects/<name>  a project's worktree
//
// The home directory is resolved afresh on every call (nothing is cached), so a change of
// ORV_HOME takes effect at the next call. Windows: ORV_HOME, then %LOCALAPPDATA%\orv, then
// %USERPROFILE%\AppData\Local\orv. Other systems: ORV_HOME, then $XDG_DATA_HOME/orv (an
// absolute XDG_DATA_HOME only), then $HOME/.local/share/orv.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orv/export.hpp"

namespace orv {

// A broken environment: no usable home directory, or a home or fixed directory that cannot
// be created. what() is the exact message. The only exception the library throws on purpose.
class ORV_TRACKED_API FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The home directory; created with its parents when the path does not exist. A path that
// exists as something other than a directory is returned as it is. Errors: throws FatalError
// (no ErrorCode: the environment is broken). Blocks on the file system only (no git, no lock).
ORV_TRACKED_API std::filesystem::path home_dir();

// <home>/owlery, created when missing. Throws FatalError; blocks as home_dir does.
ORV_TRACKED_API std::filesystem::path owlery_dir();

// <home>/psyches/tracked, created when missing. Throws FatalError; blocks as home_dir does.
ORV_TRACKED_API std::filesystem::path tracked_dir();

// <tracked>/agents/<id>. Creates only what tracked_dir() creates. The id is not validated:
// call validate_agent_id (orv/tracked.hpp) first. Throws FatalError as tracked_dir does.
ORV_TRACKED_API std::filesystem::path agent_worktree_dir(std::string_view id);

// <tracked>/projects/<name>. Creates only what tracked_dir() creates. Not validated. Throws
// FatalError as tracked_dir does.
ORV_TRACKED_API std::filesystem::path project_worktree_dir(std::string_view name);

// <owlery>/<id>/info.json. Creates only what owlery_dir() creates. Not validated. Throws
// FatalError as owlery_dir does.
ORV_TRACKED_API std::filesystem::path agent_info_path(std::string_view id);

// The text form of a path for messages: invalid sequences replaced by U+FFFD, backslashes
// turned into forward slashes, a leading Windows extended-length prefix ("//?/") removed.
// Never fails, never blocks.
ORV_TRACKED_API std::string git_path_string(const std::filesystem::path& path);

}  // namespace orv
