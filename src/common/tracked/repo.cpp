// The seed repository: one bare repository shared by every agent worktree, whose single root
// commit is byte-identical on every installation.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/file_io.hpp"
#include "common/git/child_env.hpp"
#include "common/git/repo_files.hpp"
#include "common/limits.hpp"
#include "common/tracked/housekeeping.hpp"
#include "common/tracked/setup_lock.hpp"
#include "common/tracked/stale_locks.hpp"
#include "orv/home.hpp"
#include "orv/tracked.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

constexpr const char* kSeedMessage = "init: tracked seed";
constexpr const char* kEpoch = "1970-01-01T00:00:00Z";

// Creates the seed commit: the empty tree, no parent, the fixed identity and epoch dates.
// Run directly rather than through run_git, without a time limit: commit-tree runs no hooks,
// and signing (the one thing that could wait for a person) is switched off.
Result<std::string, TrackedError> create_seed_commit(const std::string& seed,
                                                     const std::string& tree) {
  platform::ProcessSpec request;
  detail::prepare_git_request(
      request,
      {.args = {"-C", seed, "commit-tree", tree, "-m", kSeedMessage},
       .env =
           {
               {"GIT_AUTHOR_NAME", std::string(kCommitterName)},
               {"GIT_AUTHOR_EMAIL", std::string(kCommitterEmail)},
               {"GIT_COMMITTER_NAME", std::string(kCommitterName)},
               {"GIT_COMMITTER_EMAIL", std::string(kCommitterEmail)},
               {"GIT_COMMITTER_DATE", kEpoch},
               {"GIT_AUTHOR_DATE", kEpoch},
           },
       // Every setting that would change the commit's bytes, and with them its id on this one
       // installation: a signature, and an "encoding" header for any encoding but UTF-8.
       .config = {{"commit.gpgSign", "false"}, {"i18n.commitEncoding", "UTF-8"}}});
  request.limit.reset();

  auto run = platform::run_process(request);
  if (!run) {
    // As a run of run_git would say it: a cancelled run has no system error to show.
    switch (run.error().kind) {
      case platform::ProcessFailure::Kind::kSpawnFailed:
        return unexpected(tracked_error_from_git(GitRunError::spawn_failed(run.error().error)));
      case platform::ProcessFailure::Kind::kCancelled:
        return unexpected(tracked_error_from_git(GitRunError::cancelled()));
      case platform::ProcessFailure::Kind::kIo:
        break;
    }
    return unexpected(TrackedError::io(run.error().error));
  }
  if (run->exit_code != 0)
    return unexpected(TrackedError::git_failed(text::decode_lossy(run->err)));
  return std::string(text::trim(text::decode_lossy(run->out)));
}

Result<std::string, TrackedError> git_step(std::vector<std::string> args,
                                           std::optional<std::string_view> input = std::nullopt) {
  auto run = run_git(args, input, limits::kSetup);
  if (!run) return unexpected(tracked_error_from_git(run.error()));
  return std::move(*run);
}

// Whether the seed has its branch: read from the ref files, or, where they do not hold it (refs
// kept in another format, as a user's init.defaultRefFormat=reftable makes them), asked of git.
bool has_seed_branch(const std::filesystem::path& seed) {
  if (detail::read_ref(seed, "refs/heads/main")) return true;
  return static_cast<bool>(run_git(
      {"-C", platform::path_to_utf8_lossy(seed), "rev-parse", "--verify", "-q", "refs/heads/main"},
      std::nullopt, limits::kLocal));
}

// The seed's own attributes, read by every worktree of it before the attributes files of any
// branch (which whoever can push to the remote decides) and the user's own: the agent's files
// are stored and checked out byte for byte. No line-ending or encoding conversion, no keyword
// expansion, no filter program; diff and merge drivers back to git's built-in ones. The sync
// settles conflicts by its own rules and never asks git for a merge driver.
constexpr std::string_view kSeedAttributes =
    "# The store keeps the agent's bytes as they are, whatever attributes a branch sets.\n"
    "* -text -eol -working-tree-encoding -ident -filter !diff !merge\n";

// The user's global excludes (core.excludesFile, or git's default ~/.config/git/ignore) are for
// their own repositories: in the store they would hide the agent's files from every git run
// that lists them. The seed's configuration, which its worktrees share, names an empty file
// name instead, which git never finds.
const std::vector<std::string> kNoGlobalExcludes = {"config", "core.excludesFile", ""};

// Written when missing or different: seeds made before the file existed get it on their next
// use, and so does one whose file someone edited; the setting beside it at the same moment.
Result<void, TrackedError> ensure_seed_attributes(const std::filesystem::path& seed) {
  const std::filesystem::path file = seed / "info" / "attributes";
  if (detail::read_whole_file(file) == kSeedAttributes) return {};
  std::vector<std::string> args = {"-C", platform::path_to_utf8_lossy(seed)};
  args.insert(args.end(), kNoGlobalExcludes.begin(), kNoGlobalExcludes.end());
  if (auto set = git_step(args); !set) return unexpected(std::move(set).error());
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return unexpected(TrackedError::io(ec));
  if (auto written = detail::replace_file(file, kSeedAttributes); !written) {
    return unexpected(TrackedError::io(written.error()));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path, TrackedError> ensure_tracked_repo() {
  const detail::SetupLock setup_lock;
  if (setup_lock.refusal()) return unexpected(*setup_lock.refusal());
  const std::filesystem::path seed = tracked_dir() / "seed";
  const std::string s = platform::path_to_utf8_lossy(seed);

  // Present once it has HEAD and the seed branch. A bootstrap that stopped part way (its host
  // killed, the disk full) leaves HEAD without main, and every worktree would fail on that seed
  // for good: its set-up is finished below instead. Each step keeps what is there (`init` of an
  // existing repository only reinitialises it, main is only created where missing) and the seed
  // commit is the same on every run.
  const bool has_head = platform::exists(seed / "HEAD");
  if (has_head && has_seed_branch(seed)) {
    detail::recover_stale_seed_locks(seed);
    if (auto attributes = ensure_seed_attributes(seed); !attributes) {
      return unexpected(std::move(attributes).error());
    }
    detail::prune_worktrees(seed);
    (void)migrate_legacy_layout(/*orphan_recovery=*/true);
    return seed;
  }

  std::error_code ec;
  std::filesystem::create_directories(seed, ec);
  if (ec) return unexpected(TrackedError::io(ec));

  const std::vector<std::vector<std::string>> setup = {
      // The object format is part of every id: a user's init.defaultObjectFormat (or
      // GIT_DEFAULT_HASH) of sha256 would give this installation a seed no other one shares.
      {"init", "--bare", "--object-format=sha1", s},
      {"-C", s, "config", "gc.worktreePruneExpire", "never"},
      {"-C", s, "config", "core.autocrlf", "false"},
      {"-C", s, "config", "core.eol", "lf"},
  };
  for (const auto& args : setup) {
    if (auto step = git_step(args); !step) return unexpected(std::move(step).error());
  }
  // The seed's configuration will hold the remote's URL (origin), which may carry a password:
  // readable by its owner only. git keeps a config file's mode when it rewrites it.
  std::error_code ignored;
  std::filesystem::permissions(
      seed / "config", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ignored);
  if (auto attributes = ensure_seed_attributes(seed); !attributes) {
    return unexpected(std::move(attributes).error());
  }
  // Stored (-w), although git knows the empty tree without one: `git fsck` does not, and would
  // report the seed commit's tree as missing.
  auto tree = git_step({"-C", s, "hash-object", "-w", "-t", "tree", "--stdin"}, std::string_view());
  if (!tree) return unexpected(std::move(tree).error());

  auto commit = create_seed_commit(s, *tree);
  if (!commit) return unexpected(std::move(commit).error());

  // Only where main does not exist yet (the empty old value makes git check that too).
  if (!has_seed_branch(seed)) {
    if (auto step = git_step({"-C", s, "update-ref", "refs/heads/main", *commit, ""}); !step) {
      return unexpected(std::move(step).error());
    }
  }
  if (auto step = git_step({"-C", s, "symbolic-ref", "HEAD", "refs/heads/main"}); !step) {
    return unexpected(std::move(step).error());
  }
  (void)migrate_legacy_layout(/*orphan_recovery=*/false);
  return seed;
}

}  // namespace orv
