// The integration test: with remote sync enabled, an agent's payload commits reach the remote on
// the agent's branch, and the failure accounting stays clean. Runs against a bare repository in
// a fresh temporary home; needs git on the search path and skips (passing) without it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/sync_fixtures.hpp"
#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

using namespace orv::fixtures;

constexpr const char* kAgent = "quill";

// None, or Some("text") with the text in quoted form.
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + text::quoted(*text) + ")" : "None";
}

void write_payload(const std::filesystem::path& file, std::string_view contents) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  out.close();
  if (!out) throw FixtureFailure("cannot write " + file.string() + ": " + std::strerror(errno));
}

// Lines end at a line feed (a carriage return before it is not part of the line); a last line
// without one counts; the empty rest after a final line feed does not.
std::size_t count_lines_containing(const std::string& log, std::string_view needle) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    std::string_view line(log.data() + start,
                          (end == std::string::npos ? log.size() : end) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(needle) != std::string_view::npos) ++count;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return count;
}

void sync_post_commit_updates_remote() {
  if (!git_available()) {
    std::fputs("skip sync_post_commit_updates_remote: git not on PATH\n", stderr);
    return;
  }
  TempDir tmp;
  HomeGuard home(tmp.path());
  const auto remote = tmp.path() / "fake-remote.git";
  init_bare_remote(remote);
  const std::string remote_url = remote_url_text(remote);

  // 1. Enable sync with the fake remote.
  SyncSettings enabled;
  enabled.state = SyncState::Enabled;
  enabled.remote_url = remote_url;
  if (auto saved = save_sync_settings(enabled); !saved) FAIL() << saved.error().message();

  // 2-3. The worktree, with origin wired to the remote.
  auto worktree = ensure_worktree(kAgent);
  if (!worktree) FAIL() << "ensure worktree: " << worktree.error().debug();
  const std::string remotes = decoded(git_in(*worktree, {"remote", "-v"}).out);
  if (remotes.find("origin") == std::string::npos ||
      remotes.find(remote_url) == std::string::npos) {
    FAIL() << "Enabled state must wire origin = remote_url on the worktree; got: " << remotes;
  }

  // 4-7. The first payload reaches the remote, which had no branch a-quill yet.
  write_payload(*worktree / "test.md", "phase 35 test\n");
  if (auto committed = commit_agent_payload(kAgent, {"test.md"}, "phase 35 test"); !committed) {
    FAIL() << "commit_agent_payload must succeed: " << committed.error().debug();
  }
  const std::string local_log = decoded(git_in(*worktree, {"log", "-1", "--oneline"}).out);
  if (local_log.find("phase 35 test") == std::string::npos) {
    FAIL() << "payload must be committed locally; got: " << local_log;
  }
  const std::string first_log = remote_branch_log(remote);
  if (first_log.find("phase 35 test") == std::string::npos) {
    FAIL() << "fake remote a-quill must show the pushed commit; got: " << first_log;
  }

  // 8. The sync's success left the failure accounting clean.
  SyncSettings after_first = load_sync_settings();
  ASSERT_EQ(after_first.consecutive_failures, 0u)
      << "successful post-commit sync must leave consecutive_failures at 0; reason="
      << debug_optional(after_first.last_failure_reason);
  if (after_first.last_failure_ts) FAIL() << "last_failure_ts must be None";
  if (after_first.last_failure_reason) FAIL() << "last_failure_reason must be None";

  // 9-12. The second payload is fetched, rebased and pushed on top of the first.
  write_payload(*worktree / "test.md", "phase 35 test v2\n");
  if (auto committed = commit_agent_payload(kAgent, {"test.md"}, "phase 35 test v2"); !committed) {
    FAIL() << "second commit_agent_payload must succeed: " << committed.error().debug();
  }
  const std::string second_log = remote_branch_log(remote);
  if (second_log.find("phase 35 test v2") == std::string::npos) {
    FAIL() << "fake remote a-quill must show the SECOND pushed commit; got: " << second_log;
  }
  const std::size_t matching = count_lines_containing(second_log, "phase 35 test");
  if (matching < 2) {
    FAIL() << "remote a-quill must carry both payload commits; got " << matching
           << " matching lines in: " << second_log;
  }

  // 13. Still clean.
  SyncSettings after_second = load_sync_settings();
  ASSERT_EQ(after_second.consecutive_failures, 0u)
      << "second sync must also leave counters clean; reason="
      << debug_optional(after_second.last_failure_reason);
}

TEST(integration, sync_post_commit_updates_remote) {
  run_serial(sync_post_commit_updates_remote);
}

}  // namespace
}  // namespace orv
