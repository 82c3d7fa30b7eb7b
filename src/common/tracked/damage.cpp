#include "common/tracked/damage.hpp"

#include "common/file_io.hpp"
#include "common/git/repo_files.hpp"
#include "platform/fs.hpp"

namespace orv::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDamaged = "the store is damaged: ";

// The text between `before` and `after` on the line where `before` occurs.
std::optional<std::string> between(std::string_view text, std::string_view before,
                                   std::string_view after) {
  const std::size_t start = text.find(before);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(start + before.size());
  const std::size_t end = rest.substr(0, rest.find('\n')).find(after);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, end));
}

std::string damaged_object(const std::string& file, std::string_view how) {
  return std::string(kDamaged) + "object file " + file + " is " + std::string(how) +
         " (left by a crash or power cut). Nothing was committed on top of it. To repair: move "
         "that file aside, run `git fetch origin` in the worktree if the branch was pushed (it "
         "brings the object back), and `git fsck --full` to see what is still missing.";
}

std::string damaged_ref(const std::string& ref, const std::string& file) {
  return std::string(kDamaged) + "the ref " + ref + (file.empty() ? "" : " (" + file + ")") +
         " holds no commit id (left by a crash or power cut). Nothing was committed on top of "
         "it. To repair: point it back at its last good commit with `git update-ref " +
         ref + " <id>`, the id taken from `git reflog show " + ref +
         "` or from the remote's branch (`git fetch origin`).";
}

}  // namespace

std::optional<std::string> store_damage_in_git_error(std::string_view err) {
  // "error: object file <path> is empty"
  if (auto file = between(err, "object file ", " is empty")) return damaged_object(*file, "empty");
  // "fatal: loose object <id> (stored in <path>) is corrupt"
  if (auto file = between(err, "(stored in ", ") is corrupt")) {
    return damaged_object(*file, "corrupt");
  }
  // "unable to resolve reference '<ref>': reference broken"
  if (auto ref = between(err, "unable to resolve reference '", "': reference broken")) {
    return damaged_ref(*ref, "");
  }
  if (err.find("index file smaller than expected") != std::string_view::npos ||
      err.find("bad index file sha1 signature") != std::string_view::npos ||
      err.find("index file corrupt") != std::string_view::npos) {
    return std::string(kDamaged) +
           "the worktree's index is truncated or corrupt (left by a crash or power cut). "
           "Nothing was committed. To repair: remove the file `index` in the worktree's git "
           "directory (`git rev-parse --git-dir`) and run `git reset` in the worktree, which "
           "rebuilds it from the branch and leaves the files alone.";
  }
  return std::nullopt;
}

std::optional<std::string> damaged_branch_ref(const fs::path& git_dir) {
  auto head = read_head(git_dir);
  // A sound tip, a detached HEAD, or a HEAD that cannot be read (git says why on its own).
  if (!head || head->commit || head->branch_ref.empty()) return std::nullopt;
  // The ref's name has forward slashes; the file is named in the message the way the platform
  // spells paths.
  const fs::path file =
      (common_git_dir(git_dir) / platform::path_from_utf8(head->branch_ref)).make_preferred();
  auto meta = platform::symlink_metadata(file);
  // No loose file: an unborn branch, or one held in packed-refs only.
  if (!meta || meta->kind != platform::FileKind::kRegular) return std::nullopt;
  auto bytes = read_whole_file(file);
  if (!bytes || std::string_view(*bytes).starts_with("ref:")) return std::nullopt;
  return damaged_ref(head->branch_ref, platform::path_to_utf8_lossy(file));
}

}  // namespace orv::detail
