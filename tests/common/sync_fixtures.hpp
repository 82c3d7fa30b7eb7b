// Fixtures of the sync_post_commit integration test: the serial guard, the git probe, the
// isolated home, the fake remote and the test's own git helpers.
//
// A fixture that cannot do its job throws FixtureFailure with the exact message the test must
// fail with; the test's serial wrapper turns it into a test failure.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv::fixtures {

class FixtureFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `body` while holding the process-wide exclusive lock named `key` (tests marked serial
// with the same key exclude each other; the default key is the empty name). The lock is
// released when the body returns or fails. FixtureFailure and the library's FatalError become
// test failures carrying their message.
void run_serial(const std::function<void()>& body, std::string_view key = "");

// Whether `git --version` starts and exits with code 0.
bool git_available();

// A fresh, uniquely named directory under the system's temporary directory (its name is ".tmp"
// followed by random characters), removed with everything below it on destruction; removal
// errors are ignored.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points ORV_HOME at a directory for its lifetime. The previous value is restored afterwards,
// or the variable removed when it was unset or not valid text.
class HomeGuard {
 public:
  explicit HomeGuard(const std::filesystem::path& home);
  ~HomeGuard() noexcept(false);
  HomeGuard(const HomeGuard&) = delete;
  HomeGuard& operator=(const HomeGuard&) = delete;

  const std::optional<std::string>& previous() const { return previous_; }

 private:
  std::optional<std::string> previous_;
};

// The captured result of a git run.
struct GitOutput {
  int exit_code = -1;
  std::string out;  // raw bytes
  std::string err;  // raw bytes
};

// Creates the directory and a bare repository in it (with main as its initial branch when git
// knows the option).
void init_bare_remote(const std::filesystem::path& dir);

// Runs `git -C <dir> <args...>` to completion and returns what it printed, whatever its exit
// code. Only a git that cannot be started fails.
GitOutput git_in(const std::filesystem::path& dir, const std::vector<std::string>& args);

// The one-line log of branch a-quill in the remote; empty text when git reports failure.
std::string remote_branch_log(const std::filesystem::path& remote);

// The text the remote is configured with: the path as text, backslashes made forward slashes.
std::string remote_url_text(const std::filesystem::path& remote);

// Standard output decoded as text, invalid sequences replaced.
std::string decoded(const std::string& bytes);

}  // namespace orv::fixtures
