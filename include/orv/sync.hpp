// Remote sync: wiring `origin`, the sync after each payload commit, and the accounting of how
// each sync went (stored in settings.json, see orv/settings.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv/export.hpp"
#include "orv/git.hpp"
#include "orv/result.hpp"
#include "orv/settings.hpp"

namespace orv {

// When sync is enabled and a remote URL is set, adds the remote `origin` at that URL to the
// worktree unless it already has a remote of exactly that name. Never changes an existing
// origin. Reports nothing; every failure is absorbed.
// Blocks: up to two local git runs (limited).
ORV_TRACKED_API void wire_origin(const std::filesystem::path& worktree);

// Whether a sync may run now.
enum class SyncGate {
  Run,         // state "enabled" and no back-off pending
  NotEnabled,  // the state is not "enabled"
  BackingOff,  // next_retry_after_ts sorts after `now` (compared as text): the remote's back-off,
               // for the whole store
  AgentBackingOff,  // the agent's own record holds a back-off that sorts after `now`: a failure
                    // of this agent's branch, which holds back no other agent
};
// Never fails; does not block.
ORV_TRACKED_API SyncGate sync_gate(const SyncSettings& record, std::string_view now);

// How one step of a sync went.
struct SyncStep {
  bool ran = false;
  std::optional<GitRunError> error;  // when it ran and failed
  bool succeeded() const noexcept { return ran && !error; }
};

// Which record a sync's failure went to.
enum class FailureScope {
  None,    // nothing failed, or the failure was not recorded (a cancelled run)
  Remote,  // the remote as a whole (unreachable, timed out, authentication, missing
           // repository, git not started): the store-wide record in settings.json
  Branch,  // this agent's branch only (the remote refused this ref, its replay failed, the
           // remote rewrote its history): the agent's own record, which gates this agent only
};

// What one sync did, for callers that ask (sync_agent_branch, and the commit calls that take
// CommitOptions in orv/tracked.hpp).
struct SyncReport {
  // Run when the sync ran; otherwise why it did not.
  SyncGate gate = SyncGate::NotEnabled;
  // The back-off time that stopped it (BackingOff, AgentBackingOff).
  std::optional<std::string> retry_after;
  // `rebase` is the replay of the agent's unpushed commits onto the fetched branch; it runs
  // only when the remote has commits the branch lacks.
  SyncStep fetch, rebase, push;
  // Pushes the remote refused because another host moved the branch meanwhile; each was
  // followed by a fetch, a replay and a new push.
  int lost_races = 0;
  // Where the failure was recorded, and its reason as recorded ("nonzero: ...", "timeout", ...).
  FailureScope failure_scope = FailureScope::None;
  std::string failure_reason;
  // False when an outcome could not be saved (settings.json or the agent's record); a warning
  // line then said why.
  bool recorded = true;
  // Files the new tip changes that the agent had changed, created or deleted without
  // committing them: they stay as the agent left them, an uncommitted change on top of the new
  // tip (the remote's version is in the tip).
  std::vector<std::string> held_back;
  // The remote's files that clashed with the agent's (a file where the other side has a
  // directory, or the other way round): the agent's stay at the tip, the remote's are left out
  // of it and kept in history only. A warning line names them too.
  std::vector<std::string> clashes;
  // The remote's previous tip of the branch, when the remote's history was rewritten since
  // the last fetch (a forced push: the new tip no longer contains it). The rewritten history
  // is not followed in place of the agent's: every commit of the agent's that it lacks was
  // replayed on top of it with its own message and author, none taken as already there,
  // even where the remote has the same changes. A warning line says so too.
  std::optional<std::string> rewritten_from;

  // It ran and the branch reached the remote.
  bool succeeded() const noexcept { return gate == SyncGate::Run && push.succeeded(); }
};

struct SyncOptions {
  // Run even while a back-off (the store's or the agent's) is pending; the state must still be
  // "enabled".
  bool ignore_backoff = false;
};

// After a payload commit: when the gates allow (the store-wide record's state and back-off, and
// the agent's own back-off for an "a-<id>" branch), finishes a sync step a killed host
// journaled, fetches the branch, replays the branch's own commits onto the fetched one when it
// has commits the branch lacks (on an index of the sync's own, never in the worktree), moves the
// branch by compare-and-swap and brings along only the worktree's files that are exactly as the
// old tip had them, then pushes; a push that lost a race to another host is tried again. A
// failure of the remote is recorded in settings.json, a failure of the branch alone in the
// agent's own record. Nothing is pushed after a failed fetch or replay. Reports nothing. See
// docs/sync.md.
// Never fails (failures are recorded). Blocks: each step is limited by the size of what it
// carries; may wait for the settings lock.
ORV_TRACKED_API void sync_after_commit(std::string_view branch,
                                       const std::filesystem::path& worktree);

// The same, saying what it did. The gates are checked as `options` say.
// Never fails: each step's GitRunError (with its code()) is in the report. Blocks as
// sync_after_commit.
ORV_TRACKED_API SyncReport sync_branch(std::string_view branch,
                                       const std::filesystem::path& worktree,
                                       const SyncOptions& options = {});

// The fetch and, when needed, the replay and the move of the branch; the failure of the first
// step that failed. A successful replay is recorded as a success; a failed fetch as the remote's
// failure, a failed replay as the branch's.
// Errors: GitRunError (code(): TimedOut, Cancelled, GitFailed, GitMissing, SpawnFailed, Io).
// Blocks: limited git runs.
ORV_TRACKED_API Result<std::string, GitRunError> rebase_onto_origin(
    std::string_view branch, const std::filesystem::path& worktree);

// Pushes the branch to origin (again after a lost race) and records the outcome.
// Errors and blocking: as rebase_onto_origin.
ORV_TRACKED_API Result<std::string, GitRunError> push_to_origin(
    std::string_view branch, const std::filesystem::path& worktree);

// Leaves a rebase found stopped in the worktree's git directory (left by an older version of the
// library): the rebase is quit, HEAD put back on its branch and the index to the branch's tip;
// the worktree's files are not touched (no abort, no reset of them). Counted in
// recovered_aborts. Returns whether one was found.
// Never fails. Blocks: a few local git runs (limited).
ORV_TRACKED_API bool recover_interrupted_rebase(const std::filesystem::path& worktree);

// Whether the git directory named by the worktree's `.git` file holds rebase-merge or
// rebase-apply.
// Never fails; does not block.
ORV_TRACKED_API bool gitdir_rebase_in_progress(const std::filesystem::path& worktree);

// Updates the stored record with the outcome of one sync command: a success clears the
// failure fields; a "remote repository not found" failure moves the state to "failing"; a
// cancelled run (cancel_git_runs) leaves the record as it is; any other failure is counted,
// with a reason and a back-off.
// Never fails. May wait for the settings lock.
ORV_TRACKED_API void record_sync_outcome(const Result<std::string, GitRunError>& outcome);

// Seconds of back-off after the given number of consecutive failures (1: 60, 2: 300,
// 3: 900, 4: 3600, 5: 21600, 6 or more: 86400).
// Never fails; does not block.
ORV_TRACKED_API std::int64_t backoff_seconds(std::uint32_t consecutive_failures) noexcept;

}  // namespace orv
