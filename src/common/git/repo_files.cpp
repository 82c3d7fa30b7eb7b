/*
 * Answers questions about a repository by parsing the files git keeps on disk, without starting a
 * process. A worktree leads to its git directory, and from there `read_head` reads HEAD and, when
 * that names a branch, goes through `common_git_dir` to `read_ref` for the commit. Nothing is
 * cached, so each call sees the files as they are at that moment.
 */
#include "common/git/repo_files.hpp"

#include <sstream>

#include "common/file_io.hpp"
#include "platform/fs.hpp"
#include "text/utf8.hpp"

namespace orv::detail {
namespace {

namespace fs = std::filesystem;

bool is_object_id(std::string_view text) {
  // SHA-1 (40) or SHA-256 (64) hexadecimal digits, as git writes them: lower case.
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A file without a newline gives its whole text, since `find` then returns npos. An empty file
// gives an empty string, which callers must tell apart from nothing.
std::optional<std::string> first_line_of(const fs::path& file) {
  auto bytes = read_whole_file(file);
  if (!bytes) return std::nullopt;
  return std::string(text::trim(std::string_view(*bytes).substr(0, bytes->find('\n'))));
}

}  // namespace

std::optional<fs::path> worktree_git_dir(const fs::path& worktree) {
  const fs::path dot_git = worktree / ".git";
  auto meta = platform::metadata(dot_git);
  if (!meta) return std::nullopt;
  if (meta->kind == platform::FileKind::kDirectory) return dot_git;
  auto bytes = read_whole_file(dot_git);
  if (!bytes) return std::nullopt;
  std::istringstream lines(*bytes);
  for (std::string line; std::getline(lines, line);) {
    const std::string_view trimmed = text::trim(line);
    constexpr std::string_view kPrefix = "gitdir:";
    if (!trimmed.starts_with(kPrefix)) continue;
    fs::path git_dir = platform::path_from_utf8(text::trim(trimmed.substr(kPrefix.size())));
    // git resolves a relative gitdir against the directory holding the .git file.
    if (git_dir.is_relative()) git_dir = worktree / git_dir;
    return git_dir;
  }
  return std::nullopt;
}

fs::path common_git_dir(const fs::path& git_dir) {
  auto named = first_line_of(git_dir / "commondir");
  if (!named || named->empty()) return git_dir;
  fs::path common = platform::path_from_utf8(*named);
  // With a git directory of `/s/.git/worktrees/a` and a `commondir` of `../..`, this gives
  // `/s/.git/`, worked out from the text alone.
  return (common.is_relative() ? git_dir / common : common).lexically_normal();
}

std::optional<std::string> read_ref(const fs::path& common_dir, std::string_view ref) {
  // A loose ref is newer than its packed line whenever both exist.
  if (auto loose = first_line_of(common_dir / platform::path_from_utf8(ref))) {
    if (is_object_id(*loose)) return loose;
    // A loose file that holds no object id ends the search: the packed line may be older, so
    // falling back to it could report a stale commit.
    return std::nullopt;
  }
  auto packed = read_whole_file(common_dir / "packed-refs");
  if (!packed) return std::nullopt;
  std::istringstream lines(*packed);
  for (std::string line; std::getline(lines, line);) {
    // "<id> <ref>"; comments begin with '#', peeled tags with '^'.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    // The whole rest of the line must match, so `refs/heads/a` never picks up `refs/heads/ab`.
    if (std::string_view(line).substr(space + 1) == ref) {
      const std::string id = line.substr(0, space);
      if (is_object_id(id)) return id;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<HeadState> read_head(const fs::path& git_dir) {
  auto head = first_line_of(git_dir / "HEAD");
  if (!head) return std::nullopt;
  constexpr std::string_view kSymbolic = "ref:";
  if (std::string_view(*head).starts_with(kSymbolic)) {
    HeadState state;
    state.branch_ref = std::string(text::trim(std::string_view(*head).substr(kSymbolic.size())));
    // HEAD belongs to the worktree, but branches live in the common directory. A branch that can't
    // be resolved still gives a state, with its name and no commit.
    state.commit = read_ref(common_git_dir(git_dir), state.branch_ref);
    return state;
  }
  if (!is_object_id(*head)) return std::nullopt;
  return HeadState{"", *head};
}

}  // namespace orv::detail
