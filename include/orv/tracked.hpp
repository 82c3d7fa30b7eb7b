// The tracked store: the library's error type, agent ids, the seed repository, agent
// worktrees, payload commits, the legacy layout migration and agent record files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orv/error_code.hpp"
#include "orv/export.hpp"
#include "orv/git.hpp"
#include "orv/result.hpp"
#include "orv/sync.hpp"

namespace orv {

// The identity of the seed commit and of every payload commit. Fixed forever: the seed commit
// id, shared by every installation that syncs with another, depends on it.
inline constexpr std::string_view kCommitterName = "orv-bootstrap";
inline constexpr std::string_view kCommitterEmail = "orv-bootstrap@orv.invalid";

// The error of every tracked-store operation.
class ORV_TRACKED_API TrackedError {
 public:
  enum class Kind {
    GitUnavailable,  // "git unavailable — tracked-dir not versioned"
    GitFailed,       // "git failed: {text}"
    Io,              // "io error: {description}"
    InvalidId,       // "invalid id: {quoted id} (must match [A-Za-z0-9_-]+)"
    WorktreeFailed,  // "worktree add failed: {text}"
    // "invalid trigger: {quoted name} (must be one of boot|pulse|commune|signoff)". Part of the
    // error's vocabulary for hosts that check trigger names; no call of this library gives it.
    InvalidTrigger,
  };

  // `cause`: why git could not be started, when known. The message stays the same whatever it
  // is; the debug form names it.
  // Each factory gives its kind's code (code()); git_failed takes another where the failure has
  // a name of its own.
  // Code GitMissing when git was not found or the cause is not known, SpawnFailed otherwise.
  static TrackedError git_unavailable(std::error_code cause = {});
  // Code GitFailed unless `code` says otherwise (NothingToCommit, PathRefused, AgentBusy,
  // TimedOut, Cancelled, StoreDamaged).
  static TrackedError git_failed(std::string text, ErrorCode code = ErrorCode::GitFailed) {
    return {Kind::GitFailed, std::move(text), code};
  }
  static TrackedError io(std::error_code error);    // code Io
  static TrackedError invalid_id(std::string id) {  // code InvalidId
    return {Kind::InvalidId, std::move(id), ErrorCode::InvalidId};
  }
  static TrackedError worktree_failed(std::string text) {  // code WorktreeFailed
    return {Kind::WorktreeFailed, std::move(text), ErrorCode::WorktreeFailed};
  }
  static TrackedError invalid_trigger(std::string name) {  // code InvalidTrigger
    return {Kind::InvalidTrigger, std::move(name), ErrorCode::InvalidTrigger};
  }

  Kind kind() const noexcept { return kind_; }
  // What a host branches on: finer than the kind (a GitFailed may be NothingToCommit, AgentBusy,
  // TimedOut, ...), and stable where texts are not. Never Ok.
  ErrorCode code() const noexcept { return code_; }
  // The payload of the text kinds; empty for GitUnavailable and Io.
  const std::string& text() const noexcept { return text_; }
  // The payload of Io, and the cause of GitUnavailable when known (say EMFILE, out of
  // descriptors, or EAGAIN, out of processes); empty for the other kinds.
  std::error_code io_error() const noexcept { return io_error_; }

  // The message form, shown to people (for example in the library's warnings).
  std::string message() const;
  // The debug form: the case name, and its payload in parentheses, texts in quoted form, e.g.
  // InvalidId("a b"), GitFailed("fatal: ...\n") or GitUnavailable(system:24, "Too many open
  // files"); a bare GitUnavailable when the cause is not known.
  std::string debug() const;

 private:
  TrackedError(Kind kind, std::string text, ErrorCode code)
      : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  ErrorCode code_;
  std::string text_;
  std::error_code io_error_;
};

// GitUnavailable (after the one-time warning on standard error) for SpawnFailed, code
// GitMissing or SpawnFailed; GitFailed "git timed out", code TimedOut, for TimedOut; GitFailed
// with git's standard error, unchanged, code GitFailed, for NonZeroExit; Io for Io; GitFailed
// "git cancelled", code Cancelled, for Cancelled. The code is always error.code().
// Never fails; does not block.
ORV_TRACKED_API TrackedError tracked_error_from_git(const GitRunError& error);

// Writes "WARNING: git unavailable — tracked-dir not versioned (commune/signoff still
// functional)" to standard error, once per process (one atomic flag for the whole library).
// Never fails; does not block (one write to standard error).
ORV_TRACKED_API void warn_git_unavailable_once();

// Accepts a non-empty id made only of ASCII letters, digits, '-' and '_'. Otherwise gives
// InvalidId carrying the id unchanged.
// Errors: InvalidId (code InvalidId). Does not block.
ORV_TRACKED_API Result<void, TrackedError> validate_agent_id(std::string_view id);

enum class WorktreeKind {
  Agent,    // <tracked>/agents/<id> on branch "a-<id>"
  Project,  // <tracked>/projects/<id> on branch "p-<id>"
};

// Makes sure the bare seed repository <tracked>/seed exists, creating it with the fixed seed
// commit on first use, and returns its path. Every call ends with the legacy layout migration.
// Errors: GitUnavailable (GitMissing, SpawnFailed), GitFailed (GitFailed; TimedOut, Cancelled;
// AgentBusy when another process holds the store's set-up lock past its wait), Io (Io).
// Blocks: runs git (each run limited), and may wait for the set-up lock.
ORV_TRACKED_API Result<std::filesystem::path, TrackedError> ensure_tracked_repo();

// ensure_worktree_for(Agent, id), then wire_origin on the worktree. Returns the worktree path.
// Errors: as ensure_worktree_for. Blocks as it does.
ORV_TRACKED_API Result<std::filesystem::path, TrackedError> ensure_worktree(std::string_view id);

// Validates the id (before touching the disk), ensures the seed repository, and creates the
// worktree on a new branch from main, re-attaches an existing branch, or salvages a directory
// that was filled before it became a worktree. Clears a stale index.lock of an existing one (in
// the directory of the seed that its `.git` file names; for an agent only while the agent's lock
// is free, since an add of a large payload holds an empty lock for minutes).
// Errors: InvalidId (InvalidId); those of ensure_tracked_repo; WorktreeFailed (WorktreeFailed)
// when git refuses the worktree; GitFailed (TimedOut) "worktree add timed out". Blocks: runs git
// (each run limited), and may wait for the set-up lock.
ORV_TRACKED_API Result<std::filesystem::path, TrackedError> ensure_worktree_for(
    WorktreeKind kind, std::string_view id);

// Removes `lock` when it is a zero-byte file last modified more than 60 seconds ago, and says
// so on standard error. Anything else is left alone.
// Never fails; does not block.
ORV_TRACKED_API void clear_stale_index_lock(const std::filesystem::path& lock);

// Moves the pre-populated directory `worktree` aside, lets git create the worktree in its place
// and moves every entry back on top; rolls back when git refuses. `seed` is the -C argument,
// `relative` the worktree path relative to the seed, `branch` the branch name.
// Errors: WorktreeFailed (WorktreeFailed), and those of a git run (tracked_error_from_git).
// Blocks: runs git (limited) and moves files.
ORV_TRACKED_API Result<std::filesystem::path, TrackedError> salvage_prepopulated_worktree(
    std::string_view seed, std::string_view relative, std::string_view branch,
    const std::filesystem::path& worktree);

// Stages the paths (relative to the worktree, or absolute; literal names, no patterns) with
// one `git add`, and commits exactly them (`git commit --only`) with the fixed identity and the
// message "<message>\n\n<trailer block>". An empty path list commits what is already staged. Each
// git run is limited to `limit` plus an allowance for the size of what it carries (the named files'
// bytes and count) and 2 s for the disk flushes git makes (loose objects, the ref), so that a large
// payload or a busy disk is not stopped as a hang. When the call fails, the index is as it was
// before the call: nothing it staged stays staged. When git's commit made the commit but then
// failed or overran its limit, the call succeeds: the branch has the commit. A failure carries
// git's standard error, else its standard output, else a fixed text ("nothing to commit").
// Errors: GitFailed with code NothingToCommit ("nothing to commit"), PathRefused (a path with a
// NUL byte), TimedOut, Cancelled, or GitFailed (git refused: a path it does not know, ...);
// GitUnavailable (GitMissing, SpawnFailed); Io (Io). Blocks: runs git, each run up to `limit` plus
// the allowance.
ORV_TRACKED_API Result<void, TrackedError> commit_worktree_paths(
    const std::filesystem::path& worktree, const std::vector<std::string>& paths,
    std::string_view message, bool omit_project, std::chrono::nanoseconds limit);

// What a payload commit call may be told beyond the agent, the paths and the message.
struct CommitOptions {
  // The project the commit's stamp describes (Project, Branch, Head-SHA and Head-Subject
  // trailers): a directory in it, relative to the current directory or absolute. Empty: the
  // current directory.
  std::filesystem::path project_dir;
};

// What a payload commit made.
struct CommitOutcome {
  std::string branch;     // "a-<id>"
  std::string commit_id;  // the new commit's full id, as the branch has it after the sync (a
                          // rebase onto commits made elsewhere replays it under a new id)
  std::string subject;    // the first line of the message as stored
  SyncReport sync;        // what the sync after the commit did
};

// Records an agent's payload: ensures its worktree, commits the paths on "a-<id>" (see
// commit_worktree_paths; 500 ms per git run plus 2 s for its disk flushes and the payload's
// allowance), then syncs the branch with the remote when sync is enabled, and tidies the store
// when git's housekeeping is due (`git gc --auto`, never inside the commit's own limit). The
// result is the commit's; the sync's outcome is recorded in settings.json only. The commit and its
// sync hold the agent's lock <tracked>/agents/<id>.lock, so that processes committing for one agent
// take turns; one that cannot have it while a live holder could still need it gives GitFailed
// "another process is committing for agent <id>" and commits nothing. A sync step a killed host
// left half done is finished first (docs/sync.md). With paths named, the commit records exactly
// them: whatever else is staged stays staged and out of it. Errors: those of ensure_worktree and
// commit_worktree_paths; GitFailed with code AgentBusy when the agent's lock cannot be had,
// Cancelled when the host cancels while it waits. A failed sync is no error of the call (see
// CommitOutcome::sync). Blocks: may wait for the agent's lock (as long as a live holder may still
// need it), runs git (each run limited), and syncs (each step limited).
ORV_TRACKED_API Result<void, TrackedError> commit_agent_payload(
    std::string_view id, const std::vector<std::string>& paths, std::string_view message);

// The same, with options, saying what the commit made and what its sync did.
// Errors and blocking: as above.
ORV_TRACKED_API Result<CommitOutcome, TrackedError> commit_agent_payload(
    std::string_view id, const std::vector<std::string>& paths, std::string_view message,
    const CommitOptions& options);

// A file of a payload: its path relative to the agent's worktree, and its whole content.
struct FileContent {
  std::string path;
  std::string bytes;
};

// Writes the files into the agent's worktree and commits them, as commit_agent_payload does,
// all while holding the agent's lock: no sync of another thread or process can set a file aside
// between its writing and its commit. Each file is replaced whole (a temporary file, then a
// rename), its directories created. A path that is absolute, climbs out with "..", passes
// through a symbolic link or names something inside ".git" is refused (GitFailed) before
// anything is written. When the commit fails, the files stay written, uncommitted.
// Errors: those of commit_agent_payload; GitFailed with code PathRefused ("refusing to write
// '<path>': ...") for a refused path; Io (Io) when a file cannot be written. Blocks as
// commit_agent_payload does.
ORV_TRACKED_API Result<CommitOutcome, TrackedError> commit_agent_files(
    std::string_view id, const std::vector<FileContent>& files, std::string_view message,
    const CommitOptions& options = {});

// Syncs the agent's branch now, as after a payload commit (the gate included, unless `options`
// say to run through a back-off), holding the agent's lock as commit_agent_payload does, so
// that it never runs beside a commit for the agent. Ensures the worktree first. Gives what the
// sync did (also recorded in settings.json), the worktree's error, or GitFailed "another process
// is committing for agent <id>" when the lock could not be had.
// Errors: those of ensure_worktree; GitFailed with code AgentBusy or Cancelled, as
// commit_agent_payload. A sync that ran and failed is a report, not an error. Blocks: may wait for
// the agent's lock; each step of the sync is limited.
ORV_TRACKED_API Result<SyncReport, TrackedError> sync_agent_branch(std::string_view id,
                                                                   const SyncOptions& options = {});

// One agent's sync state: its own record (failures of its branch alone, which gate only this
// agent) and how many of its commits the remote lacks. The store-wide record of the remote's
// failures is in settings.json (load_sync_settings).
struct AgentSyncState {
  std::string agent;
  std::optional<std::string> last_success_ts;  // the last sync that reached the remote (within
                                               // a minute: it is rewritten at most that often)
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;  // this agent's back-off
  // Commits on a-<id> that origin/a-<id> lacks (every commit when the branch was never pushed);
  // nothing when git cannot tell.
  std::optional<std::uint64_t> unpushed;
};

// The agent's sync state. Runs no git beyond one local count (500 ms). InvalidId for a bad id;
// WorktreeFailed when the agent has no worktree.
// Errors: InvalidId (InvalidId), WorktreeFailed (WorktreeFailed). Blocks: one local git run
// (500 ms at most).
ORV_TRACKED_API Result<AgentSyncState, TrackedError> agent_sync_state(std::string_view id);

// The ids of the agents that have a worktree below <tracked>/agents, sorted. Entries that are
// not an agent's worktree (the agents' lock and sync record files, a stray file, a directory
// without .git, a name that is no valid id) are left out. Runs no git. Io when the directory
// exists but cannot be listed.
// Errors: Io (Io). Does not block beyond reading the directory.
ORV_TRACKED_API Result<std::vector<std::string>, TrackedError> agent_ids();

// Whether <tracked>/agents/<id> is a worktree (a directory holding .git). The id is not
// validated: call validate_agent_id first.
// Never fails; does not block.
ORV_TRACKED_API bool agent_has_worktree(std::string_view id);

// What sync_pending_agents did for one agent.
struct AgentSyncOutcome {
  std::string agent;
  Result<SyncReport, TrackedError> report;
};

// Syncs every agent that has commits the remote lacks or a failure on its own record (a runtime
// restarting after an outage calls this once), each agent once, one after the other in id
// order (agent_ids), as sync_agent_branch does. Agents with nothing pending are not synced and
// not listed; one whose count git cannot give is synced. Once a sync in the call fails for the
// remote as a whole (FailureScope::Remote), `ignore_backoff` no longer applies to the agents
// after it: the back-off that failure set holds them back (their gate says so) instead of each
// meeting the same failure. A sync that the host cancelled (cancel_git_runs) is the last one
// tried and listed. Io when the agents' directory cannot be listed.
// Errors: Io (Io); each agent's own outcome carries the errors of sync_agent_branch. Blocks: as
// sync_agent_branch, once per pending agent.
ORV_TRACKED_API Result<std::vector<AgentSyncOutcome>, TrackedError> sync_pending_agents(
    const SyncOptions& options = {});

// What point_origin_at did.
struct OriginChange {
  enum class Kind {
    NoStore,    // there is no seed repository yet: each worktree gets origin when it is made
    Unchanged,  // origin already had the URL
    Moved,      // origin had another URL, now replaced
    Added,      // there was no origin; it was added
  };
  Kind kind = Kind::NoStore;
  std::optional<std::string> previous_url;  // Moved: the URL replaced
};

// Points the remote `origin` of the seed repository, and with it every agent's worktree, at
// `url`, adding it when missing. wire_origin never changes an existing origin, so a runtime that
// changes remote_url in settings.json (update_sync_settings) calls this too, or its syncs go on
// reaching the old remote. The URL is passed after "--", so one that begins with '-' is a value.
// Takes the store's set-up lock. GitUnavailable or GitFailed when git cannot do it.
// Errors: GitUnavailable (GitMissing, SpawnFailed), GitFailed (GitFailed, TimedOut, Cancelled,
// AgentBusy for the set-up lock). Blocks: a few local git runs, and may wait for the set-up lock.
ORV_TRACKED_API Result<OriginChange, TrackedError> point_origin_at(const std::string& url);

// Moves agents kept in the legacy flat layout (<tracked>/<agent>.md, .log, -memformat.xml) into
// their worktrees and commits them; removes a stray <tracked>/.git. Returns the number of agents
// committed. Re-entrant calls on the same thread return 0 at once.
// Errors: Io (Io), and those of the commits it makes. Blocks: moves files and runs git.
ORV_TRACKED_API Result<std::uint32_t, TrackedError> migrate_legacy_layout(bool orphan_recovery);

struct MachineHistoryEntry {
  std::string name;
  std::string first_seen;
  std::string last_seen;
  bool operator==(const MachineHistoryEntry&) const = default;
};

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;
  std::string first_seen;
  std::string last_seen;
  bool operator==(const ProjectHistoryEntry&) const = default;
};

// The content of an agent's info.json.
struct AgentInfo {
  std::string agent_id;
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  std::vector<MachineHistoryEntry> machine_history;
  std::vector<ProjectHistoryEntry> project_history;
  bool operator==(const AgentInfo&) const = default;
};

// A fresh record for the agent, built from its legacy record <owlery>/<id>/info.json when that
// can be read. Never fails.
// Never fails; does not block beyond reading one file.
ORV_TRACKED_API AgentInfo build_agent_info(std::string_view id);

// The project entries that can be read from the text of a legacy `project_history` JSON array,
// in order; a bare string is a project name first and last seen at `timestamp`. Elements that
// do not read are skipped; text that is not a JSON array gives none.
// Never fails; does not block.
ORV_TRACKED_API std::vector<ProjectHistoryEntry> read_project_history(std::string_view json_array,
                                                                      std::string_view timestamp);

// The compact JSON encoding of info.json (no white space between tokens, no final line feed).
// Invalid UTF-8 in a field is written as U+FFFD.
// Never fails; does not block.
ORV_TRACKED_API std::string encode_agent_info(const AgentInfo& info);

// Writes `bytes` to a fresh, randomly named file beside `path` (created exclusively, never
// through a link), flushes it to the disk, renames it over `path` and flushes the directory, so
// that a reader, a crash or a power cut sees the old file or the new one. A symbolic link at
// `path` is replaced, not written through. On failure the temporary file is removed and `path`
// is untouched. (The first form of this call used the fixed name "<path>.tmp", which a link
// planted there by whoever can write the directory would have led elsewhere.)
// Errors: the system's error (a std::error_code, not an ErrorCode). Blocks on the disk only.
ORV_TRACKED_API Result<void, std::error_code> write_file_atomically(
    const std::filesystem::path& path, std::string_view bytes);

}  // namespace orv
