// The environment every git child of the library runs in, and the one place that starts git.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv/git.hpp"
#include "platform/process.hpp"

namespace orv::detail {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Variables that tell git which repository, work tree, index or object store to use, or that
// change which refs it sees (git's own list, `git rev-parse --local-env-vars`, without the
// configuration ones, plus what git sets for hooks). A host started from a git hook, an alias or
// `git rebase --exec` inherits them; left in place they would point every command the library
// runs with `-C <store path>` at the caller's own repository instead.
inline constexpr std::string_view kRepositoryVariables[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_GRAFT_FILE",
    "GIT_SHALLOW_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_NAMESPACE",
    "GIT_QUARANTINE_PATH",
    "GIT_CONFIG",
};

// Identity and date variables: they would replace the store's fixed identity, and a date left
// in the environment (by a tool that rewrites history, say) would back-date every payload.
// The store's commits are made now, by the fixed identity.
inline constexpr std::string_view kIdentityVariables[] = {
    "GIT_AUTHOR_NAME",    "GIT_AUTHOR_EMAIL",    "GIT_AUTHOR_DATE",
    "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE",
};

// Variables that change how every pathspec reads, git's own included: with GIT_LITERAL_PATHSPECS
// inherited, `stash push --include-untracked` saves the untracked files but no longer removes
// them (its clean of ":/" matches nothing), and GIT_GLOB_PATHSPECS or GIT_ICASE_PATHSPECS refuse
// the literal pathspecs the library passes. The library sets the literal one itself where it
// names paths.
inline constexpr std::string_view kPathspecVariables[] = {
    "GIT_LITERAL_PATHSPECS",
    "GIT_GLOB_PATHSPECS",
    "GIT_NOGLOB_PATHSPECS",
    "GIT_ICASE_PATHSPECS",
};

// One git command of the library.
struct GitCall {
  std::vector<std::string> args = {};
  std::optional<std::string_view> input = {};
  std::chrono::nanoseconds limit{};
  // Variables set for this command on top of the store's environment.
  EnvList env = {};
  // git settings for this command only (`-c key=value` before the arguments), which win over
  // the user's configuration and whatever settings a caller passes in the environment.
  EnvList config = {};
  // For the commands after which git runs its automatic housekeeping (`maintenance run --auto`,
  // `gc --auto`) in the foreground: commit, rebase, fetch. It can take far longer than the
  // command's limit allows, and runs after the command's work is done, so a made commit would be
  // reported as failed. The store runs it on its own terms instead (tracked/housekeeping.hpp).
  bool without_housekeeping = false;
  // For the local commands that put the store back in order after a stopped operation (a
  // rebase's abort, handing back the agent's files a sync set aside): they still run, within
  // their limit, after cancel_git_runs(), since leaving them undone would hide the agent's work
  // until someone finds it by hand.
  bool outlives_cancellation = false;
};

// Fills in the program, the arguments (the call's settings, then its arguments), the environment
// and the limit of a git child: the caller's environment without kRepositoryVariables,
// kIdentityVariables and kPathspecVariables, plus LC_ALL=C (git's messages in English, which the
// library searches for: "already exists", "Repository not found", ...) and GIT_TERMINAL_PROMPT=0
// (fail at once rather than wait for credentials nobody will type), plus the call's own variables.
void prepare_git_request(platform::ProcessSpec& request, const GitCall& call);

// Runs the command and hands back what git did whatever its exit code; only a git that could
// not be started or waited for is an error (SpawnFailed, Io).
Result<platform::ProcessOutput, GitRunError> run_git_raw(const GitCall& call);

// run_git's outcome for a finished run: TimedOut, NonZeroExit with the decoded standard error,
// or the decoded and trimmed standard output.
Result<std::string, GitRunError> git_outcome(const platform::ProcessOutput& run);

// run_git_raw, then git_outcome.
Result<std::string, GitRunError> run_git_call(const GitCall& call);

}  // namespace orv::detail
