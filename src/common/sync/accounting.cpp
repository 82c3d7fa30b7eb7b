// How each sync command went, as the stored record keeps it: a success clears the failure
// fields, a remote that says the repository does not exist stops syncing, any other failure is
// counted and delays the next sync.
#include <array>
#include <string>
#include <string_view>

#include "common/settings_internal.hpp"
#include "common/sync/sync_internal.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

// The words with which remotes (git hosts, HTTP servers) say the repository does not exist.
constexpr std::array<std::string_view, 4> kRemoteNotFound = {
    "Repository not found", "remote: Repository", "HTTP 404", "404 Not Found"};

}  // namespace

bool detail::says_remote_not_found(const GitRunError& error) {
  if (error.kind() != GitRunError::Kind::NonZeroExit) return false;
  for (auto pattern : kRemoteNotFound) {
    if (error.stderr_text().find(pattern) != std::string::npos) return true;
  }
  return false;
}

std::string detail::failure_reason(const GitRunError& error) {
  switch (error.kind()) {
    case GitRunError::Kind::SpawnFailed:
      return "spawn-failed";
    case GitRunError::Kind::TimedOut:
      return "timeout";
    case GitRunError::Kind::NonZeroExit: {
      // git's advice ("hint: ... git pull ...") speaks of commands this store never runs.
      std::string kept;
      std::string_view text = error.stderr_text();
      while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol == std::string_view::npos ? eol : eol + 1);
        if (!line.starts_with("hint:")) kept += line;
        text.remove_prefix(line.size());
      }
      return "nonzero: " + std::string(text::trim(kept));
    }
    case GitRunError::Kind::Io:
      return "io: " + error.io_error().message();
    case GitRunError::Kind::Cancelled:
      return "cancelled";  // never recorded (see record_outcome)
  }
  return "unknown";
}

namespace {

// One sync command's outcome, applied to the record.
void apply_sync_outcome(SyncSettings& settings, const Result<std::string, GitRunError>& outcome) {
  const std::string now = now_timestamp();
  if (outcome) {
    settings.consecutive_failures = 0;
    settings.last_failure_ts.reset();
    settings.last_failure_reason.reset();
    settings.next_retry_after_ts.reset();
  } else if (detail::says_remote_not_found(outcome.error())) {
    // Retrying cannot help: stop syncing until someone enables it again.
    settings.state = SyncState::Failing;
    settings.last_failure_reason = "remote-404";
    settings.last_failure_ts = now;
  } else {
    settings.consecutive_failures = detail::saturating_increment(settings.consecutive_failures);
    settings.last_failure_ts = now;
    settings.last_failure_reason = detail::failure_reason(outcome.error());
    settings.next_retry_after_ts =
        add_seconds(now, backoff_seconds(settings.consecutive_failures)).value_or(now);
  }
}

}  // namespace

Result<void, std::error_code> detail::record_outcome(
    const Result<std::string, GitRunError>& outcome) {
  // A cancelled run (a user's Ctrl-C) says nothing about the remote: no failure, no back-off.
  if (!outcome && outcome.error().kind() == GitRunError::Kind::Cancelled) return {};
  // Under the settings lock: hosts recording at the same moment would otherwise overwrite each
  // other's counts, or a state another process has just set.
  return update_sync_settings(
      [&outcome](SyncSettings& settings) { apply_sync_outcome(settings, outcome); });
}

void record_sync_outcome(const Result<std::string, GitRunError>& outcome) {
  (void)detail::record_outcome(outcome);
}

std::int64_t backoff_seconds(std::uint32_t consecutive_failures) noexcept {
  switch (consecutive_failures) {
    case 0:
    case 1:
      return 60;
    case 2:
      return 300;
    case 3:
      return 900;
    case 4:
      return 3600;
    case 5:
      return 21600;
    default:
      return 86400;
  }
}

}  // namespace orv
