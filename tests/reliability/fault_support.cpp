/*
 * Builds the shell text of a fake git and the synced home that the fault tests run against. A
 * script body names the step of the call, runs the test's actions, then hands over to the real
 * git. The fixture makes a bare remote, enables sync against it and opens the worktree; tests then
 * commit there and compare the logs of both sides.
 */
#include "reliability/fault_support.hpp"

#include <algorithm>
#include <fstream>

namespace orv::reliability {

std::string step_of_call_sh() {
  return testing::git_command_sh() +
         "step=$cmd\n"
         "if [ \"$step\" = rebase ]; then\n"
         "  for arg in \"$@\"; do [ \"$arg\" = --abort ] && step=rebase-abort; done\n"
         "fi\n";
}

// The closing exec is reached only when `actions` neither exits nor execs first.
std::string fake_git_body(std::string_view actions) {
  std::string body = step_of_call_sh();
  body += actions;
  // Without this newline the exec would join the last action's line.
  if (!body.empty() && body.back() != '\n') body += '\n';
  body += "exec \"$REAL_GIT\" \"$@\"\n";
  return body;
}

std::string sh_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string script_path(const std::filesystem::path& path) {
  std::string text = testing::path_text(path);
#ifdef _WIN32
  std::replace(text.begin(), text.end(), '\\', '/');
  // Under Wine, Z:\tmp\x is /tmp/x once the slashes are turned and the two drive characters
  // dropped.
  if (testing::running_under_wine() && text.size() > 2 && (text[0] == 'Z' || text[0] == 'z') &&
      text[1] == ':') {
    text.erase(0, 2);
  }
#endif
  return text;
}

void SyncedHome::SetUp() {
  remote_ = home_ / "remote.git";
  testing::git({"init", "-q", "--bare", testing::path_text(remote_)});
  // Saves the path in remote_, which must be set by now.
  enable_sync();
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  worktree_ = *worktree;
}

Result<void, TrackedError> SyncedHome::commit(const std::string& name, const std::string& message) {
  // The content follows the message, so repeating both name and message leaves the file unchanged.
  testing::write_file(worktree_ / name, message + "\n");
  return commit_agent_payload("quill", {name}, message);
}

void SyncedHome::commit_ok(const std::string& name, const std::string& message) {
  auto committed = commit(name, message);
  // A failed ASSERT returns from this helper only; the calling test runs on.
  ASSERT_TRUE(committed) << message << ": " << committed.error().debug();
}

void SyncedHome::enable_sync() {
  ASSERT_TRUE(testing::save_enabled_sync(testing::path_text(remote_)));
}

std::string SyncedHome::remote_log() const {
  // The closing -- makes git read a-quill as a revision, not as a path.
  auto log = testing::run_command(
      {"git", "-C", testing::path_text(remote_), "log", "--format=%s", "a-quill", "--"});
  return log.exit_code == 0 ? log.out : std::string();
}

std::string SyncedHome::branch_log() const {
  return testing::run_command(
             {"git", "-C", testing::path_text(worktree_), "log", "--format=%s", "a-quill", "--"})
      .out;
}

std::filesystem::path SyncedHome::git_dir() const {
  return seed() / "worktrees" / "quill";
}

int read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  // Stays 0 when the file cannot be opened or holds no number.
  int pid = 0;
  in >> pid;
  return pid;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  // The steady clock keeps the result unaffected by changes to the system time.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace orv::reliability
