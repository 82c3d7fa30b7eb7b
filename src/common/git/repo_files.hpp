// Reading a few of git's own files directly, where starting git for the answer would add a
// process to every payload commit: where a worktree's git directory is, and which commit a
// branch points at. Every reader gives nothing when the layout is not what it expects; callers
// then ask git.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv::detail {

// The git directory of a worktree: the directory named by the first "gitdir:" line of its
// `.git` file (relative to the worktree when relative), or `.git` itself when it is a directory.
std::optional<std::filesystem::path> worktree_git_dir(const std::filesystem::path& worktree);

// The repository's common directory (refs, objects, config): what the git directory's
// `commondir` file names, or the git directory itself.
std::filesystem::path common_git_dir(const std::filesystem::path& git_dir);

// The object id a ref ("refs/heads/a-quill") points at: its loose file, else its line in
// packed-refs. Nothing when neither holds it, or the ref is symbolic.
std::optional<std::string> read_ref(const std::filesystem::path& common_dir, std::string_view ref);

// What a worktree's HEAD is: the branch it names (empty when detached) and the commit it points
// at (nothing when the branch has no commit yet or cannot be read).
struct HeadState {
  std::string branch_ref;
  std::optional<std::string> commit;
  bool operator==(const HeadState&) const = default;
};
std::optional<HeadState> read_head(const std::filesystem::path& git_dir);

}  // namespace orv::detail
