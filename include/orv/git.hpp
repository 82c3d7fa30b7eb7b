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
  };

  static GitRunError spawn_failed() { return GitRunError(Kind::SpawnFailed); }
  static GitRunError timed_out() { return GitRunError(Kind::TimedOut); }
  static GitRunError non_zero_exit(std::string stderr_text, int exit_code = 1);
  static GitRunError io(std::error_code error);

  Kind kind() const noexcept { return kind_; }
  // NonZeroExit: git's complete standard error, decoded as UTF-8 with invalid sequences
  // replaced by U+FFFD, not trimmed. Empty for the other kinds.
  const std::string& stderr_text() const noexcept { return stderr_text_; }
  // NonZeroExit: the exit code (128 + signal for a child killed by a signal on POSIX).
  int exit_code() const noexcept { return exit_code_; }
  // Io: the error. Empty for the other kinds.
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
ORV_TRACKED_API Result<std::string, GitRunError> run_git(const std::vector<std::string>& args,
                                                         std::optional<std::string_view> input,
                                                         std::chrono::nanoseconds limit);

// Best-effort query: runs `git -C <dir> <args...>` with the null device as standard input
// and standard error. Gives the trimmed standard output when git exits with 0 within `limit`
// and its output is valid UTF-8; nothing otherwise. Never fails.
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

// COMPUTERNAME when set, valid and not empty; else the output of `hostname`; else "unknown".
ORV_TRACKED_API std::string machine_name();

// Gathers the context of the process's current directory with four git queries of at most
// 500 ms each. Never fails. Prints a one-time warning (once per process) when the project's
// HEAD cannot be read.
ORV_TRACKED_API StampContext collect_stamp_context();

// The trailer block: "Machine: ...", "Project: ..." (unless omit_project), then "Branch: ",
// "Head-SHA: " and "Head-Subject: " lines for the fields present, joined by line feeds, with
// no line feed at the end. Each value passes through trailer_value first.
ORV_TRACKED_API std::string commit_trailers(const StampContext& context, bool omit_project);

// The text up to its first line feed (a carriage return before it dropped too), with trailing
// Unicode White_Space removed. Leading white space stays. Invalid UTF-8 becomes U+FFFD.
ORV_TRACKED_API std::string trailer_value(std::string_view text);

}  // namespace orv
