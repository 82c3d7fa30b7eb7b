/*
 * Gives a test its own surroundings: a lock against other tests, a temporary directory, a
 * redirected ORV_HOME and a bare git repository as remote. Setup problems are thrown as
 * FixtureFailure, so helpers need no error results; run_serial catches them at the outside and
 * records them as test failures. The git helpers share one plain runner, which separates a git
 * that did not start from one that exited with an error. The directory and the home variable are
 * undone by destructors, so a guard declared after its directory is restored before that directory
 * goes.
 */
#include "common/sync_fixtures.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>

#include "orv/home.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

namespace orv::fixtures {
namespace {

constexpr const char* kHomeVariable = "ORV_HOME";

// Finds the mutex for a key, creating it on first use. The registry mutex is held only for the
// lookup, so waiting for one key does not block tests that use another.
std::mutex& serial_lock(std::string_view key) {
  // Locks live for the whole process; a map node never moves, so the reference stays valid.
  static std::mutex registry_mutex;
  static std::map<std::string, std::mutex, std::less<>> locks;
  std::lock_guard<std::mutex> guard(registry_mutex);
  return locks[std::string(key)];
}

// Strict conversion for paths handed to git: a lossy one could name a different directory. The
// lossy form serves only the message.
std::string path_text(const std::filesystem::path& path) {
  auto text = platform::path_to_utf8(path);
  if (!text) throw FixtureFailure("path is not valid text: " + platform::path_to_utf8_lossy(path));
  return *text;
}

// The failure arm means that git could not be run. A nonzero exit code arrives as an ordinary
// value, and callers must check it themselves.
Result<platform::ProcessOutput, platform::ProcessFailure> run_git_plainly(
    std::vector<std::string> args) {
  platform::ProcessSpec request;
  request.program = "git";
  request.args = std::move(args);
  return platform::run_process(request);
}

std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  // The bounds are inclusive. The array holds 62 characters and a terminating NUL, so sizeof is 63
  // and the last valid index is 63 - 2 = 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string suffix;
  for (int i = 0; i < 10; ++i)
    suffix.push_back(kAlphabet[pick(device)]);
  return suffix;
}

}  // namespace

void run_serial(const std::function<void()>& body, std::string_view key) {
  // Held until after the catch blocks, so a failure is recorded before the next test starts. The
  // mutex is not recursive: a body must not call run_serial with the same key.
  std::lock_guard<std::mutex> held(serial_lock(key));
  try {
    body();
  } catch (const FixtureFailure& failure) {
    FAIL() << failure.what();
  } catch (const FatalError& fatal) {
    FAIL() << fatal.what();
  }
}

bool git_available() {
  platform::ProcessSpec request;
  request.program = "git";
  request.args = {"--version"};
  request.out = platform::Capture::kDiscard;
  request.err = platform::Capture::kDiscard;
  auto run = platform::run_process(request);
  return run && run->exit_code == 0;
}

TempDir::TempDir() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) throw FixtureFailure("cannot find the temporary directory: " + ec.message());
  // TMPDIR may be relative: the home and the remote's URL must not depend on the directory git
  // runs in (git resolves a relative remote URL from inside the worktree).
  base = std::filesystem::absolute(base, ec);
  if (ec) throw FixtureFailure("cannot find the temporary directory: " + ec.message());
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto candidate = base / (".tmp" + random_suffix());
    // Returns false without an error when the directory already exists; the loop then tries
    // another name. Only a directory created here is kept, so the destructor never deletes someone
    // else's.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
    if (ec) throw FixtureFailure("cannot create a temporary directory: " + ec.message());
  }
  throw FixtureFailure("cannot create a temporary directory: every name was taken");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

HomeGuard::HomeGuard(const std::filesystem::path& home) {
  // The old value must be read before the variable is overwritten.
  if (auto value = platform::get_env(kHomeVariable)) previous_ = std::move(*value);
  const std::string text = platform::path_to_utf8_lossy(home);
  if (auto ec = platform::set_env(kHomeVariable, text)) {
    throw FixtureFailure(std::string("cannot set ") + kHomeVariable + " to " + text + ": " +
                         ec.message());
  }
}

// Destructors are noexcept by default. GoogleTest can be set to throw on a failure, and such an
// exception leaving this destructor would otherwise end the process.
HomeGuard::~HomeGuard() noexcept(false) {
  std::error_code ec = previous_ ? platform::set_env(kHomeVariable, *previous_)
                                 : platform::remove_env(kHomeVariable);
  if (ec) {
    ADD_FAILURE() << "cannot restore " << kHomeVariable << ": " << ec.message();
  }
}

void init_bare_remote(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    throw FixtureFailure("cannot create " + platform::path_to_utf8_lossy(dir) + ": " +
                         ec.message());
  const std::string path = path_text(dir);

  auto first = run_git_plainly({"init", "--bare", "--initial-branch=main", path});
  if (!first)
    throw FixtureFailure("git init --bare spawn failed: " + first.error().error.message());
  // Success needs a zero exit code as well; any other code leads to the second try without the
  // option.
  if (first->exit_code == 0) return;

  // A git older than 2.28 does not know --initial-branch.
  auto fallback = run_git_plainly({"init", "--bare", path});
  if (!fallback) {
    throw FixtureFailure("git init --bare (no flag) spawn failed: " +
                         fallback.error().error.message());
  }
  if (fallback->exit_code == 0) return;
  throw FixtureFailure("git init --bare failed: " + text::decode_lossy(fallback->err));
}

GitOutput git_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  // The -C option has to stand before the subcommand, so it goes in front of the caller's
  // arguments.
  std::vector<std::string> full{"-C", path_text(dir)};
  full.insert(full.end(), args.begin(), args.end());
  auto run = run_git_plainly(std::move(full));
  if (!run) throw FixtureFailure("git spawn failed: " + run.error().error.message());
  return {run->exit_code, std::move(run->out), std::move(run->err)};
}

std::string remote_branch_log(const std::filesystem::path& remote) {
  // The branch name stands before the option, as a user would type it.
  GitOutput log = git_in(remote, {"log", "a-quill", "--oneline"});
  return log.exit_code == 0 ? decoded(log.out) : std::string();
}

std::string remote_url_text(const std::filesystem::path& remote) {
  std::string text = platform::path_to_utf8_lossy(remote);
  // For example, C:\t\remote.git becomes C:/t/remote.git.
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::string decoded(const std::string& bytes) {
  return text::decode_lossy(bytes);
}

}  // namespace orv::fixtures
