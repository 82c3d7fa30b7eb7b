// Helpers of the fault-injection and security tests: a home that syncs with a real bare remote,
// a fake git that names the step each call is, and small probes of what a run left behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv/result.hpp"
#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "support/test_support.hpp"

namespace orv::reliability {

// A shell fragment that sets $step to the git command a call runs: the first argument after the
// -C <dir> and -c <name=value> options ("add", "commit", "stash", "fetch", "rebase", "push",
// "rev-parse", ...). `rebase --abort` is named "rebase-abort" so that the recovery can be told
// apart from the sync's own rebase.
std::string step_of_call_sh();

// The body of a fake git: the step fragment, then `actions` (shell code that may look at $step
// and exit, or exec the real git itself), then the real git with the call's arguments.
std::string fake_git_body(std::string_view actions);

// Quotes a path for a POSIX shell (single quotes, embedded ones escaped).
std::string sh_quote(std::string_view text);

// A path as a shell script that git runs (a hook, a filter, GIT_SSH) names it: forward slashes,
// which git's shell takes on Windows too; under Wine, where that shell is the build machine's
// behind the git bridge, the Unix path (the drive Z: is the Unix root).
std::string script_path(const std::filesystem::path& path);

// A home (see testing::IsolatedHome) whose sync is enabled against a bare repository in the
// same temporary tree, and the worktree of the agent "quill" wired to it.
class SyncedHome : public ::testing::Test {
 protected:
  void SetUp() override;

  // Writes `name` (relative to the worktree) and records it through commit_agent_payload.
  Result<void, TrackedError> commit(const std::string& name, const std::string& message);
  // The same, failing the test unless the commit succeeds.
  void commit_ok(const std::string& name, const std::string& message);

  // Saves the enabled record pointing at the remote.
  void enable_sync();
  // The subjects of the remote's a-quill branch, newest first, one a line; empty when the
  // remote lacks the branch.
  std::string remote_log() const;
  // The subjects of the worktree's branch a-quill, newest first.
  std::string branch_log() const;
  // The worktree's own git directory (<seed>/worktrees/quill).
  std::filesystem::path git_dir() const;
  std::filesystem::path settings_file() const { return home_ / "home" / "settings.json"; }
  std::filesystem::path seed() const { return home_ / "home" / "psyches" / "tracked" / "seed"; }

  testing::IsolatedHome home_;
  std::filesystem::path remote_;
  std::filesystem::path worktree_;
};

// The integer in the file (a process id written by a fake), or 0 when there is none.
int read_pid(const std::filesystem::path& file);

// Seconds since `start`, as a double for messages and comparisons.
double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace orv::reliability
