/*
 * Turns failed git runs, file errors and rejected ids into TrackedError values, and those into
 * text. A failed git run enters through tracked_error_from_git, which picks the kind and the finer
 * ErrorCode. The kind selects the wording of message() and debug(), while error_code_name spells
 * the code, so one kind can cover several codes. The one state shared between calls is the flag
 * that limits the git warning to once per process.
 */
#include <atomic>
#include <string>

#include "common/tracked/damage.hpp"
#include "orv/tracked.hpp"
#include "platform/process.hpp"
#include "platform/standard_error.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

// Set once by whichever caller first meets a git that cannot be started.
std::atomic<bool> git_unavailable_warned{false};

const char* case_name(TrackedError::Kind kind) {
  switch (kind) {
    case TrackedError::Kind::GitUnavailable:
      return "GitUnavailable";
    case TrackedError::Kind::GitFailed:
      return "GitFailed";
    case TrackedError::Kind::Io:
      return "Io";
    case TrackedError::Kind::InvalidId:
      return "InvalidId";
    case TrackedError::Kind::WorktreeFailed:
      return "WorktreeFailed";
    case TrackedError::Kind::InvalidTrigger:
      return "InvalidTrigger";
  }
  return "Unknown";
}

// Plain ASCII ranges keep the answer independent of the locale and refuse '/', '.' and the bytes
// of non-ASCII UTF-8, which matters because ids become directory and branch names.
bool is_id_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// There is no default label, so a compiler that checks enum switches can point out a code without
// a name. A value outside the enumerators ends at "unknown".
std::string_view error_code_name(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::Ok:
      return "ok";
    case ErrorCode::GitFailed:
      return "git_failed";
    case ErrorCode::NothingToCommit:
      return "nothing_to_commit";
    case ErrorCode::PathRefused:
      return "path_refused";
    case ErrorCode::AgentBusy:
      return "agent_busy";
    case ErrorCode::TimedOut:
      return "timed_out";
    case ErrorCode::Cancelled:
      return "cancelled";
    case ErrorCode::GitMissing:
      return "git_missing";
    case ErrorCode::SpawnFailed:
      return "spawn_failed";
    case ErrorCode::Io:
      return "io";
    case ErrorCode::InvalidId:
      return "invalid_id";
    case ErrorCode::WorktreeFailed:
      return "worktree_failed";
    case ErrorCode::InvalidTrigger:
      return "invalid_trigger";
    case ErrorCode::StoreDamaged:
      return "store_damaged";
  }
  return "unknown";
}

TrackedError TrackedError::git_unavailable(std::error_code cause) {
  // A zero error_code converts to false, so a failure without a cause counts as git missing.
  const bool missing = !cause || platform::program_not_found(cause);
  TrackedError e(Kind::GitUnavailable, {},
                 missing ? ErrorCode::GitMissing : ErrorCode::SpawnFailed);
  e.io_error_ = cause;
  return e;
}

TrackedError TrackedError::io(std::error_code error) {
  TrackedError e(Kind::Io, {}, ErrorCode::Io);
  e.io_error_ = error;
  return e;
}

std::string TrackedError::message() const {
  switch (kind_) {
    case Kind::GitUnavailable:
      return "git unavailable \u2014 tracked-dir not versioned";
    case Kind::GitFailed:
      return "git failed: " + text_;
    case Kind::Io:
      return "io error: " + io_error_.message();
    case Kind::InvalidId:
      return "invalid id: " + text::quoted(text_) + " (must match [A-Za-z0-9_-]+)";
    case Kind::WorktreeFailed:
      return "worktree add failed: " + text_;
    case Kind::InvalidTrigger:
      return "invalid trigger: " + text::quoted(text_) +
             " (must be one of boot|pulse|commune|signoff)";
  }
  return case_name(kind_);
}

std::string TrackedError::debug() const {
  std::string out = case_name(kind_);
  switch (kind_) {
    case Kind::GitUnavailable:
      // Without a cause only the bare name is printed. With one, the Io format applies: value 2 of
      // the generic category starts "GitUnavailable(generic:2, ".
      if (!io_error_) return out;
      [[fallthrough]];
    case Kind::Io:
      return out + "(" + io_error_.category().name() + ":" + std::to_string(io_error_.value()) +
             ", " + text::quoted(io_error_.message()) + ")";
    default:
      return out + "(" + text::quoted(text_) + ")";
  }
}

void warn_git_unavailable_once() {
  // exchange sets the flag and returns its former value in one step, so of several threads
  // arriving together just one sees false and prints. A separate load and store could let two
  // through.
  if (!git_unavailable_warned.exchange(true)) {
    platform::write_standard_error(
        "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still "
        "functional)\n");
  }
}

TrackedError tracked_error_from_git(const GitRunError& error) {
  switch (error.kind()) {
    case GitRunError::Kind::SpawnFailed:
      warn_git_unavailable_once();
      return TrackedError::git_unavailable(error.io_error());
    case GitRunError::Kind::TimedOut:
      return TrackedError::git_failed("git timed out", ErrorCode::TimedOut);
    case GitRunError::Kind::NonZeroExit:
      // Tested before the general case, so that "error: object file <path> is empty" yields
      // StoreDamaged with repair advice instead of git's raw output.
      if (auto damage = detail::store_damage_in_git_error(error.stderr_text())) {
        return TrackedError::git_failed(std::move(*damage), ErrorCode::StoreDamaged);
      }
      return TrackedError::git_failed(error.stderr_text());
    case GitRunError::Kind::Io:
      return TrackedError::io(error.io_error());
    case GitRunError::Kind::Cancelled:
      return TrackedError::git_failed("git cancelled", ErrorCode::Cancelled);
  }
  return TrackedError::git_failed("unknown git failure");
}

Result<void, TrackedError> validate_agent_id(std::string_view id) {
  // The loop never runs for an empty id, so emptiness has to be ruled out here. Once false, the
  // value stays false: "a.b" fails at the dot, "a-b_1" passes.
  bool valid = !id.empty();
  for (char c : id)
    valid = valid && is_id_character(c);
  if (!valid) return unexpected(TrackedError::invalid_id(std::string(id)));
  return {};
}

}  // namespace orv
