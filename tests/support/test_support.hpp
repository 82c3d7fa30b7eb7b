// Helpers shared by the tests, on POSIX and on Windows alike: temporary directories, scoped
// environment changes, fake programs placed first on PATH, running commands, and looking at
// processes.
//
// One test source serves both platforms. To write a test that runs on both:
// - A fake program (a git that hangs, fails, prints bad bytes or starts a grandchild) is a
//   FakeProgram built from rules and fake:: actions; the helper program orv_test_helper plays it
//   on both platforms. A child with a given behaviour is helper_request(actions). The shell-script
//   FakeProgram and `sh -c` exist on POSIX only: use them only for what is POSIX by nature.
// - The environment changes through ScopedEnv (the library's own platform calls), never setenv.
// - Paths become text through path_text(); a path compared with what git prints goes through
//   orv::git_path_string() (forward slashes, as git prints them on Windows too).
// - Process ids (written by fake::pids) are checked with process_alive / process_gone_soon and
//   ended with kill_process.
// - A case that only makes sense on one platform is marked, not copied: `#ifndef _WIN32` around
//   the whole test, or GTEST_SKIP() with the reason at the top of its body.
// Under Wine, `git` on PATH is a bridge to the build machine's git
// (tests/windows/git_bridge_server.py).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.hpp"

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

// The actions of the helper program (tests/support/test_helper.cpp describes each). Every
// action is one word; texts may hold any bytes.
namespace fake {
std::string out(std::string_view bytes);  // write to standard output
std::string err(std::string_view bytes);  // write to standard error
std::string print_args();                 // each invocation argument as [argument]
std::string print_env(std::string_view name);
std::string print_env(std::string_view name, std::string_view when_unset);
// What the actions after this one write to standard output is appended to `file` instead.
std::string output_to(const std::filesystem::path& file);
std::string print_cwd();
std::string print_stdin_kind();       // "piped" or "null"
std::string count_stdin();            // reads standard input to its end, writes the byte count
std::string cat();                    // copies standard input to standard output
std::string drain_stdin();            // reads standard input to its end
std::string spew(std::size_t bytes);  // that many bytes on each output stream, interleaved
std::string grandchild(std::chrono::milliseconds life);   // holds our streams that long
std::string pids(const std::filesystem::path& file);      // appends "<grandchild> <own>\n"
std::string log_args(const std::filesystem::path& file);  // appends the arguments as one line
std::string sleep(std::chrono::milliseconds time);
// Replaces `file`'s content with `bytes` (creating it) and goes on: a lock a git takes before it
// hangs, a writer changing a file between git's steps, a sign that a step has begun.
std::string write_file(const std::filesystem::path& file, std::string_view bytes);
std::string run(const std::filesystem::path& program);  // with our arguments; exits as it does
std::string run_real_git();                             // run(real_git())
std::string call_real_git();  // runs the real git with our arguments; goes on when it succeeds
std::string exit_with(int code);
std::string err_arg_after(std::string_view arg);  // the argument after `arg`, to standard error
std::string touch(const std::filesystem::path& file);     // creates it empty
std::string remove(const std::filesystem::path& file);    // when it exists
std::string wait_for(const std::filesystem::path& file);  // until it exists
// The rest of the rule runs only when `file` exists (is missing); otherwise the next rule that
// applies runs.
std::string if_exists(const std::filesystem::path& file);
std::string if_missing(const std::filesystem::path& file);
// Keeps `path` open until the program ends; on Windows without delete sharing.
std::string hold(const std::filesystem::path& path);
// Copies the file `from` over `to`; nothing when `from` is missing.
std::string copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates `marker`; when it was there already, the next action is skipped (a thing done once).
std::string once(const std::filesystem::path& marker);
// Runs `program` with `args` (not the invocation's), the null device as input and standard error
// as both outputs; goes on when it exits with 0, else exits with its code.
std::string command(const std::filesystem::path& program, const std::vector<std::string>& args);
// Runs `program` (the real git) with our arguments and goes on whatever its exit code, which is
// then ours.
std::string try_run(const std::filesystem::path& program);
std::string try_real_git();
// Numbers the invocations of a fake program that follow each other (1, 2, ...) in `file`.
std::string count(const std::filesystem::path& file);
// When this invocation's number (count) is `n`: writes our process id to `file` and waits for
// five minutes, so that the test can end us, or the process that started us, at that point.
std::string stop_at(int n, const std::filesystem::path& file);
// POSIX: SIGTERM no longer ends the program; the time each one arrives (CLOCK_MONOTONIC, the
// clock of std::chrono::steady_clock) is appended to `file`, which exists once that holds.
std::string term_stamp(const std::filesystem::path& file);
// Starts a grandchild, writes both ids to `pid_file` (grandchild first), prints "started" and
// then waits for five minutes: a program that hangs with a descendant of its own.
std::vector<std::string> hang_with_grandchild(const std::filesystem::path& pid_file);
}  // namespace fake

// One rule of a fake program: its actions run when `when` is one of the program's arguments, or
// when its words (separated by single spaces) follow each other in the arguments ("worktree
// add"); an empty `when` always applies. It is narrowed by `also` (each is one of the arguments
// too) and `unset` (none of these environment variables is set). The first rule that applies is
// the one that runs, unless it gives way (fake::if_exists, fake::if_missing) to the next one that
// applies.
struct FakeRule {
  std::string when;
  std::vector<std::string> actions;
  std::vector<std::string> also = {};
  std::vector<std::string> unset = {};
};

// Puts a program `name` (name.exe on Windows) into a fresh directory and that directory first
// on PATH until destruction.
class FakeProgram {
 public:
  // The helper program playing `rules`; with no rule applying it exits with 0.
  FakeProgram(std::string_view name, std::vector<FakeRule> rules);
#ifndef _WIN32
  // A shell script whose body follows "#!/bin/sh\n"; the real git stays reachable as $REAL_GIT.
  FakeProgram(std::string_view name, std::string_view shell_body);
#endif
  const std::filesystem::path& dir() const {
    return dir_.path();
  }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_, real_git_;
};

// A file or directory held open by another process (the helper program, fake::hold) from
// construction to destruction: on Windows without delete sharing, as an editor or an antivirus
// scanner may hold it, so that it can be read but neither renamed nor removed; on POSIX an open
// descriptor, which prevents nothing.
class HeldOpen {
 public:
  explicit HeldOpen(const std::filesystem::path& path);
  ~HeldOpen();
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  // Whether the holder had the file open when the constructor returned.
  bool held() const { return held_; }
  // Ends the holder (and closes the file) now, rather than on destruction.
  void release();

 private:
  TempDir signals_;
  std::thread holder_;
  bool held_ = false;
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

// Shell code for a fake git (a FakeProgram body) that drops the settings every git run of the
// library begins with for durability (-c core.fsync=..., -c core.fsyncMethod=...), so that the
// script can name the arguments after them by position ("$3" of "-C <dir> worktree add").
std::string without_durable_settings_sh();

// Makes a script that git runs (a hook, a filter, the program GIT_SSH names) executable for it:
// its mode on POSIX. Git for Windows runs a script that starts with "#!" as it is; under Wine git
// is the build machine's, behind the bridge, which wants the mode too, and only git itself can
// set it there.
void make_executable_for_git(const std::filesystem::path& script);

// The helper program itself.
const std::filesystem::path& helper_program();

// A request that runs the helper program performing `actions`, with `args` as its invocation
// arguments.
platform::ProcessSpec helper_request(std::vector<std::string> actions,
                                     std::vector<std::string> args = {});

// A request that runs orv_library_host (tests/support/library_host.cpp) with `args`.
platform::ProcessSpec library_host_request(std::vector<std::string> args);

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

// A path as UTF-8 text, the way the platform spells it.
std::string path_text(const std::filesystem::path& path);

// A path as a value in a git configuration file the tests write (core.excludesFile, say):
// forward slashes, since git reads a backslash there as an escape. Under Wine without the drive,
// since the build machine's git reads the file (on Windows a path without a drive is taken on
// the current drive, Z:, which is the Unix root).
std::string git_config_path(const std::filesystem::path& path);

// Absolute path of the real git found on PATH when the tests started.
const std::string& real_git();

// Whether a process is still running (on POSIX a zombie counts as gone).
bool process_alive(long pid);

// Whether the process is gone within a few seconds. Ending a process is asynchronous: one that
// was just killed may still be listed for a moment.
bool process_gone_soon(long pid);

// Ends a process at once (SIGKILL, TerminateProcess), as a crash or the OOM killer would.
void kill_process(long pid);

// Agent ids every call must refuse before it touches the disk or runs git: names that lead
// elsewhere, control and non-ASCII bytes, shell and git syntax.
const std::vector<std::string>& invalid_agent_ids();

// The number of file descriptors (POSIX) or handles (Windows) this process has open.
std::size_t open_handle_count();

// What the library puts first on every git command line of this platform, as fake::log_args
// logs it, with a space after: the durable settings on every run, and on Windows long paths.
std::string library_git_settings_logged();

// Whether this Windows program runs under Wine, which lacks a few things Windows has (each test
// that asks says which); false on POSIX.
bool running_under_wine();

// How many of this process's descriptors are open on `path` (a lock file another thread is
// waiting for has one more); nothing where they cannot be listed (Linux only).
std::optional<int> descriptors_open_on(const std::filesystem::path& path);

// Waits until this process holds `count` descriptors on `path`: false when `patience` runs out
// first, or where descriptors cannot be listed.
bool wait_for_descriptors_on(const std::filesystem::path& path, int count,
                             std::chrono::steady_clock::duration patience);

}  // namespace orv::testing
