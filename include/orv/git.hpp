// Running git with a time limit, and the stamp that every payload commit carries.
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
#include "orv/result.hpp"

namespace orv {

// Why a git run failed.
class ORV_TRACKED_API GitRunError {
 public:
  enum class Kind {
    SpawnFailed,  // git could not be started (for example, not on the search path)
    TimedOut,     // the time limit passed and git was stopped
    NonZeroExit,  // git ran to completion and exited with a code other than 0
    Io,           // waiting for git or collecting its output failed
    Cancelled,    // cancel_git_runs() was called: git was stopped, or never started
  };

  // `cause`: why git could not be started, when known (no git on the search path, but also no
  // descriptors or processes left: EMFILE, EAGAIN).
  static GitRunError spawn_failed(std::error_code cause = {});
  static GitRunError timed_out() { return GitRunError(Kind::TimedOut); }
  static GitRunError cancelled() { return GitRunError(Kind::Cancelled); }
  static GitRunError non_zero_exit(std::string stderr_text, int exit_code = 1);
  static GitRunError io(std::error_code error);

  Kind kind() const noexcept { return kind_; }
  // The machine-readable code: SpawnFailed gives GitMissing when git was not found (or the
  // cause is not known) and SpawnFailed for any other cause; TimedOut gives TimedOut,
  // NonZeroExit GitFailed, Io Io and Cancelled Cancelled.
  ErrorCode code() const noexcept;
  // NonZeroExit: git's complete standard error, decoded as UTF-8 with invalid sequences
  // replaced by U+FFFD, not trimmed. Empty for the other kinds.
  const std::string& stderr_text() const noexcept { return stderr_text_; }
  // NonZeroExit: the exit code (128 + signal for a child killed by a signal on POSIX).
  int exit_code() const noexcept { return exit_code_; }
  // Io: the error; SpawnFailed: its cause, when known. Empty for the other kinds.
  std::error_code io_error() const noexcept { return io_error_; }

  // A one-line description for logs and test reports, e.g. NonZeroExit(1, "fatal: ...").
  std::string debug() const;

 private:
  explicit GitRunError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string stderr_text_;
  int exit_code_ = 0;
  std::error_code io_error_;
};

// Runs git with `args` (each element one argument; no shell), with `input` as its standard
// input (absent: the null device; present, even empty: a pipe that carries the bytes and then
// reaches end of file), stopping it when `limit` passes. On success gives git's standard
// output, decoded as UTF-8 with invalid sequences replaced by U+FFFD and trimmed of Unicode
// White_Space at both ends. git runs with the caller's environment plus LC_ALL=C (so that
// the English error texts the library looks for are what git prints) and
// GIT_TERMINAL_PROMPT=0 (so that git never waits for a person). On a time-out git and every
// process it started in its process group are stopped and reaped before the call returns.
// git never outlives the calling process: if the process ends while git runs (exits, crashes,
// is killed), git and its process group are stopped at once (POSIX: SIGTERM, 100 ms of grace,
// SIGKILL, sent by a small supervising process the library starts once per process, or, in a
// process that would adopt it as its child, for each stretch of runs less than 200 ms apart;
// Windows: the job that holds git is closed). Fails with Cancelled, without starting git, once
// cancel_git_runs() has been called.
// Errors: GitRunError, code() GitMissing or SpawnFailed, TimedOut, GitFailed (NonZeroExit), Io,
// Cancelled. Blocks: until git ends, `limit` at most (then the grace of the stop).
ORV_TRACKED_API Result<std::string, GitRunError> run_git(const std::vector<std::string>& args,
                                                         std::optional<std::string_view> input,
                                                         std::chrono::nanoseconds limit);

// Cancels every git run of this process until resume_git_runs() is called: each run in flight
// stops its git as a time-out does (the whole process group, SIGTERM, the grace, SIGKILL; on
// Windows the job is ended) and fails with GitRunError::Kind::Cancelled, and every later run
// fails so at once without starting git (so a payload commit in progress fails with
// GitFailed("git cancelled"), code Cancelled, and a cancelled sync step is not recorded as a
// sync failure). Returns at once, without waiting for the runs to stop. Async-signal-safe and
// callable from any thread: meant for an application's SIGINT/SIGTERM handler (or console
// control handler on Windows), which the application installs; the library installs none and
// changes no signal disposition.
ORV_TRACKED_API void cancel_git_runs() noexcept;

// Ends the cancellations cancel_git_runs() made so far: git runs started after it work again
// (a runtime cancels its shutdown phase, then flushes; an interactive host goes on after
// Ctrl-C). Runs that were in flight stay cancelled: it waits for those still stopping (each
// stops within the grace of a time-out; the wait is bounded at 10 s), so it may block briefly.
// A cancellation that comes while it runs is still in force when it returns. Does nothing when
// no cancellation is in force. Never fails. Not async-signal-safe: call it from a thread.
ORV_TRACKED_API void resume_git_runs();

// A scope of cancellable work: when it ends, any cancellation made during it (or before it) is
// ended as by resume_git_runs(), so that the work after it runs again. The host triggers the
// cancellation with cancel_git_runs() (or cancel() on the scope), from a signal handler or any
// thread. One scope at a time is meant: cancellation is process-wide, and the first scope to end
// resumes for all.
class ORV_TRACKED_API CancelScope {
 public:
  CancelScope() noexcept;
  // Resumes (resume_git_runs()); may block briefly, as it does.
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // cancel_git_runs(). Async-signal-safe.
  static void cancel() noexcept;
  // Whether a cancellation was in force when the scope began or has been made since.
  // Async-signal-safe.
  bool cancelled() const noexcept;

 private:
  std::uint64_t mark_;
};

// Best-effort query: runs `git -C <dir> <args...>` with the null device as standard input
// and standard error. Gives the trimmed standard output when git exits with 0 within `limit`
// and its output is valid UTF-8; nothing otherwise. Never fails.
// Blocks: `limit` at most.
ORV_TRACKED_API std::optional<std::string> git_output_in(const std::filesystem::path& dir,
                                                         const std::vector<std::string>& args,
                                                         std::chrono::nanoseconds limit);

// What a payload commit records about where it was made.
struct StampContext {
  std::string machine;                      // machine_name()
  std::string project;                      // the current project's name; never empty
  std::optional<std::string> branch;        // the project's current branch ("HEAD" detached)
  std::optional<std::string> head_sha;      // the project's HEAD commit id
  std::optional<std::string> head_subject;  // its subject, cut to 72 characters + "…"
};

// COMPUTERNAME when set, valid and not empty; else the system's host name (what the `hostname`
// program prints, asked of the system directly); else the output of `hostname`; else "unknown".
// Never fails. May block briefly: runs `hostname` when the system cannot say (limited).
ORV_TRACKED_API std::string machine_name();

// Gathers the context of the process's current directory with four git queries of at most
// 500 ms each. Never fails. Prints a one-time warning (once per process) when the project's
// HEAD cannot be read.
// Blocks: up to four git runs of 500 ms.
ORV_TRACKED_API StampContext collect_stamp_context();

// The same for the project in `project_dir` (relative: to the current directory) instead of the
// current directory; for a host, such as a daemon, whose current directory is not the project it
// records for. The project's repository is found from the directory alone: git's repository
// variables (GIT_DIR, GIT_WORK_TREE, ...) in the environment are not used.
// Never fails. Blocks as above.
ORV_TRACKED_API StampContext collect_stamp_context(const std::filesystem::path& project_dir);

// The trailer block: "Machine: ...", "Project: ..." (unless omit_project), then "Branch: ",
// "Head-SHA: " and "Head-Subject: " lines for the fields present, joined by line feeds, with
// no line feed at the end. Each value passes through trailer_value first.
// Never fails; does not block.
ORV_TRACKED_API std::string commit_trailers(const StampContext& context, bool omit_project);

// The text up to its first line feed (a carriage return before it dropped too), with trailing
// Unicode White_Space removed. Leading white space stays. Invalid UTF-8 becomes U+FFFD.
// Never fails; does not block.
ORV_TRACKED_API std::string trailer_value(std::string_view text);

}  // namespace orv
