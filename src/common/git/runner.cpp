/*
 * Turns a `GitCall` into a child process and its result into text or a `GitRunError`.
 * `prepare_git_request` builds the command line and environment, `run_git_raw` runs it, and
 * `git_outcome` judges what came back; `run_git` is the public way through all three.
 * `git_output_in` shares only the preparation and reduces every failure to nothing. Cancelling and
 * resuming are passed on to the platform layer, which holds that state.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/durability.hpp"
#include "common/git/child_env.hpp"
#include "orv/git.hpp"
#include "platform/cancellation.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

namespace orv {

GitRunError GitRunError::non_zero_exit(std::string stderr_text, int exit_code) {
  GitRunError e(Kind::NonZeroExit);
  e.stderr_text_ = std::move(stderr_text);
  e.exit_code_ = exit_code;
  return e;
}

GitRunError GitRunError::spawn_failed(std::error_code cause) {
  GitRunError e(Kind::SpawnFailed);
  e.io_error_ = cause;
  return e;
}

GitRunError GitRunError::io(std::error_code error) {
  GitRunError e(Kind::Io);
  e.io_error_ = error;
  return e;
}

ErrorCode GitRunError::code() const noexcept {
  switch (kind_) {
    case Kind::SpawnFailed:
      // A failed start with no system error recorded counts as git missing, just like one whose
      // error says the program was not found.
      return !io_error_ || platform::program_not_found(io_error_) ? ErrorCode::GitMissing
                                                                  : ErrorCode::SpawnFailed;
    case Kind::TimedOut:
      return ErrorCode::TimedOut;
    case Kind::NonZeroExit:
      return ErrorCode::GitFailed;
    case Kind::Io:
      return ErrorCode::Io;
    case Kind::Cancelled:
      return ErrorCode::Cancelled;
  }
  return ErrorCode::GitFailed;
}

std::string GitRunError::debug() const {
  switch (kind_) {
    case Kind::SpawnFailed:
      return io_error_ ? "SpawnFailed(" + text::quoted(io_error_.message()) + ")" : "SpawnFailed";
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::NonZeroExit:
      return "NonZeroExit(" + std::to_string(exit_code_) + ", " + text::quoted(stderr_text_) + ")";
    case Kind::Io:
      return "Io(" + text::quoted(io_error_.message()) + ")";
    case Kind::Cancelled:
      return "Cancelled";
  }
  return "Unknown";
}

namespace detail {
namespace {}  // namespace

// Expects a fresh `request`: the arguments and overrides are replaced, but the removed names are
// appended to whatever is there. The call's `input` is not handled here; `run_git_raw` copies it.
void prepare_git_request(platform::ProcessSpec& request, const GitCall& call) {
  request.program = "git";
  request.limit = call.limit;
  request.outlives_cancellation = call.outlives_cancellation;
  for (auto name : kRepositoryVariables)
    request.env_removed.emplace_back(name);
  for (auto name : kIdentityVariables)
    request.env_removed.emplace_back(name);
  for (auto name : kPathspecVariables)
    request.env_removed.emplace_back(name);
  request.env_overrides = {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};
  for (const auto& entry : call.env)
    request.env_overrides.push_back(entry);

  // Settings on git's command line are read after every configuration file and after what a
  // caller passes in the environment (GIT_CONFIG_COUNT, or GIT_CONFIG_PARAMETERS from a git
  // that started the host), so the ones the library needs hold whatever the user configured.
  request.args.clear();
  // Each setting becomes two arguments, so `gc.auto` and `0` give `-c` and `gc.auto=0`.
  const auto setting = [&request](const std::string& key, const std::string& value) {
    request.args.push_back("-c");
    request.args.push_back(key + "=" + value);
  };
  if (durable_writes()) {
    for (const auto& [key, value] : durable_git_settings())
      setting(key, value);
  }
#ifdef _WIN32
  // Git for Windows refuses worktree files whose path passes 260 characters unless told that the
  // system takes longer ones: a deep payload file, or any file below a long home.
  setting("core.longpaths", "true");
#endif
  if (call.without_housekeeping) {
    setting("maintenance.auto", "false");
    setting("gc.auto", "0");
  }
  // Added after the library's own settings because git lets the last `-c` for a key win: a call
  // can override any of the defaults above.
  for (const auto& [key, value] : call.config)
    setting(key, value);
  // The subcommand has to follow every `-c`, since git takes its global options only before the
  // command's name.
  request.args.insert(request.args.end(), call.args.begin(), call.args.end());
}

// A run that timed out or exited non-zero still counts as a success here, so callers must look at
// `timed_out` and `exit_code` themselves or pass the output to `git_outcome`.
Result<platform::ProcessOutput, GitRunError> run_git_raw(const GitCall& call) {
  platform::ProcessSpec request;
  prepare_git_request(request, call);
  if (call.input) request.input = std::string(*call.input);
  auto run = platform::run_process(request);
  if (!run) {
    switch (run.error().kind) {
      case platform::ProcessFailure::Kind::kSpawnFailed:
        return unexpected(GitRunError::spawn_failed(run.error().error));
      case platform::ProcessFailure::Kind::kCancelled:
        return unexpected(GitRunError::cancelled());
      case platform::ProcessFailure::Kind::kIo:
        break;
    }
    return unexpected(GitRunError::io(run.error().error));
  }
  return std::move(*run);
}

Result<std::string, GitRunError> git_outcome(const platform::ProcessOutput& run) {
  // Checked before the exit code, so a run that hit its limit is reported as TimedOut whatever
  // code it ended with.
  if (run.timed_out) return unexpected(GitRunError::timed_out());
  if (run.exit_code != 0) {
    return unexpected(GitRunError::non_zero_exit(text::decode_lossy(run.err), run.exit_code));
  }
  return std::string(text::trim(text::decode_lossy(run.out)));
}

Result<std::string, GitRunError> run_git_call(const GitCall& call) {
  auto run = run_git_raw(call);
  if (!run) return unexpected(std::move(run).error());
  return git_outcome(*run);
}

}  // namespace detail

Result<std::string, GitRunError> run_git(const std::vector<std::string>& args,
                                         std::optional<std::string_view> input,
                                         std::chrono::nanoseconds limit) {
  // The fields left out keep their defaults: no extra variables or settings, housekeeping left on,
  // and the run subject to cancellation.
  return detail::run_git_call({.args = args, .input = input, .limit = limit});
}

void cancel_git_runs() noexcept {
  platform::cancel_all_runs();
}

void resume_git_runs() {
  platform::resume_all_runs();
}

// Remembers the platform's cancel count at this moment, so that `cancelled()` asks about what
// happened after the scope began and not about earlier cancels.
CancelScope::CancelScope() noexcept : mark_(platform::cancel_mark().cancels) {}

// Resumes whether or not this scope cancelled anything, through the same platform call as
// `resume_git_runs`.
CancelScope::~CancelScope() {
  platform::resume_all_runs();
}

// Uses the same platform call as `cancel_git_runs`, so it is not limited to runs started within
// this scope.
void CancelScope::cancel() noexcept {
  platform::cancel_all_runs();
}

bool CancelScope::cancelled() const noexcept {
  return platform::cancelled_since({mark_});
}

std::optional<std::string> git_output_in(const std::filesystem::path& dir,
                                         const std::vector<std::string>& args,
                                         std::chrono::nanoseconds limit) {
  platform::ProcessSpec request;
  // The call carries no arguments, so the request holds only the `-c` settings at this point; `-C`
  // and the directory can then go in ahead of the subcommand.
  detail::prepare_git_request(request, {.limit = limit});
  request.args.reserve(args.size() + 2);
  request.args.push_back("-C");
  // The directory reaches git as the platform spells it (on POSIX, its exact bytes).
#ifdef _WIN32
  request.args.push_back(platform::path_to_utf8_lossy(dir));
#else
  request.args.push_back(dir.native());
#endif
  request.args.insert(request.args.end(), args.begin(), args.end());
  // The caller learns only that there is no answer, never why, so git's messages need not be kept.
  request.err = platform::Capture::kDiscard;

  auto run = platform::run_process(request);
  if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
  // Unlike `git_outcome`, this refuses output that is not valid UTF-8 instead of decoding it
  // lossily: a path or name with replaced characters would point at something else. A successful
  // run that prints nothing gives an empty string, not nothing.
  if (!text::is_valid_utf8(run->out)) return std::nullopt;
  return std::string(text::trim(run->out));
}

}  // namespace orv
