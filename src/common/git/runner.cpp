#include <string>
#include <utility>
#include <vector>

#include "common/git/child_env.hpp"
#include "orv/git.hpp"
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

GitRunError GitRunError::io(std::error_code error) {
  GitRunError e(Kind::Io);
  e.io_error_ = error;
  return e;
}

std::string GitRunError::debug() const {
  switch (kind_) {
    case Kind::SpawnFailed:
      return "SpawnFailed";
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

Result<std::string, GitRunError> run_git(const std::vector<std::string>& args,
                                         std::optional<std::string_view> input,
                                         std::chrono::nanoseconds limit) {
  return detail::run_git_with_env(args, input, limit, {});
}

Result<std::string, GitRunError> detail::run_git_with_env(
    const std::vector<std::string>& args, std::optional<std::string_view> input,
    std::chrono::nanoseconds limit, std::vector<std::pair<std::string, std::string>> extra_env) {
  platform::ProcessSpec request;
  request.program = "git";
  request.args = args;
  if (input) request.input = std::string(*input);
  request.env_overrides = detail::git_child_environment();
  for (auto& entry : extra_env)
    request.env_overrides.push_back(std::move(entry));
  request.limit = limit;

  auto run = platform::run_process(request);
  if (!run) {
    switch (run.error().kind) {
      case platform::ProcessFailure::Kind::kSpawnFailed:
        return unexpected(GitRunError::spawn_failed());
      case platform::ProcessFailure::Kind::kCancelled:
        return unexpected(GitRunError::cancelled());
      case platform::ProcessFailure::Kind::kIo:
        break;
    }
    return unexpected(GitRunError::io(run.error().error));
  }
  if (run->timed_out) return unexpected(GitRunError::timed_out());
  if (run->exit_code != 0) {
    return unexpected(GitRunError::non_zero_exit(text::decode_lossy(run->err), run->exit_code));
  }
  return std::string(text::trim(text::decode_lossy(run->out)));
}

void cancel_git_runs() noexcept {
  platform::cancel_all_runs();
}

std::optional<std::string> git_output_in(const std::filesystem::path& dir,
                                         const std::vector<std::string>& args,
                                         std::chrono::nanoseconds limit) {
  platform::ProcessSpec request;
  request.program = "git";
  request.args.reserve(args.size() + 2);
  request.args.push_back("-C");
  // The directory reaches git as the platform spells it (on POSIX, its exact bytes).
#ifdef _WIN32
  request.args.push_back(platform::path_to_utf8_lossy(dir));
#else
  request.args.push_back(dir.native());
#endif
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.err = platform::Capture::kDiscard;
  request.env_overrides = detail::git_child_environment();
  request.limit = limit;

  auto run = platform::run_process(request);
  if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
  if (!text::is_valid_utf8(run->out)) return std::nullopt;
  return std::string(text::trim(run->out));
}

}  // namespace orv
