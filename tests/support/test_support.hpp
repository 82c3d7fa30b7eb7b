// Helpers shared by the unit tests: temporary directories, scoped environment changes, fake
// programs placed first on PATH, and running commands to set up fixtures.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::testing {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) an environment variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Changes the process's current directory, and changes it back on destruction.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir);
  ~ScopedCurrentDir();
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path previous_;
};

// Points ORV_HOME at a fresh temporary directory and makes git hermetic: a global config of
// the test's own (with an identity, since fixtures commit), no system config. The current
// directory is a project of its own (`project()`, a repository with one commit) until
// destruction: commits are stamped with it, whatever directory the tests were started in (a
// clone, an exported tree outside any repository).
class IsolatedHome {
 public:
  IsolatedHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }
  std::filesystem::path project() const { return dir_ / "project"; }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> home_, global_config_, no_system_;
  std::optional<ScopedCurrentDir> cwd_;
};

// Writes an executable shell script `name` into a fresh directory and puts that directory
// first on PATH until destruction. The script body follows "#!/bin/sh\n". The real git stays
// reachable as $REAL_GIT.
class FakeProgram {
 public:
  FakeProgram(std::string_view name, std::string_view body);
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_, real_git_;
};

// Caps the library's lock waits (which cover everything a live holder may still be doing, up to
// minutes) while it lives, for tests whose holder never lets go.
class ShortLockWaits {
 public:
  explicit ShortLockWaits(std::chrono::nanoseconds cap);
  ~ShortLockWaits();
  ShortLockWaits(const ShortLockWaits&) = delete;
  ShortLockWaits& operator=(const ShortLockWaits&) = delete;
};

// Shell code for a fake git (a FakeProgram body) that sets $cmd to the git command of the call:
// the first argument that is not one of the options before it (-C <dir>, -c <setting>), so
// "-c gc.auto=0 -C /w commit ..." gives "commit". The arguments themselves stay as they were.
std::string git_command_sh();

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a command (no shell) and collects its output. Fails the current test when it cannot
// be started.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::optional<std::string> input = std::nullopt);

// git with the arguments; fails the current test unless it exits with 0. Returns stdout,
// trimmed of a final line feed.
std::string git(const std::vector<std::string>& args);

// Another clone (kept in `clone`, made on first use) of `remote` commits `name` with `content`
// (or its deletion, for nothing) on `branch` and pushes it, as another machine would.
void push_from_another_clone(const std::filesystem::path& remote, const std::string& branch,
                             const std::filesystem::path& clone, const std::string& name,
                             const std::optional<std::string>& content, const std::string& message);

// Saves the sync record in state "enabled" with `url` as the remote, every other field unset.
// Gives whether the save succeeded.
bool save_enabled_sync(const std::string& url);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Absolute path of the real git found on PATH when the tests started.
const std::string& real_git();

// Whether a process is still running (a zombie counts as gone).
bool process_alive(int pid);

// Whether the process is gone within a few seconds. A signal is delivered asynchronously: a
// process that was just sent SIGKILL may still be listed for a moment.
bool process_gone_soon(int pid);

}  // namespace orv::testing
