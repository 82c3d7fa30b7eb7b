// Recognising a store that a crash or a power cut damaged before its writes were flushed (an
// empty or corrupt loose object, a ref file that holds no id, a truncated index), and saying in
// words which file it is and how to repair it. The library then stops: git refuses to commit on
// such a tip, and nothing of the library's writes over it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv::detail {

// The clear reason for git's standard error when it says the store is damaged; nothing
// otherwise. Begins with "the store is damaged: ".
std::optional<std::string> store_damage_in_git_error(std::string_view git_stderr);

// The clear reason when the branch a worktree's HEAD names has a loose ref file that holds no
// object id (empty or garbage: a cut during its write); nothing when the ref is sound or does
// not exist yet (an unborn branch).
std::optional<std::string> damaged_branch_ref(const std::filesystem::path& git_dir);

}  // namespace orv::detail
